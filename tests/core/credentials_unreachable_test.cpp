// The credential texts when no Secret Service can be used: no session bus, a bus address
// where nothing listens, a bus on which no Secret Service runs, one that never answers. Each
// case runs in a child process of its own, since GLib keeps the first session bus it
// connects to, and libsecret its Secret Service, for the life of the process.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "core/secret_service_store.hpp"
#include "tests/core/credentials_bus.hpp"
#include "tests/support/child_process.hpp"

namespace orvantix::core {
namespace {

namespace test_child = core::test_child;

// In the child: one load and one save, each text on a line of its own. The stores that answer
// have the program's own limit, however busy the machine; the one that never answers is given
// up on sooner.
void play_store(std::chrono::milliseconds answer_limit) {
  SecretServiceStore store("orvantix-test-unreachable", answer_limit);
  auto loaded = load_credentials(store);
  std::printf("%s\n", loaded ? "ok" : loaded.error().display().c_str());
  auto saved = save_credentials(store, "trader", "secret");
  std::printf("%s\n", saved ? "ok" : saved.error().display().c_str());
}

[[maybe_unused]] const bool kPlayedStore =
    test_child::play("secret-service-store", [] { play_store(kSecretServiceAnswerLimit); });
[[maybe_unused]] const bool kPlayedImpatientStore = test_child::play(
    "impatient-secret-service-store", [] { play_store(std::chrono::milliseconds(1500)); });

const std::string kNoBus =
    "Couldn't access platform secure storage: no credential store is running (there is no "
    "session bus for a Secret Service such as GNOME Keyring), ";
const std::string kNoSecretService =
    "Couldn't access platform secure storage: no credential store is running (no Secret "
    "Service such as GNOME Keyring on the session bus), ";
const std::string kNoAnswer =
    "Couldn't access platform secure storage: the credential store (the Secret Service) did not "
    "answer in time, ";
const std::string kLoadFailed = "config error: Failed to load username from keyring: ";
const std::string kSaveFailed = "config error: Failed to save username to keyring: ";
const std::string kNotRead = "so no saved login can be read";
const std::string kNotKept = "so the login cannot be kept";

class UnreachableSecretService : public ::testing::Test {
 protected:
  // The child's load and save texts.
  std::vector<std::string> texts(const std::optional<std::string>& address,
                                 std::string_view role = "secret-service-store") {
    return test_bus::child_lines(role, address, runtime.path());
  }

  test_config::ScratchFolder runtime;
};

// Without a bus the store is never asked: GLib would run dbus-launch to start one through the
// X server (DISPLAY stays as the test runs with it), which fails with "Failed to execute
// child process" where dbus-x11 is not installed and starts a bus nobody asked for where it is.
TEST_F(UnreachableSecretService, NoBusSaysNoCredentialStoreRuns) {
  struct Case {
    const char* name;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"no address", std::nullopt},
      {"an empty address", ""},
      {"an address that autolaunches", "autolaunch:"},
      {"a bus address where nothing listens", "unix:path=/nonexistent/orvantix-test-bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(c.address), (std::vector<std::string>{kLoadFailed + kNoBus + kNotRead,
                                                          kSaveFailed + kNoBus + kNotKept}));
  }
}

// Whether the bus is named by the address or sits in the runtime folder, where GLib finds it
// without one.
TEST_F(UnreachableSecretService, ABusWithoutASecretServiceSaysNoCredentialStoreRuns) {
  const std::vector<std::string> expected{kLoadFailed + kNoSecretService + kNotRead,
                                          kSaveFailed + kNoSecretService + kNotKept};
  {
    SCOPED_TRACE("named by the address");
    test_bus::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    EXPECT_EQ(texts(bus.address()), expected);
  }
  {
    SCOPED_TRACE("in the runtime folder");
    test_bus::PrivateBus bus(runtime.path() / "bus");
    ASSERT_FALSE(bus.address().empty());
    EXPECT_EQ(texts(std::nullopt), expected);
  }
}

// A Secret Service that owns its name and never answers (gnome-keyring stopped): each call
// ends at the limit, and a write says that whether it was kept is unknown.
TEST_F(UnreachableSecretService, ASecretServiceThatNeverAnswersIsGivenUpOn) {
  test_bus::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  const std::string failed = bus.start_stopped_secret_service();
  ASSERT_EQ(failed, "");
  EXPECT_EQ(texts(bus.address(), "impatient-secret-service-store"),
            (std::vector<std::string>{
                kLoadFailed + kNoAnswer + kNotRead,
                kSaveFailed + kNoAnswer + "so whether the login was kept is unknown"}));
}

}  // namespace
}  // namespace orvantix::core
