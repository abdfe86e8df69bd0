// Reading settings files into the model and laying the model out as the file's exact text.
#include "core/config_file.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/debug_text.hpp"
#include "tests/support/scratch_environment.hpp"

namespace orvantix::core {
namespace {

using test_config::read_file;

// The fixture directory is the ORVANTIX_TEST_DATA_DIR macro path with "config" appended.
const std::filesystem::path kFixtures = std::filesystem::path(ORVANTIX_TEST_DATA_DIR) / "config";

// Builds the config that parse_config yields for a file holding only a base_url: default fields
// plus the default bindings. Many tests below start from it and edit one field.
Config minimal_config(std::string base_url = "https://dx.example.test") {
  Config config;
  config.broker.base_url = std::move(base_url);
  // Set here so the result equals a parsed file that has no hotkeys key (the whole-struct
  // comparison in the next test relies on this).
  config.hotkeys = default_hotkeys();
  return config;
}

// The vector comparison goes element by element, so order counts. The buys carry no price offset,
// the sells carry 0.05, and the two close actions carry neither quantity nor offset.
TEST(DefaultHotkeys, SixBindingsInOrder) {
  const std::vector<HotkeyBinding> expected = {
      {.key = "Shift+!", .action = "limit_buy", .quantity = 1.0},
      {.key = "Shift+@", .action = "limit_buy", .quantity = 2.0},
      {.key = "Alt+1", .action = "limit_sell", .quantity = 1.0, .price_offset = 0.05},
      {.key = "Alt+2", .action = "limit_sell", .quantity = 2.0, .price_offset = 0.05},
      {.key = "Shift+C", .action = "close_half"},
      {.key = "Shift+X", .action = "close_position"},
  };
  EXPECT_EQ(default_hotkeys(), expected);
}

// Absent sections and keys take their defaults: Dxtrade type, no gateway, client id or account id,
// live trading off, refresh 100 ms, no debug log, default bindings and no theme.
TEST(ParseConfig, OnlyABaseUrlTakesEveryDefault) {
  auto config = parse_config("[broker]\nbase_url = \"https://dx.example.test\"\n");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->broker.broker_type, BrokerType::Dxtrade);
  EXPECT_FALSE(config->broker.gateway_address);
  EXPECT_FALSE(config->broker.client_id);
  EXPECT_FALSE(config->account.id);
  EXPECT_FALSE(config->account.allow_live);
  EXPECT_EQ(config->tui.refresh_ms, 100u);
  EXPECT_FALSE(config->tui.debug_log);
  EXPECT_EQ(config->hotkeys, default_hotkeys());
  EXPECT_FALSE(config->theme);
  // The whole-struct comparison catches any field the checks above leave out.
  EXPECT_EQ(*config, minimal_config());
}

TEST(ParseConfig, AcceptedForms) {
  // Builds the expected model from minimal_config with base url "u", which is the url every case
  // text uses, and then applies the case's change.
  auto with = [](auto change) {
    Config config = minimal_config("u");
    change(config);
    return config;
  };
  struct Case {
    const char* name;
    std::string text;
    Config expected;
  };
  // Each text spells part of the same model in a different TOML form; fields a case does not name
  // keep the record's defaults.
  const Case cases[] = {
      {"broker type as text", "[broker]\nbase_url = \"u\"\nbroker_type = \"ibkr\"\n",
       with([](Config& c) { c.broker.broker_type = BrokerType::Ibkr; })},
      {"broker type as a one-key table",
       "[broker]\nbase_url = \"u\"\nbroker_type = { ibkr = {} }\n",
       with([](Config& c) { c.broker.broker_type = BrokerType::Ibkr; })},
      {"broker type as a section", "[broker]\nbase_url = \"u\"\n[broker.broker_type.dxtrade]\n",
       with([](Config&) {})},
      {"dotted keys", "broker.base_url = \"u\"\nbroker.client_id = -5\naccount.allow_live = true\n",
       with([](Config& c) {
         // A negative client id is accepted as long as it fits in 32 signed bits.
         c.broker.client_id = -5;
         c.account.allow_live = true;
       })},
      {"inline tables",
       "broker = { base_url = \"u\", gateway_address = \"g\" }\ntui = { debug_log = \"d\" }\n",
       with([](Config& c) {
         // An inline table may give any subset of its record's fields.
         c.broker.gateway_address = "g";
         c.tui.debug_log = "d";
       })},
      {"broker as an array", "broker = [\"ibkr\", \"u\", \"g\", 7, \"n\", \"p\"]\n",
       with([](Config& c) { c.broker = {BrokerType::Ibkr, "u", "g", 7, "n", "p"}; })},
      {"account and tui as arrays",
       "broker = [\"dxtrade\", \"u\"]\naccount = [\"A1\", true]\ntui = [0, \"log\"]\n",
       with([](Config& c) {
         // Positional arrays fill fields in declaration order: account id then allow_live, and
         // refresh_ms then debug_log, so a refresh of 0 is accepted.
         c.account = {"A1", true};
         c.tui = {0, "log"};
       })},
      {"empty arrays keep the record's defaults",
       "broker = [\"dxtrade\", \"u\"]\naccount = []\ntui = []\n", with([](Config&) {})},
      {"client id at both ends of its range",
       "broker = { base_url = \"u\", client_id = -2147483648 }\naccount = { id = \"x\" }\n",
       with([](Config& c) {
         // -2147483648 is the lowest int32; the next case takes the highest. One past either end
         // is refused in the rejection test.
         c.broker.client_id = std::numeric_limits<std::int32_t>::min();
         c.account.id = "x";
       })},
      {"largest client id", "[broker]\nbase_url = \"u\"\nclient_id = 2147483647\n",
       with([](Config& c) { c.broker.client_id = std::numeric_limits<std::int32_t>::max(); })},
      {"an empty hotkey array gives no bindings", "hotkeys = []\n[broker]\nbase_url = \"u\"\n",
       with([](Config& c) { c.hotkeys.clear(); })},
      {"bindings as inline tables and arrays, integers as floats",
       "hotkeys = [{ key = \"K\", action = \"a\", quantity = 3 }, [\"L\", \"b\", 1.5, "
       "0]]\n[broker]\nbase_url = \"u\"\n",
       with([](Config& c) {
         // The integer 3 becomes quantity 3.0. The array form gives key, action, quantity,
         // price_offset in that order, while the inline table leaves price_offset empty.
         c.hotkeys = {{.key = "K", .action = "a", .quantity = 3.0},
                      {.key = "L", .action = "b", .quantity = 1.5, .price_offset = 0.0}};
       })},
      {"unknown and misspelled keys are ignored everywhere",
       "extra = 1\n[broker]\nbase_url = \"u\"\nport = 4\n[account]\nallow_liv = true\n"
       "[[hotkeys]]\nkey = \"K\"\naction = \"a\"\nnote = \"n\"\n",
       with([](Config& c) { c.hotkeys = {{.key = "K", .action = "a"}}; })},
      {"credentials typed into the file are read",
       "[broker]\nbase_url = \"u\"\nusername = \"n\"\npassword = \"\"\n", with([](Config& c) {
         // An empty password is kept as an empty string, distinct from one that was never given.
         c.broker.username = "n";
         c.broker.password = "";
       })},
      {"an empty base url and any theme text", "theme = \"\"\n[broker]\nbase_url = \"\"\n",
       with([](Config& c) {
         // Nothing refuses an empty base url or an empty theme.
         c.broker.base_url = "";
         c.theme = "";
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parse_config(c.text);
    ASSERT_TRUE(config) << config.error();
    // On a mismatch, debug_text prints the parsed model.
    EXPECT_EQ(*config, c.expected) << debug_text(*config);
  }
}

// Every input must fail, and its error must contain the given fragment. The fragments name the
// field and record and what was expected in place of the value found.
TEST(ParseConfig, RejectedInputsNameWhatWasExpected) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // a part of the error text
  };
  // Starts each case with a valid broker section, so the case fails only on the part it adds.
  const std::string broker = "[broker]\nbase_url = \"u\"\n";
  // TOML line numbers count from 1: after the two-line prefix, the repeated key and the repeated
  // table sit on the third line.
  const Case cases[] = {
      {"empty file", "", "missing field `broker` in struct Config"},
      {"no base url", "[broker]\nbroker_type = \"ibkr\"\n",
       "missing field `base_url` in struct BrokerConfig"},
      {"syntax error", "[broker\nbase_url = \"u\"\n", "TOML parse error at line 1"},
      {"repeated key", broker + "base_url = \"v\"\n", "TOML parse error at line 3"},
      {"repeated table", broker + "[broker]\nclient_id = 1\n", "TOML parse error at line 3"},
      {"text that is not UTF-8", "[broker]\nbase_url = \"\xff\"\n", "TOML parse error"},
      {"broker type in capitals", broker + "broker_type = \"IBKR\"\n", "unknown variant `IBKR`"},
      {"broker type as an empty table", broker + "broker_type = {}\n", "a table with 0 keys"},
      {"broker type with two keys", broker + "broker_type = { ibkr = {}, dxtrade = {} }\n",
       "a table with 2 keys"},
      {"broker type variant with a value", broker + "broker_type = { ibkr = 1 }\n",
       "`ibkr` must hold an empty table"},
      {"broker type variant with content", broker + "broker_type = { ibkr = { a = 1 } }\n",
       "`ibkr` must hold an empty table"},
      {"broker type as a number", broker + "broker_type = 1\n", "invalid type: integer"},
      {"base url as a number", "[broker]\nbase_url = 5\n",
       "invalid type: integer, expected a string at `base_url` in struct BrokerConfig"},
      {"gateway address as a date", broker + "gateway_address = 1979-05-27\n",
       "invalid type: date"},
      {"client id past 32 bits", broker + "client_id = 2147483648\n",
       "invalid value: integer `2147483648`"},
      {"client id below 32 bits", broker + "client_id = -2147483649\n",
       "invalid value: integer `-2147483649`"},
      {"client id with a fraction", broker + "client_id = 1.0\n", "invalid type: float"},
      {"allow live as text", broker + "[account]\nallow_live = \"true\"\n",
       "expected a boolean at `allow_live` in struct AccountConfig"},
      {"negative refresh", broker + "[tui]\nrefresh_ms = -1\n", "invalid value: integer `-1`"},
      {"fractional refresh", broker + "[tui]\nrefresh_ms = 100.5\n", "invalid type: float"},
      {"quantity as text", broker + "[[hotkeys]]\nkey = \"K\"\naction = \"a\"\nquantity = \"1\"\n",
       "expected a float at `quantity` in struct HotkeyBinding"},
      {"binding without action", broker + "[[hotkeys]]\nkey = \"K\"\n",
       "missing field `action` in struct HotkeyBinding"},
      {"binding without key", broker + "[[hotkeys]]\naction = \"a\"\n",
       "missing field `key` in struct HotkeyBinding"},
      {"hotkeys as a table", broker + "[hotkeys]\nkey = \"K\"\n",
       "expected a sequence of struct HotkeyBinding"},
      {"binding as text", "hotkeys = [\"K\"]\n" + broker,
       "invalid type: string, expected struct HotkeyBinding"},
      {"binding array too short", "hotkeys = [[\"K\"]]\n" + broker,
       "invalid length 1, expected struct HotkeyBinding with 4 elements"},
      {"broker array too short", "broker = [\"dxtrade\"]\n",
       "invalid length 1, expected struct BrokerConfig with 6 elements"},
      {"broker array empty", "broker = []\n",
       "invalid length 0, expected struct BrokerConfig with 6 elements"},
      {"broker array too long", "broker = [\"dxtrade\", \"u\", \"g\", 1, \"n\", \"p\", \"x\"]\n",
       "invalid length 7"},
      {"broker as text", "broker = \"u\"\n", "invalid type: string, expected struct BrokerConfig"},
      {"account as text", "account = \"x\"\n" + broker,
       "invalid type: string, expected struct AccountConfig"},
      {"account id as a table", broker + "[account.id]\n",
       "invalid type: table, expected a string at `id` in struct AccountConfig"},
      {"tui array of the wrong kind", "tui = [true]\n" + broker,
       "expected a non-negative integer at `refresh_ms`"},
      {"theme as a number", "theme = 3\n" + broker,
       "expected a string at `theme` in struct Config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parse_config(c.text);
    // An unexpected success prints the model it produced.
    ASSERT_FALSE(config) << debug_text(*config);
    // Matching a fragment rather than the full text lets the surrounding context of the message
    // vary.
    EXPECT_NE(config.error().find(c.error), std::string::npos) << config.error();
  }
}

// Expected layout: the root theme first, then the broker, account and tui sections, each after a
// blank line, then one array-of-tables entry per binding. Credentials stay out, and client_id 3 is
// written as an integer.
TEST(ConfigToToml, LayoutWithThemeAndEveryOptionalValue) {
  Config config;
  config.broker = {BrokerType::Ibkr, "https://x.test", "127.0.0.1:4002", 3, "user", "pass"};
  config.account = {"ACC-1", true};
  config.tui = {250, "debug.log"};
  config.hotkeys = {
      {.key = "Shift+!", .action = "limit_buy", .quantity = 1.0, .price_offset = 0.05}};
  config.theme = "dark";
  auto text = config_to_toml(config);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "theme = \"dark\"\n"
            "\n"
            "[broker]\n"
            "broker_type = \"ibkr\"\n"
            "base_url = \"https://x.test\"\n"
            "gateway_address = \"127.0.0.1:4002\"\n"
            "client_id = 3\n"
            "\n"
            "[account]\n"
            "id = \"ACC-1\"\n"
            "allow_live = true\n"
            "\n"
            "[tui]\n"
            "refresh_ms = 250\n"
            "debug_log = \"debug.log\"\n"
            "\n"
            "[[hotkeys]]\n"
            "key = \"Shift+!\"\n"
            "action = \"limit_buy\"\n"
            "quantity = 1.0\n"
            "price_offset = 0.05\n");
}

// With no bindings, hotkeys becomes an empty inline array at the root. In TOML a key after a table
// header belongs to that table, so root keys must come before [broker].
TEST(ConfigToToml, EmptyHotkeyListIsARootValueBeforeTheTheme) {
  struct Case {
    std::optional<std::string> theme;
    std::string expected;
  };
  // Optional fields left empty (gateway, client id, account id, debug log) produce no lines.
  const std::string sections =
      "\n[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"u\"\n"
      "\n[account]\nallow_live = false\n"
      "\n[tui]\nrefresh_ms = 100\n";
  const Case cases[] = {
      {std::nullopt, "hotkeys = []\n" + sections},
      {"light", "hotkeys = []\ntheme = \"light\"\n" + sections},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Config config = minimal_config("u");
    config.hotkeys.clear();
    config.theme = c.theme;
    auto text = config_to_toml(config);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.expected);
    // Reading the text back must give the same model: a full round trip.
    auto back = parse_config(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, config);
  }
}

// Username and password may be read from a file but are never written. Both the key names and the
// values are searched for.
TEST(ConfigToToml, NeverWritesTheCredentials) {
  Config config = minimal_config();
  config.broker.username = "trader";
  config.broker.password = "hunter2";
  auto text = config_to_toml(config);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->find("username"), std::string::npos);
  EXPECT_EQ(text->find("trader"), std::string::npos);
  EXPECT_EQ(text->find("password"), std::string::npos);
  EXPECT_EQ(text->find("hunter2"), std::string::npos);
  // rfind from position 0 tests for a prefix: with no theme and with bindings present, the text
  // begins with the broker header.
  EXPECT_EQ(text->rfind("[broker]\n", 0), 0u)
      << "no theme, bindings present: the file starts with a section";
  EXPECT_EQ(text->back(), '\n');
}

TEST(ConfigToToml, TextsReadBackExactly) {
  // The NUL entry needs its explicit length of 10; built from the literal alone, the string would
  // end at the NUL.
  const std::string texts[] = {
      "plain",
      "quote \" and backslash \\",
      "C:\\Users\\trader\\AppData",
      "line\nbreak\r\ttab\bback\fform",
      std::string("nul\0inside", 10),
      "\x01\x1f\x7f controls",
      "Zürich 東京 🚀",
      "''' literal quotes \"\"\"",
      "# not a comment",
  };
  // Each text goes into the base url, the theme, and a binding's key and action, and must come
  // back unchanged after a write and a read.
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    Config config = minimal_config(text);
    config.theme = text;
    config.hotkeys = {{.key = text, .action = text}};
    auto written = config_to_toml(config);
    ASSERT_TRUE(written) << written.error();
    auto back = parse_config(*written);
    ASSERT_TRUE(back) << back.error() << "\n" << *written;
    EXPECT_EQ(*back, config);
  }
}

// A float is written with a decimal point or an exponent, so it never reads back as an integer:
// 1e21 is written in full with ".0", 1e300 as "1.0e300". 0.1 + 0.2 shows that enough digits are
// kept to restore the exact double.
TEST(ConfigToToml, FloatsAlwaysCarryAPointAndReadBack) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {2.0, "2.0"},
      {0.05, "0.05"},
      {-0.01, "-0.01"},
      {100.0, "100.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000.0"},
      {-0.0, "-0.0"},
      {1e300, "1.0e300"},
      {-1e300, "-1.0e300"},
      {-1.7976931348623157e308, "-1.7976931348623157e308"},
      {5e-324, "5.0e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Config config = minimal_config();
    config.hotkeys = {{.key = "K", .action = "a", .quantity = c.value}};
    auto text = config_to_toml(config);
    ASSERT_TRUE(text) << text.error();
    // Searching for the whole line checks the exact spelling, including the newline after it.
    EXPECT_NE(text->find(std::string("quantity = ") + c.expected + "\n"), std::string::npos)
        << *text;
    auto back = parse_config(*text);
    ASSERT_TRUE(back) << back.error();
    ASSERT_TRUE(back->hotkeys.at(0).quantity);
    EXPECT_EQ(*back->hotkeys[0].quantity, c.value);
    // Needed because -0.0 == 0.0 is true, so equality alone would not catch a lost sign.
    EXPECT_EQ(std::signbit(*back->hotkeys[0].quantity), std::signbit(c.value));
  }
}

// NaN never equals itself, so the check uses isnan instead of comparing with the value written.
TEST(ConfigToToml, NotANumberReadsBackAsNotANumber) {
  Config config = minimal_config();
  config.hotkeys = {{.key = "K", .action = "a", .price_offset = std::nan("")}};
  auto text = config_to_toml(config);
  ASSERT_TRUE(text) << text.error();
  auto back = parse_config(*text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->hotkeys.at(0).price_offset);
  EXPECT_TRUE(std::isnan(*back->hotkeys[0].price_offset));
}

// The writer refuses values TOML cannot hold, and names the field by its path, with the index for
// a binding.
TEST(ConfigToToml, ValuesTomlCannotCarryAreRefused) {
  struct Case {
    const char* name;
    Config config;
    const char* error;
  };
  auto with = [](auto change) {
    Config config = minimal_config();
    change(config);
    return config;
  };
  // hotkeys[2] exists because minimal_config holds the six default bindings. The uint64 maximum
  // exceeds TOML integers, which are signed 64-bit.
  const Case cases[] = {
      {"base url not UTF-8", with([](Config& c) { c.broker.base_url = "\xc3("; }),
       "`broker.base_url` is not valid UTF-8 text"},
      {"binding key not UTF-8", with([](Config& c) { c.hotkeys[2].key = "\xed\xa0\x80"; }),
       "`hotkeys[2].key` is not valid UTF-8 text"},
      {"theme not UTF-8", with([](Config& c) { c.theme = "\xff"; }),
       "`theme` is not valid UTF-8 text"},
      {"refresh past TOML's integers",
       with([](Config& c) { c.tui.refresh_ms = std::numeric_limits<std::uint64_t>::max(); }),
       "`tui.refresh_ms` 18446744073709551615 is beyond the range of a TOML integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = config_to_toml(c.config);
    ASSERT_FALSE(text) << *text;
    // Here the whole error text must match, not just a fragment.
    EXPECT_EQ(text.error(), c.error);
  }
}

// Hand-written fixtures: the model they read as, and the exact text a save makes of them.
TEST(ConfigFixtures, ReadAndRewrite) {
  struct Case {
    const char* file;
    const char* saved;
  };
  const Case cases[] = {
      {"hand_edited.toml", "hand_edited.saved.toml"},
      {"positional.toml", "positional.saved.toml"},
  };
  // Each fixture is read, saved, and read again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto config = parse_config(read_file(kFixtures / c.file));
    ASSERT_TRUE(config) << config.error();
    auto text = config_to_toml(*config);
    ASSERT_TRUE(text) << text.error();
    // The saved text is compared byte for byte with the matching .saved.toml file.
    EXPECT_EQ(*text, read_file(kFixtures / c.saved));
    // The rewritten file reads as the same settings, less the credentials.
    Config expected = *config;
    // Cleared because the writer leaves credentials out, so the reread model has none.
    expected.broker.username.reset();
    expected.broker.password.reset();
    auto again = parse_config(*text);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, expected);
  }
}

TEST(ConfigFixtures, HandEditedFileReadsAsWritten) {
  auto config = parse_config(read_file(kFixtures / "hand_edited.toml"));
  ASSERT_TRUE(config) << config.error();
  Config expected;
  expected.broker = {BrokerType::Ibkr, "https://demo.example.test/", "127.0.0.1:4002", 17, "trader",
                     "s3cret"};
  expected.account = {"DU123456", true};
  // The backslashes are literal characters of the path as the file gives it.
  expected.tui = {250, "C:\\logs\\orvantix.log"};
  expected.hotkeys = {
      {.key = "Shift+!", .action = "limit_buy", .quantity = 1.0},
      {.key = "Alt+1", .action = "limit_sell", .quantity = 2.5, .price_offset = 0.05},
      {.key = "Shift+X", .action = "close_position"},
  };
  expected.theme = "solarized";
  EXPECT_EQ(*config, expected);
}

// debug_text leaves credentials out. The broker's text lists its four other fields and shows empty
// optionals as None.
TEST(ConfigDebugText, LeavesTheCredentialsOut) {
  Config config = minimal_config();
  config.broker.username = "trader";
  config.broker.password = "hunter2";
  // Keeps one binding so that the printed model includes a binding as well.
  config.hotkeys.resize(1);
  std::string text = debug_text(config);
  EXPECT_EQ(text.find("trader"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(debug_text(config.broker),
            "BrokerConfig { broker_type: Dxtrade, base_url: \"https://dx.example.test\", "
            "gateway_address: None, "
            "client_id: None }");
}

}  // namespace
}  // namespace orvantix::core
