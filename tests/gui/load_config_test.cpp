// The start-up load of "config.toml": hand-written credentials move into the store only as a
// pair, the file loses them only once they are stored, a password left behind is noticed, and
// only a regular file of a readable size is read at all.
#include "gui/load_config.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/config_file.hpp"
#include "tests/support/scratch_environment.hpp"

namespace orvantix::gui {
namespace {

using core::test_config::read_file;
using core::test_config::ScopedEnvironment;
using core::test_config::ScratchFolder;
using core::test_config::write_file;

// Smallest settings text that reads as a configuration, a broker table with only base_url; each
// test appends its credential lines to it, so what changes between cases is only the credentials.
constexpr std::string_view kBase = "[broker]\nbase_url = \"https://dx.example\"\n";

// Each test gets its own scratch folder as APPDATA and an in-memory credential store, whose
// entries show exactly what the load moved out of the file.
class LoadConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("APPDATA", folder_.path().string());
    // Only the folder is made: the missing-file test depends on config.toml not existing until a
    // test writes it.
    std::filesystem::create_directories(folder_.path() / "orvantix");
  }
  std::filesystem::path file() const { return folder_.path() / "orvantix" / "config.toml"; }

  ScratchFolder folder_;
  ScopedEnvironment environment_;
  core::MemoryCredentialStore store_;
};

// Both credentials present and non-empty: the returned config carries neither, the store holds
// both, and neither value appears anywhere in the file text afterwards, while base_url still reads
// back.
TEST_F(LoadConfig, ANonEmptyPairMovesIntoTheStoreAndOutOfTheFile) {
  write_file(file(), std::string(kBase) + "username = \"trader\"\npassword = \"pa55\"\n");
  LoadedConfig loaded = load_config(store_);
  ASSERT_TRUE(loaded.config.has_value());
  EXPECT_EQ(loaded.config->broker.base_url, "https://dx.example");
  EXPECT_FALSE(loaded.config->broker.username.has_value());
  EXPECT_FALSE(loaded.config->broker.password.has_value());
  EXPECT_FALSE(loaded.password_left_in_file);
  EXPECT_EQ(store_.entries(),
            (std::map<std::string, std::string>{{"password", "pa55"}, {"username", "trader"}}));
  std::string text = read_file(file());
  EXPECT_EQ(text.find("trader"), std::string::npos) << text;
  EXPECT_EQ(text.find("pa55"), std::string::npos) << text;
}

// Whatever is not a non-empty pair is neither stored nor removed, and the file text stays as
// written; password_left_in_file is set only when a non-empty password remains, so an empty
// password or a lone user name leaves it false.
TEST_F(LoadConfig, AnythingButANonEmptyPairStaysInTheFileAndOutOfTheConfig) {
  struct Case {
    std::string credentials;
    bool password_left;
  };
  const Case cases[] = {
      {"password = \"pa55\"\n", true},
      {"username = \"\"\npassword = \"pa55\"\n", true},
      {"username = \"trader\"\n", false},
      {"username = \"trader\"\npassword = \"\"\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credentials);
    std::string text = std::string(kBase) + c.credentials;
    write_file(file(), text);
    LoadedConfig loaded = load_config(store_);
    ASSERT_TRUE(loaded.config.has_value());
    EXPECT_FALSE(loaded.config->broker.username.has_value());
    EXPECT_FALSE(loaded.config->broker.password.has_value());
    EXPECT_EQ(loaded.password_left_in_file, c.password_left);
    EXPECT_TRUE(store_.entries().empty());
    EXPECT_EQ(read_file(file()), text);
  }
}

// The store refuses just the password entry, so the pair cannot be stored whole: the file keeps
// both lines and the password is reported as left behind.
TEST_F(LoadConfig, ARefusedStoreLeavesTheFileAsItWas) {
  store_.fail_entry("password", core::CredentialError::no_storage_access("locked"));
  std::string text = std::string(kBase) + "username = \"trader\"\npassword = \"pa55\"\n";
  write_file(file(), text);
  LoadedConfig loaded = load_config(store_);
  ASSERT_TRUE(loaded.config.has_value());
  EXPECT_FALSE(loaded.config->broker.password.has_value());
  EXPECT_TRUE(loaded.password_left_in_file);
  EXPECT_EQ(read_file(file()), text);
}

// With no file, the load gives no config and does not create one; then three texts that do not
// read as a configuration give none either and are left byte for byte.
TEST_F(LoadConfig, AMissingOrUnreadableFileGivesNoConfigAndIsNotWritten) {
  EXPECT_FALSE(load_config(store_).config.has_value());
  EXPECT_FALSE(std::filesystem::exists(file()));
  for (std::string text :
       {std::string("[broker\n"), std::string("[account]\n"), std::string("\xff\xfe")}) {
    write_file(file(), text);
    LoadedConfig loaded = load_config(store_);
    EXPECT_FALSE(loaded.config.has_value());
    EXPECT_EQ(read_file(file()), text);
  }
}

// A settings file that reads as one, padded by a comment to `size` bytes.
std::string padded_config(std::size_t size) {
  std::string text = std::string(kBase) + "#";
  // kBase is 41 bytes, so with "#" the text is 42; for size 100 this adds 57 x's and the newline
  // makes 100; size must be at least 43 or the subtraction wraps.
  text += std::string(size - text.size() - 1, 'x');
  return text + "\n";
}

// Whatever the path names that is no regular file of a readable size is no configuration: the
// load neither waits for it nor reads it to its end, and leaves it as it was.
TEST_F(LoadConfig, AnythingButARegularFileOfAReadableSizeIsNoConfiguration) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    // The kind the entry at the path must still have afterwards, read without following links, so
    // a link must stay a link.
    fs::file_type kind;
  };
  const Case cases[] = {
      {"a FIFO nobody writes", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       fs::file_type::fifo},
      {"a link to a FIFO",
       [](const fs::path& at) {
         // The FIFO sits beside the path under a ".fifo" suffix and the path itself is a link to
         // it.
         ASSERT_EQ(::mkfifo((at.string() + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(at.string() + ".fifo", at);
       },
       fs::file_type::symlink},
      {"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
       fs::file_type::symlink},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, fs::file_type::directory},
      {"a file one byte over the bound",
       [](const fs::path& at) { write_file(at, padded_config(core::kMaxConfigFileBytes + 1)); },
       fs::file_type::regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's entry; remove_all also takes the folder, and the side FIFO is
    // removed separately.
    fs::remove_all(file());
    fs::remove(file().string() + ".fifo");
    c.make(file());
    LoadedConfig loaded;
    // status follows links, so both the FIFO and the link to it pass the path here; every other
    // case passes an empty path.
    const fs::path fifo = fs::status(file()).type() == fs::file_type::fifo ? file() : fs::path();
    EXPECT_TRUE(
        core::test_config::finishes_without_waiting([&] { loaded = load_config(store_); }, fifo))
        << "the load waited on the FIFO";
    EXPECT_FALSE(loaded.config.has_value());
    EXPECT_EQ(fs::symlink_status(file()).type(), c.kind);
    EXPECT_TRUE(store_.entries().empty());
  }

  fs::remove_all(file());
  // Exactly kMaxConfigFileBytes still loads, so with the case one byte over the bound is
  // inclusive.
  write_file(file(), padded_config(core::kMaxConfigFileBytes));
  EXPECT_TRUE(load_config(store_).config.has_value()) << "a file of the bound itself reads";
}

}  // namespace
}  // namespace orvantix::gui
