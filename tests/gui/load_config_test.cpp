// The start-up load of "config.toml": hand-written credentials move into the store only as a
// pair, the file loses them only once they are stored, and a password left behind is noticed.
#include "gui/load_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../core/config_test_support.hpp"

namespace orvantix::gui {
namespace {

using core::test_config::read_file;
using core::test_config::ScopedEnvironment;
using core::test_config::ScratchFolder;
using core::test_config::write_file;

constexpr std::string_view kBase = "[broker]\nbase_url = \"https://dx.example\"\n";

class LoadConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("APPDATA", folder_.path().string());
    std::filesystem::create_directories(folder_.path() / "orvantix");
  }
  std::filesystem::path file() const { return folder_.path() / "orvantix" / "config.toml"; }

  ScratchFolder folder_;
  ScopedEnvironment environment_;
  core::MemoryCredentialStore store_;
};

TEST_F(LoadConfig, ANonEmptyPairMovesIntoTheStoreAndOutOfTheFile) {
  write_file(file(), std::string(kBase) + "username = \"trader\"\npassword = \"pa55\"\n");
  LoadedConfig loaded = load_config(store_);
  ASSERT_TRUE(loaded.config.has_value());
  EXPECT_EQ(loaded.config->broker.base_url, "https://dx.example");
  EXPECT_FALSE(loaded.config->broker.username.has_value());
  EXPECT_FALSE(loaded.config->broker.password.has_value());
  EXPECT_FALSE(loaded.password_left_in_file);
  EXPECT_EQ(store_.entries(), (std::map<std::string, std::string>{{"password", "pa55"}, {"username", "trader"}}));
  std::string text = read_file(file());
  EXPECT_EQ(text.find("trader"), std::string::npos) << text;
  EXPECT_EQ(text.find("pa55"), std::string::npos) << text;
}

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

TEST_F(LoadConfig, AMissingOrUnreadableFileGivesNoConfigAndIsNotWritten) {
  EXPECT_FALSE(load_config(store_).config.has_value());
  EXPECT_FALSE(std::filesystem::exists(file()));
  for (std::string text : {std::string("[broker\n"), std::string("[account]\n"), std::string("\xff\xfe")}) {
    write_file(file(), text);
    LoadedConfig loaded = load_config(store_);
    EXPECT_FALSE(loaded.config.has_value());
    EXPECT_EQ(read_file(file()), text);
  }
}

}  // namespace
}  // namespace orvantix::gui
