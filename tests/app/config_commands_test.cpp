// The configuration commands against an in-memory credential store and a scratch settings
// folder, once through a real Secret Service, and through the platform's store where none
// runs (no session bus, or no Secret Service on it).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/config_file.hpp"
#include "core/secret_service_store.hpp"
#include "tests/app/command_fixture.hpp"
#include "tests/core/credentials_bus.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/scratch_environment.hpp"

namespace orvantix::app::testing {
namespace {

using core::JsonValue;
using core::test_config::read_file;
using Entries = std::map<std::string, std::string>;

// Builds a configuration with every section filled in, so save tests can tell which parts a
// command keeps (hotkeys, theme), which it replaces from the dialog (broker, account) and which it
// resets (the display table).
core::Config loaded_config() {
  core::Config config;
  config.broker = {.broker_type = core::BrokerType::Ibkr,
                   .base_url = "https://dx.example",
                   .gateway_address = "127.0.0.1:4002",
                   .client_id = 7};
  config.account = {.id = "ACC-1", .allow_live = true};
  config.tui = {.refresh_ms = 250, .debug_log = "trace.log"};
  config.hotkeys = {{.key = "Shift+!", .action = "limit_buy", .quantity = 1.0},
                    {.key = "Shift+X", .action = "close_position"}};
  config.theme = "ocean";
  return config;
}

// The settings dialog's payload; every broker and account value differs from loaded_config, so a
// saved value shows where it came from. The password defaults to empty, which save_config treats
// as "keep the stored one", and the theme is sent but never used.
JsonValue dialog(const std::string& password = "") {
  return {{"broker_type", "dxtrade"},
          {"base_url", "https://new.example"},
          {"username", "trader"},
          {"password", password},
          {"gateway_address", "10.0.0.1:4001"},
          {"client_id", 12},
          {"account_id", "ACC-9"},
          {"allow_live", false},
          {"theme", "ignored"}};
}

// Points APPDATA at a scratch folder, so every command that writes the settings lands under
// scratch/orvantix/config.toml and each test starts without a file. Both members are constructed
// before the constructor body runs, so the body may use them.
class ConfigCommands : public CommandTest {
 protected:
  // Passing no configuration starts the commands with none loaded in memory.
  explicit ConfigCommands(std::optional<core::Config> config = std::nullopt)
      : CommandTest(std::move(config)) {
    environment.set("APPDATA", scratch.path().string());
  }

  // Where the save commands are expected to write, derived from the APPDATA value set in the
  // constructor.
  std::filesystem::path file() const { return scratch.path() / "orvantix" / "config.toml"; }
  // Gives nullopt when no file exists, so tests can assert that nothing was written; a file that
  // fails to parse is reported as a test failure and also gives nullopt.
  std::optional<core::Config> file_config() const {
    if (!std::filesystem::exists(file())) return std::nullopt;
    auto parsed = core::parse_config(read_file(file()));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? std::optional(*parsed) : std::nullopt;
  }
  // save_config takes the dialog object under the single argument key "config".
  CommandReply save(JsonValue payload) {
    return run("save_config", {{"config", std::move(payload)}});
  }

  core::test_config::ScratchFolder scratch;
  core::test_config::ScopedEnvironment environment;
};

// Same scratch folder and environment, but the commands start with loaded_config() in memory.
class LoadedConfigCommands : public ConfigCommands {
 protected:
  LoadedConfigCommands() : ConfigCommands(loaded_config()) {}
};

// With nothing loaded and an empty store, get_config still answers with every field: the broker
// type falls back to dxtrade, texts are empty and client_id and theme are null. The hotkeys list
// is an empty array.
TEST_F(ConfigCommands, WithoutConfigurationAndCredentialsEverythingIsEmpty) {
  EXPECT_EQ(
      run("get_config"),
      CommandReply(
          R"({"broker_type":"dxtrade","base_url":"","username":"","password":"","gateway_address":"",)"
          R"("client_id":null,"account_id":"","allow_live":false,"theme":null})"));
  EXPECT_EQ(run("get_hotkeys"), CommandReply("[]"));
}

// Even with a password stored, the reply's password is always the empty string; only the user name
// comes from the store.
TEST_F(LoadedConfigCommands, GetConfigShowsTheStoredUserNameAndNeverThePassword) {
  store->put("username", "trader");
  store->put("password", "secret");
  EXPECT_EQ(
      run("get_config"),
      CommandReply(
          R"({"broker_type":"ibkr","base_url":"https://dx.example","username":"trader","password":"",)"
          R"("gateway_address":"127.0.0.1:4002","client_id":7,"account_id":"ACC-1","allow_live":true,)"
          R"("theme":"ocean"})"));
}

// Only the user name entry affects the reply: a missing or failing password entry changes nothing,
// and a missing or unreachable user name entry gives an empty user name instead of a refused
// command.
TEST_F(LoadedConfigCommands, GetConfigReadsTheUserNameEntryAlone) {
  struct Case {
    const char* name;
    Entries stored;
    std::optional<core::CredentialError> broken_password;
    std::optional<core::CredentialError> broken_username;
    const char* username;
  };
  const Case cases[] = {
      {"no password entry", {{"username", "trader"}}, std::nullopt, std::nullopt, "trader"},
      {"a broken password entry",
       {{"username", "trader"}, {"password", "p"}},
       core::CredentialError::platform_failure("Protocol error"),
       std::nullopt,
       "trader"},
      {"no user name entry", {{"password", "p"}}, std::nullopt, std::nullopt, ""},
      {"an unreachable store",
       {},
       std::nullopt,
       core::CredentialError::no_storage_access("no session bus"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case, so entries and injected failures from the previous case do not
    // carry over. The context is repointed as well, since the commands read the store through it,
    // not through the fixture's handle.
    store = std::make_shared<core::MemoryCredentialStore>();
    context.credentials = store;
    for (const auto& [entry, secret] : c.stored) store->put(entry, secret);
    if (c.broken_password) store->fail_entry("password", *c.broken_password);
    if (c.broken_username) store->fail_entry("username", *c.broken_username);
    auto reply = run("get_config");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(JsonValue::parse(*reply)["username"], c.username);
    EXPECT_EQ(JsonValue::parse(*reply)["password"], "");
  }
}

// Hotkeys come back in the order they were configured; unset optional fields are written as null,
// and a quantity of 1.0 keeps its decimal point.
TEST_F(LoadedConfigCommands, GetHotkeysInStoredOrder) {
  EXPECT_EQ(
      run("get_hotkeys"),
      CommandReply(
          R"([{"key":"Shift+!","action":"limit_buy","quantity":1.0,"price_offset":null},)"
          R"({"key":"Shift+X","action":"close_position","quantity":null,"price_offset":null}])"));
}

// One save touches four places: the file, the in-memory configuration, the credential store and
// the shell. The user name and password go only to the store, which is why the file text is
// searched for them.
TEST_F(LoadedConfigCommands, SaveConfigWritesTheDialogWithTheKeptHotkeysThemeAndDisplayDefaults) {
  ASSERT_EQ(save(dialog("pw")), CommandReply("null"));
  core::Config expected;
  expected.broker = {.broker_type = core::BrokerType::Dxtrade,
                     .base_url = "https://new.example",
                     .gateway_address = "10.0.0.1:4001",
                     .client_id = 12};
  expected.account = {.id = "ACC-9", .allow_live = false};
  expected.tui = {};  // 100 and no debug log, whatever was loaded
  expected.hotkeys = loaded_config().hotkeys;
  expected.theme = "ocean";  // the dialog's theme is not used
  EXPECT_EQ(file_config(), expected);
  EXPECT_EQ(gui->config.get(), expected);
  EXPECT_EQ(store->entries(), (Entries{{"username", "trader"}, {"password", "pw"}}));
  const std::string text = read_file(file());
  EXPECT_EQ(text.find("debug_log"), std::string::npos);
  EXPECT_EQ(text.find("username"), std::string::npos);
  EXPECT_EQ(text.find("pw"), std::string::npos);
  // Exactly one event per save, named hotkeys-updated and with no payload, even though the hotkeys
  // themselves did not change.
  ASSERT_EQ(shell->events().size(), 1u);
  EXPECT_EQ(shell->events()[0].name, "hotkeys-updated");
  EXPECT_FALSE(shell->events()[0].payload);
}

// Only the exact lowercase "ibkr" selects IBKR; "IBKR", "dxtrade" and a missing key all give
// Dxtrade. An empty account id, a null client id and a missing gateway address are all left out of
// the file rather than written as empty values.
TEST_F(ConfigCommands, SaveConfigBrokerTypeAndEmptyOptionalTexts) {
  struct Case {
    std::optional<std::string> broker_type;  // none leaves the key out
    core::BrokerType expected;
  };
  const Case cases[] = {
      {"ibkr", core::BrokerType::Ibkr},
      {"IBKR", core::BrokerType::Dxtrade},
      {"dxtrade", core::BrokerType::Dxtrade},
      {std::nullopt, core::BrokerType::Dxtrade},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker_type.value_or("(absent)"));
    JsonValue payload = dialog("pw");
    // Removing the key rather than blanking it shows gateway_address is optional in the payload,
    // unlike allow_live, whose absence is refused.
    payload.erase("gateway_address");
    payload["account_id"] = "";
    payload["client_id"] = nullptr;
    if (c.broker_type) {
      payload["broker_type"] = *c.broker_type;
    } else {
      payload.erase("broker_type");
    }
    ASSERT_EQ(save(payload), CommandReply("null"));
    auto written = file_config();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->broker.broker_type, c.expected);
    EXPECT_FALSE(written->broker.gateway_address);
    EXPECT_FALSE(written->broker.client_id);
    EXPECT_FALSE(written->account.id);
    EXPECT_TRUE(written->hotkeys.empty()) << "nothing was loaded";
    EXPECT_FALSE(written->theme);
    const std::string text = read_file(file());
    EXPECT_EQ(text.find("gateway_address"), std::string::npos);
    // "id =" would be the account id line; with an empty account id it must not appear at all.
    EXPECT_EQ(text.find("id ="), std::string::npos);
  }
}

// The user name is always replaced by the dialog's; the password is replaced only by a non-empty
// one. With no password entry, an empty dialog password is written as an empty entry: the old user
// name plus "" gives the user name "trader" and the password "".
TEST_F(LoadedConfigCommands, SaveConfigPasswordEmptyKeepsTheStoredOne) {
  struct Case {
    const char* name;
    Entries stored;
    std::string password;
    Entries expected;
  };
  const Case cases[] = {
      {"empty keeps the stored password",
       {{"username", "old"}, {"password", "keep"}},
       "",
       {{"username", "trader"}, {"password", "keep"}}},
      {"non-empty replaces it",
       {{"username", "old"}, {"password", "keep"}},
       "fresh",
       {{"username", "trader"}, {"password", "fresh"}}},
      {"a password without a user name entry is kept",
       {{"password", "keep"}},
       "",
       {{"username", "trader"}, {"password", "keep"}}},
      {"no password entry counts as empty",
       {{"username", "old"}},
       "",
       {{"username", "trader"}, {"password", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<core::MemoryCredentialStore>();
    context.credentials = store;
    for (const auto& [entry, secret] : c.stored) store->put(entry, secret);
    ASSERT_EQ(save(dialog(c.password)), CommandReply("null"));
    EXPECT_EQ(store->entries(), c.expected);
  }
}

// A credential failure refuses the whole save before anything is written: the store, the file, the
// memory and the shell all stay as they were. In the second case the fresh password "pw" is not in
// the store either, so the password is not written before the user name.
TEST_F(LoadedConfigCommands, SaveConfigStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::string password;
    std::pair<std::string, core::CredentialError> broken;
    const char* expected;
  };
  const Case cases[] = {
      {"the stored password cannot be read",
       "",
       {"password", core::CredentialError::platform_failure("Protocol error")},
       "Failed to save credentials: config error: Failed to load password from keyring: "
       "Platform secure storage failure: Protocol error"},
      {"the user name cannot be written",
       "pw",
       {"username", core::CredentialError::no_storage_access("no session bus")},
       "Failed to save credentials: config error: Failed to save username to keyring: "
       "Couldn't access platform secure storage: no session bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<core::MemoryCredentialStore>();
    context.credentials = store;
    store->put("username", "old");
    store->put("password", "keep");
    store->fail_entry(c.broken.first, c.broken.second);
    // The reply wraps the store's error in two prefixes, "Failed to save credentials:" and "config
    // error:", after naming which entry failed and whether it was read or written.
    EXPECT_EQ(save(dialog(c.password)), refused(c.expected));
    EXPECT_EQ(store->entries(), (Entries{{"username", "old"}, {"password", "keep"}}))
        << "nothing written";
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(gui->config.get(), loaded_config());
    EXPECT_TRUE(shell->events().empty());
  }
}

// Two empty login fields with no login stored leave the store alone, so a settings save that
// needs no login (Interactive Brokers) never fails on a store that is missing or empty; a
// stored login, or a login typed in, still goes to the store as ever.
TEST_F(LoadedConfigCommands, SaveConfigWithEmptyLoginFields) {
  // The error a store gives when none is running; the cases make both entries fail with it.
  const auto no_store = core::CredentialError::no_store("no credential store is running");
  struct Case {
    const char* name;
    Entries stored;
    std::optional<core::CredentialError> broken;  // every entry fails with it
    std::string username;
    std::string password;
    CommandReply reply;
    Entries expected;
  };
  // The store is left alone only when both fields are empty and nothing is stored. A stored entry
  // still means both entries are written, with an empty user name and the kept or empty password.
  // Any typed field means the user name write is attempted first, so even a password-only dialog
  // fails on the user name.
  const Case cases[] = {
      {"nothing stored", {}, std::nullopt, "", "", CommandReply("null"), {}},
      {"no store running", {}, no_store, "", "", CommandReply("null"), {}},
      {"a stored user name is replaced by the empty one",
       {{"username", "old"}},
       std::nullopt,
       "",
       "",
       CommandReply("null"),
       {{"username", ""}, {"password", ""}}},
      {"a stored password is kept",
       {{"username", "old"}, {"password", "keep"}},
       std::nullopt,
       "",
       "",
       CommandReply("null"),
       {{"username", ""}, {"password", "keep"}}},
      {"a user name needs the store",
       {},
       no_store,
       "trader",
       "",
       refused("Failed to save credentials: config error: Failed to save username to keyring: "
               "Couldn't access platform secure storage: no credential store is running"),
       {}},
      {"a password needs the store",
       {},
       no_store,
       "",
       "pw",
       refused("Failed to save credentials: config error: Failed to save username to keyring: "
               "Couldn't access platform secure storage: no credential store is running"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets the file and the memory, because an earlier successful save changes both
    // and the failing cases check that neither moved.
    std::filesystem::remove(file());
    gui->config.set(loaded_config());
    store = std::make_shared<core::MemoryCredentialStore>();
    context.credentials = store;
    for (const auto& [entry, secret] : c.stored) store->put(entry, secret);
    if (c.broken) {
      store->fail_entry("username", *c.broken);
      store->fail_entry("password", *c.broken);
    }
    JsonValue payload = dialog(c.password);
    payload["broker_type"] = "ibkr";
    payload["username"] = c.username;
    EXPECT_EQ(save(payload), c.reply);
    EXPECT_EQ(store->entries(), c.expected);
    // A CommandReply that holds a value means the save succeeded.
    if (c.reply) {
      ASSERT_TRUE(file_config());
      EXPECT_EQ(file_config()->broker.broker_type, core::BrokerType::Ibkr);
      EXPECT_EQ(gui->config.get()->broker.broker_type, core::BrokerType::Ibkr);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file()));
      EXPECT_EQ(gui->config.get(), loaded_config());
    }
  }
}

// A plain file where the settings folder should be makes creating the directory fail. The
// credentials are written before the file and are not taken back, while the in-memory
// configuration and the hotkeys event wait for the file write to succeed.
TEST_F(LoadedConfigCommands, SaveConfigFileFailureKeepsTheOldConfigurationInMemory) {
  // A file where the settings folder should be.
  core::test_config::write_file(scratch.path() / "orvantix", "not a folder");
  auto reply = save(dialog("pw"));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with(
      "Failed to save config: config error: Failed to create config directory "))
      << reply.error();
  EXPECT_EQ(store->entries(), (Entries{{"username", "trader"}, {"password", "pw"}}))
      << "the credentials stay written";
  EXPECT_EQ(gui->config.get(), loaded_config());
  EXPECT_TRUE(shell->events().empty());
}

// Argument errors are caught while decoding, before the store, the file or the memory is touched;
// the checks after the loop cover every case together. 2147483648 is 2^31, one past the largest
// 32-bit signed value.
TEST_F(LoadedConfigCommands, SaveConfigArgumentErrorsWriteNothing) {
  JsonValue no_allow_live = dialog();
  no_allow_live.erase("allow_live");
  JsonValue wide_client_id = dialog();
  wide_client_id["client_id"] = 2147483648LL;
  struct Case {
    const char* name;
    JsonValue args;
    const char* expected_start;
  };
  const Case cases[] = {
      {"no allow_live",
       {{"config", no_allow_live}},
       "invalid args `config` for command `save_config`: missing field `allow_live`"},
      {"client_id past 32 bits",
       {{"config", wide_client_id}},
       "invalid args `config` for command `save_config`: "},
      {"not an object", {{"config", "text"}}, "invalid args `config` for command `save_config`: "},
      {"no config", JsonValue::object(), "invalid args `config` for command `save_config`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = run("save_config", c.args);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with(c.expected_start)) << reply.error();
  }
  EXPECT_TRUE(store->entries().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(gui->config.get(), loaded_config());
}

// As a caller other than the page's reader could hand it over: 100,000 levels under a key the
// dialog does not know. Refused before anything is read, stored or written, and the command
// thread lives on to answer.
TEST_F(LoadedConfigCommands, SaveConfigRefusesAnArgumentNestedDeeperThanTheJsonLimit) {
  // Builds the nesting from the inside out: each pass wraps the previous value under the key "a",
  // so the leaf 1 ends up 100,000 objects deep. Moving the value in, instead of copying it, keeps
  // the build linear.
  JsonValue deep = 1;
  for (int level = 0; level < 100000; ++level) {
    JsonValue outer = JsonValue::object();
    outer["a"] = std::move(deep);
    deep = std::move(outer);
  }
  JsonValue payload = dialog("pa55");
  payload["x"] = std::move(deep);
  JsonValue args = JsonValue::object();
  args["config"] = std::move(payload);
  // The limit named in the error is 128 levels, far below the 100,000 built here, so decoding
  // stops long before it reaches the leaf.
  EXPECT_EQ(
      run("save_config", std::move(args)),
      refused("invalid args `config` for command `save_config`: nesting deeper than 128 levels"));
  EXPECT_TRUE(store->entries().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(gui->config.get(), loaded_config());
}

// "default" and the empty name clear the theme; any other name is kept exactly as given, including
// its case ("Dark"). Unlike save_config, save_theme writes the display table back unchanged.
TEST_F(LoadedConfigCommands, SaveThemeStoresOrClearsIt) {
  struct Case {
    const char* theme;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"solarized", "solarized"}, {"default", std::nullopt}, {"Dark", "Dark"}, {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme);
    ASSERT_EQ(run("save_theme", {{"theme", c.theme}}), CommandReply("null"));
    EXPECT_EQ(gui->config.get()->theme, c.expected);
    auto written = file_config();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->theme, c.expected);
    EXPECT_EQ(written->tui, loaded_config().tui) << "the display table is written back as loaded";
  }
  // A later dialog save keeps the theme.
  ASSERT_EQ(run("save_theme", {{"theme", "mint"}}), CommandReply("null"));
  ASSERT_EQ(save(dialog("pw")), CommandReply("null"));
  EXPECT_EQ(file_config()->theme, "mint");
}

// With no configuration loaded, save_theme answers success but writes no file and leaves the
// memory empty.
TEST_F(ConfigCommands, SaveThemeWithoutConfigurationStoresNothing) {
  EXPECT_EQ(run("save_theme", {{"theme", "mint"}}), CommandReply("null"));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(gui->config.get());
}

// Here the memory is updated even though the file write fails, unlike save_config, which leaves
// memory as it was when the file fails.
TEST_F(LoadedConfigCommands, SaveThemeFileFailureKeepsTheThemeInMemory) {
  core::test_config::write_file(scratch.path() / "orvantix", "not a folder");
  auto reply = run("save_theme", {{"theme", "mint"}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with(
      "Failed to save config: config error: Failed to create config directory "))
      << reply.error();
  EXPECT_EQ(gui->config.get()->theme, "mint");
}

// A theme saved while a dialog save is under way must survive it, in memory and in the file,
// and the two never deadlock. The configuration is held here so both commands queue up on it.
TEST_F(LoadedConfigCommands, ThemeAndDialogSavesRunOneAfterTheOther) {
  // The final theme must be this round's in either order: a dialog save that runs later keeps the
  // theme, and a theme save that runs later sets it. Five rounds give the threads several chances
  // to go in either order.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::optional<CommandReply> saved, themed;
    std::thread dialog_save, theme_save;
    {
      // While this guard lives, both commands block on the configuration; leaving the scope
      // releases them together.
      auto held = gui->config.lock();
      dialog_save = std::thread([&] { saved = save(dialog("pw")); });
      theme_save = std::thread([&] {
        themed = run("save_theme", {{"theme", "theme-" + std::to_string(round)}});
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let both reach the lock
    }
    dialog_save.join();
    theme_save.join();
    EXPECT_EQ(saved, CommandReply("null"));
    EXPECT_EQ(themed, CommandReply("null"));
    EXPECT_EQ(gui->config.get()->theme, "theme-" + std::to_string(round));
    EXPECT_EQ(file_config()->theme, "theme-" + std::to_string(round));
  }
}

// A slow disk must not hold the commands that read the configuration: while the theme's file
// write is under way, "get_hotkeys" and "get_config" answer, and already show the new theme.
// A write under the configuration's lock would keep them waiting past `invoke`'s bounded wait.
TEST_F(LoadedConfigCommands, ReadsAnswerWhileAThemeIsWritten) {
  std::optional<CommandReply> hotkeys_meanwhile, config_meanwhile;
  // The write hook runs the read commands in the middle of the file write. They can answer only if
  // the lock is not held during the write, and they can show "mint" only if memory was updated
  // before the write began.
  context.write_config = [&](const core::Config& content) {
    hotkeys_meanwhile = invoke(context, "get_hotkeys");
    config_meanwhile = invoke(context, "get_config");
    return core::save_config_file(content);
  };
  ASSERT_EQ(run("save_theme", {{"theme", "mint"}}), CommandReply("null"));
  ASSERT_TRUE(hotkeys_meanwhile && config_meanwhile);
  // The reply taken during the write must match a reply taken afterwards; on a mismatch the error
  // text is printed when the early reply was refused.
  EXPECT_EQ(*hotkeys_meanwhile, run("get_hotkeys"))
      << (*hotkeys_meanwhile ? "" : hotkeys_meanwhile->error());
  ASSERT_TRUE(*config_meanwhile) << config_meanwhile->error();
  EXPECT_EQ(JsonValue::parse(**config_meanwhile)["theme"], "mint");
  EXPECT_EQ(file_config()->theme, "mint");
}

// A theme saved while another save writes the file is written after it, never before: the
// older content must not be the one the file keeps. The first write gives the second a while
// to write past it, which only a save that does not wait for the first could do.
TEST_F(LoadedConfigCommands, AThemeSavedDuringAWriteIsWrittenAfterIt) {
  // exchange returns true only on the first call, so the first write starts the second save and
  // the second write signals the promise. The first write then waits up to 100 ms before writing:
  // a second save that waits its turn cannot finish in that time, while one that does not wait
  // would write "second" first and then be overwritten by "first".
  std::atomic<bool> first_write{true};
  std::promise<void> second_written;
  auto second_done = second_written.get_future();
  std::thread second;
  std::optional<CommandReply> second_saved;
  context.write_config = [&](const core::Config& content) {
    if (!first_write.exchange(false)) {
      auto written = core::save_config_file(content);
      second_written.set_value();
      return written;
    }
    // The thread is started inside the hook and joined after run returns; joinable guards the case
    // where the hook never ran.
    second = std::thread([&] {
      second_saved = invoke(context, "save_theme", {{"theme", "second"}});
    });
    (void)second_done.wait_for(std::chrono::milliseconds(100));
    return core::save_config_file(content);
  };
  EXPECT_EQ(run("save_theme", {{"theme", "first"}}), CommandReply("null"));
  if (second.joinable()) second.join();
  EXPECT_EQ(second_saved, CommandReply("null"));
  EXPECT_EQ(gui->config.get()->theme, "second");
  EXPECT_EQ(file_config()->theme, "second");
}

// Once through the platform's kind of store: items under a service of this test's own on the
// private keyring that the test command starts.
TEST_F(LoadedConfigCommands, ThroughARealSecretService) {
  // Real Secret Service items need a session bus; without one the test is skipped rather than
  // failed.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP()
        << "no session bus: run through scripts/test.sh, which starts a private one with a keyring";
  }
  // The process id in the service name keeps concurrent runs from sharing items.
  auto secret_service = std::make_shared<core::SecretServiceStore>(
      "orvantix-test-config-commands-" + std::to_string(::getpid()));
  context.credentials = secret_service;

  EXPECT_EQ(JsonValue::parse(run("get_config").value())["username"], "") << "nothing stored yet";
  // The second save sends an empty password, so the real store must still hold "first-pw"
  // afterwards.
  ASSERT_EQ(save(dialog("first-pw")), CommandReply("null"));
  ASSERT_EQ(save(dialog("")), CommandReply("null"));
  EXPECT_EQ(secret_service->read(core::kPasswordEntry), std::string("first-pw"));
  auto shown = JsonValue::parse(run("get_config").value());
  EXPECT_EQ(shown["username"], "trader");
  EXPECT_EQ(shown["password"], "");
}

// What the dialog and "connect" do through the platform's kind of store where none runs, in
// a child process whose first session bus is the one the test names (GLib keeps it for the
// process). The settings go to APPDATA as the test sets it; each answer is a line.
void play_without_a_store() {
  // Runs in a child process. The settings hold a raw pointer to the store; the shared pointer in
  // the context keeps the store alive while the commands run. No configuration is loaded, and each
  // command's answer is printed as one line, with refused answers prefixed "refused: ".
  auto store = std::make_shared<core::SecretServiceStore>("orvantix-test-no-store");
  auto settings = std::make_shared<SessionSettings>();
  settings->dxtrade.credentials = store.get();
  CommandContext context{.gui = std::make_shared<GuiState>(std::nullopt),
                         .shell = std::make_shared<RecordingShell>(),
                         .settings = settings,
                         .credentials = store};
  auto print = [](const CommandReply& reply) {
    std::printf("%s\n", reply ? reply->c_str() : ("refused: " + reply.error()).c_str());
  };
  auto save = [&](const char* broker_type, const char* username, const char* password) {
    JsonValue payload = dialog(password);
    payload["broker_type"] = broker_type;
    payload["base_url"] = "http://127.0.0.1:9";  // never reached: the login cannot be read
    payload["username"] = username;
    print(invoke(context, "save_config", {{"config", payload}}));
  };
  // In order: get_config, a settings-only save that needs no login, a save with a login, a dxtrade
  // save with empty login fields, and finally connect, which must read the login.
  print(invoke(context, "get_config"));
  save("ibkr", "", "");
  save("dxtrade", "trader", "pw");
  save("dxtrade", "", "");
  print(invoke(context, "connect"));
}

// Runs during static initialization, handing the child body to core::test_child::play under the
// same name that answers() uses; the bool is kept only so the call happens.
[[maybe_unused]] const bool kPlayedWithoutAStore =
    core::test_child::play("config-commands-without-a-store", play_without_a_store);

class ConfigCommandsWithoutAStore : public ConfigCommands {
 protected:
  // Runs the named child with the given bus address (none means no session bus) and the runtime
  // folder, and returns its printed lines.
  std::vector<std::string> answers(const std::optional<std::string>& address) {
    return core::test_bus::child_lines("config-commands-without-a-store", address, runtime.path());
  }

  // A separate scratch folder for the child's runtime, apart from the settings folder.
  core::test_config::ScratchFolder runtime;
};

// Both causes give the same five answers and differ only in the reason text, which ends with ", "
// so each message can finish with what cannot be done. The two empty-login saves succeed, while
// the save with a login and the connect are refused.
TEST_F(ConfigCommandsWithoutAStore, SettingsAreSavedAndALoginIsRefusedInPlainWords) {
  const std::string no_bus =
      "no credential store is running (there is no session bus for a Secret Service such as "
      "GNOME Keyring), ";
  const std::string no_secret_service =
      "no credential store is running (no Secret Service such as GNOME Keyring on the session "
      "bus), ";
  // A private bus gives the child a session bus with no Secret Service on it, for the second case.
  core::test_bus::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  struct Case {
    const char* name;
    std::optional<std::string> address;
    std::string why;
  };
  const Case cases[] = {
      {"no session bus", std::nullopt, no_bus},
      {"no Secret Service on the bus", bus.address(), no_secret_service},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first means the file read afterwards can only be the one this case's child
    // wrote.
    std::filesystem::remove(file());
    EXPECT_EQ(answers(c.address),
              (std::vector<std::string>{
                  R"({"broker_type":"dxtrade","base_url":"","username":"","password":"",)"
                  R"("gateway_address":"","client_id":null,"account_id":"","allow_live":false,)"
                  R"("theme":null})",
                  "null",
                  "refused: Failed to save credentials: config error: Failed to save username to "
                  "keyring: Couldn't access platform secure storage: " +
                      c.why + "so the login cannot be kept",
                  "null",
                  "refused: Connection failed: config error: Failed to load username from keyring: "
                  "Couldn't access platform secure storage: " +
                      c.why + "so no saved login can be read",
              }));
    // The child inherits the APPDATA set by the fixture, so the file holds its last successful
    // save: dxtrade with the base URL that save sent.
    auto written = file_config();
    ASSERT_TRUE(written) << "the last settings save is written";
    EXPECT_EQ(written->broker.broker_type, core::BrokerType::Dxtrade);
    EXPECT_EQ(written->broker.base_url, "http://127.0.0.1:9");
  }
}

}  // namespace
}  // namespace orvantix::app::testing
