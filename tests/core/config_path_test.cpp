// Which folder holds "config.toml", from the environment of a scratch process.
#include "core/config_path.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scratch_environment.hpp"

namespace orvantix::core {
namespace {

using test_config::ScopedEnvironment;

// The lookup order is APPDATA, then XDG_CONFIG_HOME, then HOME with ".config". A value that is
// empty or not UTF-8 is skipped as if unset, and so is a relative XDG_CONFIG_HOME.
// "orvantix/config.toml" is then appended to the first value that counts.
TEST(ConfigPath, FirstVariableThatNamesAFolderWins) {
  using Value = std::optional<std::string>;
  struct Case {
    const char* name;
    Value appdata;
    Value xdg_config_home;
    Value home;
    Value expected;  // none: the path cannot be determined
  };
  const Value unset;
  const Case cases[] = {
      {"APPDATA before everything", "/data/roaming", "/xdg", "/home/t",
       "/data/roaming/orvantix/config.toml"},
      {"XDG_CONFIG_HOME without APPDATA", unset, "/xdg", "/home/t", "/xdg/orvantix/config.toml"},
      {"an empty APPDATA counts as unset", "", "/xdg", "/home/t", "/xdg/orvantix/config.toml"},
      {"APPDATA that is not UTF-8 counts as unset", "/bad\xff", unset, "/home/t",
       "/home/t/.config/orvantix/config.toml"},
      {"HOME's .config last", unset, unset, "/home/t", "/home/t/.config/orvantix/config.toml"},
      {"an empty XDG_CONFIG_HOME counts as unset", unset, "", "/home/t",
       "/home/t/.config/orvantix/config.toml"},
      {"a relative XDG_CONFIG_HOME is ignored", unset, "relative/cfg", "/home/t",
       "/home/t/.config/orvantix/config.toml"},
      {"nothing set", unset, unset, unset, unset},
      {"only empty values", "", "", "", unset},
      {"only a relative XDG_CONFIG_HOME", unset, "cfg", unset, unset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ScopedEnvironment for each case puts the three variables back at the end of the
    // iteration, so one case's values never reach the next case or other tests.
    ScopedEnvironment environment;
    environment.set("APPDATA", c.appdata);
    environment.set("XDG_CONFIG_HOME", c.xdg_config_home);
    environment.set("HOME", c.home);
    auto path = config_path();
    // When no variable counts, the error is the same APPDATA message even if the values tried were
    // XDG_CONFIG_HOME or HOME, and display() adds the "config error: " prefix.
    if (c.expected) {
      ASSERT_TRUE(path) << path.error().display();
      EXPECT_EQ(path->string(), *c.expected);
    } else {
      // gtest evaluates the streamed message only when the assertion fails, so path->string() is
      // read only when path does hold a value.
      ASSERT_FALSE(path) << path->string();
      EXPECT_EQ(path.error(), BrokerError::config("Cannot determine APPDATA directory"));
      EXPECT_EQ(path.error().display(), "config error: Cannot determine APPDATA directory");
    }
  }
}

}  // namespace
}  // namespace orvantix::core
