// Writing "config.toml" on disk: folders, the atomic replace, owner-only mode, the backup of
// a file that does not read, what is no regular file left alone, and each failure text.
#include "core/config_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_environment.hpp"

namespace orvantix::core {
namespace {

namespace fs = std::filesystem;
using test_config::read_file;
using test_config::ScopedEnvironment;
using test_config::ScratchFolder;
using test_config::write_file;

// The sample fills in a username and a password, and the first test checks that neither of them
// can be read back from the written file.
Config sample_config() {
  Config config;
  config.broker.base_url = "https://dx.example.test";
  config.broker.username = "trader";
  config.broker.password = "hunter2";
  config.hotkeys = default_hotkeys();
  config.theme = "dark";
  return config;
}

// The expected bytes are whatever config_to_toml produces for the sample, taken without a check,
// so the tests compare the file against the serializer and not against fixed text.
std::string sample_text() { return *config_to_toml(sample_config()); }

// Masking with perms::all drops the set-uid, set-gid and sticky bits, so the comparisons see only
// the nine read, write and execute bits.
fs::perms permissions(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::all;
}

// The names are sorted so that comparisons do not depend on directory order, and a leftover
// temporary file or backup shows up as an extra name.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own scratch folder, and folder and file are built from it after it in
// declaration order. Neither "roaming" nor "orvantix" exists until a test or the save creates
// them.
class SaveConfigFile : public ::testing::Test {
 protected:
  ScratchFolder scratch;
  fs::path folder = scratch.path() / "roaming" / "orvantix";
  fs::path file = folder / "config.toml";
};

// Both folder levels are missing here, so the save has to create them before it writes the file.
TEST_F(SaveConfigFile, CreatesTheFoldersAndAnOwnerOnlyFile) {
  auto saved = save_config_file(sample_config(), file);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(read_file(file), sample_text());
  EXPECT_EQ(permissions(file), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.toml"})
      << "no temporary file is left behind";
  // Once parsed back, the file has no username and no password.
  auto back = parse_config(read_file(file));
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->broker.username);
  EXPECT_FALSE(back->broker.password);
}

TEST_F(SaveConfigFile, ReplacesAReadableFileWholeWithoutABackup) {
  fs::create_directories(folder);
  // Longer than the new text, so a write in place would leave a tail of the old file.
  write_file(file, "[broker]\nbase_url = \"old\"\n# " + std::string(4096, 'x') + "\n");
  // The group and others read bits are set first, so the mode check below shows that the new file
  // is owner read and write only and does not take the old file's mode.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  auto saved = save_config_file(sample_config(), file);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(read_file(file), sample_text());
  EXPECT_EQ(permissions(file), fs::perms::owner_read | fs::perms::owner_write);
  // A file that parses gets no backup, so only config.toml remains.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.toml"});
}

TEST_F(SaveConfigFile, KeepsAFileThatDoesNotReadAsABackup) {
  struct Case {
    const char* name;
    std::string old_text;
  };
  const Case cases[] = {
      {"a typo", "[broker]\nbase_url = \"https://dx.example.test\n"},
      {"no broker table", "theme = \"dark\"\n"},
      {"a value of the wrong kind",
       "[broker]\nbase_url = \"u\"\n[account]\nallow_live = \"yes\"\n"},
      {"an older backup is replaced", "[broker\n"},
  };
  fs::create_directories(folder);
  // The cases run one after another in the same folder, so the last case finds the previous case's
  // backup already there and checks that it is overwritten.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.old_text);
    auto saved = save_config_file(sample_config(), file);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(read_file(file), sample_text());
    EXPECT_EQ(read_file(folder / "config.toml.bak"), c.old_text);
    // The backup is also owner read and write only, even though write_file created the old file
    // without choosing a mode.
    EXPECT_EQ(permissions(folder / "config.toml.bak"),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"config.toml", "config.toml.bak"}));
  }
}

TEST_F(SaveConfigFile, NoBackupMeansNoReplace) {
  // A folder that takes the backup's name makes the backup fail. The save must then fail as a
  // Config error, and the file that does not read must be left exactly as it was.
  fs::create_directories(folder / "config.toml.bak");  // a folder where the backup would go
  const std::string broken = "[broker\n";
  write_file(file, broken);
  auto saved = save_config_file(sample_config(), file);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), BrokerError::Kind::Config);
  // rfind(prefix, 0) == 0 checks only that the text starts with the prefix, because the system's
  // reason that follows it varies.
  EXPECT_EQ(saved.error().text().rfind("Failed to write " + file.string() + ": ", 0), 0u)
      << saved.error().text();
  EXPECT_EQ(read_file(file), broken);
}

TEST_F(SaveConfigFile, WithoutAPathItWritesWhereConfigPathPoints) {
  // A missing path and an empty path both fall back to config_path(), which APPDATA points at the
  // scratch "roaming" folder here.
  for (const std::optional<fs::path>& path :
       {std::optional<fs::path>(), std::optional<fs::path>(fs::path())}) {
    SCOPED_TRACE(path ? "empty path" : "no path");
    ScopedEnvironment environment;
    environment.set("APPDATA", (scratch.path() / "roaming").string());
    // Removing the folder makes each round create it again, so the second round cannot pass only
    // because of what the first round left.
    fs::remove_all(folder);
    auto saved = save_config_file(sample_config(), path);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(read_file(file), sample_text());
  }
}

TEST_F(SaveConfigFile, WithoutAFolderForTheSettingsNothingIsCreated) {
  ScopedEnvironment environment;
  environment.set("APPDATA", std::nullopt);
  environment.set("XDG_CONFIG_HOME", std::nullopt);
  environment.set("HOME", std::nullopt);
  auto saved = save_config_file(sample_config());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "config error: Cannot determine APPDATA directory");
  // With no folder to be found, nothing is created in the scratch folder.
  EXPECT_TRUE(names_in(scratch.path()).empty());
}

TEST_F(SaveConfigFile, AFileWhereTheFolderShouldBe) {
  fs::create_directories(folder.parent_path());
  // A plain file where the folder should be makes creating the folder fail, and that file keeps
  // its contents.
  write_file(folder, "not a folder");
  auto saved = save_config_file(sample_config(), file);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display().rfind(
                "config error: Failed to create config directory " + folder.string() + ": ", 0),
            0u)
      << saved.error().display();
  EXPECT_EQ(read_file(folder), "not a folder");
}

TEST_F(SaveConfigFile, ASerializeFailureLeavesTheFileAsItWas) {
  fs::create_directories(folder);
  const std::string old_text = "[broker\n";
  write_file(file, old_text);
  Config config = sample_config();
  // The serializer rejects this base_url as not UTF-8. That happens before anything on disk
  // changes, so the old file that does not read is neither backed up nor replaced.
  config.broker.base_url = "\xff";
  auto saved = save_config_file(config, file);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(),
            "config error: Failed to serialize config: `broker.base_url` is not valid UTF-8 text");
  EXPECT_EQ(read_file(file), old_text);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.toml"});
}

TEST_F(SaveConfigFile, AWriteFailureNamesTheFile) {
  // A folder where the file should be makes the final write fail. The folder must stay, and no
  // temporary file may be left beside it.
  fs::create_directories(file);  // a folder where the file should be
  auto saved = save_config_file(sample_config(), file);
  ASSERT_FALSE(saved);
  EXPECT_EQ(
      saved.error().display().rfind("config error: Failed to write " + file.string() + ": ", 0), 0u)
      << saved.error().display();
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.toml"});
}

// A save never writes into, nor takes away, what the user put where the file goes and the
// load does not read: the save fails naming the file, without waiting, and all stays as it was.
TEST_F(SaveConfigFile, WhatIsNoRegularFileOfAReadableSizeStaysAndTheSaveFails) {
  // make builds what sits at the file's path, kind is the entry type it must still have after the
  // save, and reason is the end of the expected error text.
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::file_type kind;
    std::string reason;
  };
  // A FIFO with no writer would block a plain read-only open, and /dev/zero never ends. The third
  // file starts with "[broker\n", so it is eight bytes over kMaxConfigFileBytes and would not
  // parse either.
  const Case cases[] = {
      {"a FIFO nobody writes", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       fs::file_type::fifo, "not a regular file"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); },
       fs::file_type::symlink, "not a regular file"},
      {"a file over the bound",
       [&] { write_file(file, "[broker\n" + std::string(kMaxConfigFileBytes, '#')); },
       fs::file_type::regular, "larger than 16777216 bytes"},
  };
  fs::create_directories(folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This clears the FIFO, link or file the previous case left, because the next case needs the
    // path free.
    fs::remove_all(file);
    c.make();
    BrokerResult<void> saved;
    EXPECT_TRUE(test_config::finishes_without_waiting(
        [&] { saved = save_config_file(sample_config(), file); }, file))
        << "the save waited on the FIFO";
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(),
              "config error: Failed to write " + file.string() +
                  ": cannot read the present file to keep a copy: " + c.reason);
    // symlink_status looks at the entry itself and not at what a link points to, so this confirms
    // the entry is still what make built.
    EXPECT_EQ(fs::symlink_status(file).type(), c.kind);
    if (c.kind == fs::file_type::symlink) {
      EXPECT_EQ(fs::read_symlink(file), fs::path("/dev/zero"));
    }
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.toml"})
        << "no temporary file, no backup";
  }
}

// As before: a link is replaced by the new file and what it pointed to is kept, a copy beside
// it first when it did not read.
TEST_F(SaveConfigFile, ALinkToAFileIsReplacedAndItsTargetKept) {
  fs::create_directories(folder);
  struct Case {
    const char* name;
    std::string target_text;
    bool backup;
  };
  const Case cases[] = {
      {"a target that reads", "[broker]\nbase_url = \"old\"\n", false},
      {"a target that does not read", "[broker\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilding the folder for each case clears the previous case's new file and backup, so the
    // exists check on the backup below counts only this case.
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path target = scratch.path() / "elsewhere.toml";
    write_file(target, c.target_text);
    fs::create_symlink(target, file);
    auto saved = save_config_file(sample_config(), file);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
    EXPECT_EQ(read_file(file), sample_text());
    EXPECT_EQ(read_file(target), c.target_text);
    // A backup beside the new file holds the link target's text, and it appears only when that
    // target did not parse.
    EXPECT_EQ(fs::exists(folder / "config.toml.bak"), c.backup);
    if (c.backup) {
      EXPECT_EQ(read_file(folder / "config.toml.bak"), c.target_text);
    }
  }
}

}  // namespace
}  // namespace orvantix::core
