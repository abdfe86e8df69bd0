// Reading whole stream frames: length prefixes, the handshake, bursts and unreadable parts.
#include "dxtrade/frames.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dxtrade/debug_lines.hpp"

namespace orvantix::dxtrade {
namespace {

using testing_support::debug_lines_of;

// This file runs in the debug program (debug_lines_on.cpp), with the debug lines on.

// ASCII texts only: for them the UTF-16 length is the byte length.
std::string prefixed(const std::string& message) {
  // The byte count serves as the prefix, so "{}" gives "2|{}"; the UTF-16 test builds its own
  // prefix instead.
  return std::to_string(message.size()) + "|" + message;
}

// Thirty-six characters in hyphenated hex form; the handshake cases vary its length, letter case
// and neighbours around this value.
const std::string kTrackingId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kAccountsEnvelope = R"({"type":"ACCOUNTS","body":{}})";
const std::string kQuoteEnvelope =
    R"({"type":"QUOTE","accountId":null,"body":[{"symbol":"AAPL","bid":189.5,"ask":189.52,"date":1700000000000}]})";
// The bar inside the layout string is what the length prefixes must keep whole and what splitting
// at every bar cuts.
const std::string kSettingsEnvelope =
    R"({"type":"USER_SETTINGS","accountId":"1234","body":{"settings":{"layout":"left|right"}}})";

WsMessage accounts() { return msg::Accounts{}; }
WsMessage aapl_quote() {
  return msg::Quotes{{{.symbol = "AAPL", .bid = 189.5, .ask = 189.52, .timestamp = 1700000000000}}};
}
WsMessage settings() { return msg::UserSettings{{{"layout", "left|right"}}}; }

// The account id is printed as JSON, so null stays bare and the string id keeps its quotes.
const std::string kGotAccounts = "[ws] Got message type=ACCOUNTS accountId=null";
const std::string kGotQuote = "[ws] Got message type=QUOTE accountId=null";
const std::string kGotSettings = R"([ws] Got message type=USER_SETTINGS accountId="1234")";
// This line follows the settings Got line and counts the keys of the settings object, of which
// there is one here.
const std::string kSettingsLine = "[ws] USER_SETTINGS: 1 keys";

struct Case {
  const char* name;
  std::string frame;
  std::optional<std::string> tracking_id;
  std::vector<WsMessage> messages;
  std::vector<std::string> lines;
};

// The JSON parser's own wording of a syntax error stands as "<error>" in expected lines.
bool line_matches(const std::string& expected, const std::string& actual) {
  // For "x <error> y" the head is "x " and the tail " y". Seven skips the marker's own length, and
  // the strict size test makes the parser's wording at least one character long.
  const auto marker = expected.find("<error>");
  if (marker == std::string::npos) return expected == actual;
  const std::string head = expected.substr(0, marker);
  const std::string tail = expected.substr(marker + 7);
  return actual.size() > head.size() + tail.size() && actual.starts_with(head) &&
         actual.ends_with(tail);
}

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  ParsedFrame parsed;
  // Only the parse runs inside the capture, so every expected line comes from parse_ws_frames
  // alone.
  auto lines = debug_lines_of([&] { parsed = parse_ws_frames(c.frame); });
  EXPECT_EQ(parsed.tracking_id, c.tracking_id);
  EXPECT_EQ(parsed.messages, c.messages);
  // Asserting the count first keeps the index loop inside both vectors.
  ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(line_matches(c.lines[i], lines[i]))
        << "expected: " << c.lines[i] << "\nactual:   " << lines[i];
  }
}

TEST(ParseWsFrames, HandshakeFrameGivesTheTrackingIdAndNoMessage) {
  // After the id come a 0 and a timestamp, which leave no line, and an X, which is reported as a
  // one-character part.
  const std::string handshake = kTrackingId + "|0|1700000000000|X";
  // An id counts only at exactly 36 characters, in either letter case. A part of 35, or of 36
  // ending in a carriage return, is no id. A run of 36 digits is a number, so the real id after it
  // is still taken. A second id-like part is read as JSON and reported.
  const Case cases[] = {
      {"length covers the handshake",
       prefixed(handshake),
       kTrackingId,
       {},
       {"[ws] Non-JSON frame part (1 chars): X"}},
      {"closing bar after the handshake",
       prefixed(handshake) + "|",
       kTrackingId,
       {},
       {"[ws] Non-JSON frame part (1 chars): X"}},
      {"upper-case id",
       prefixed("0F8FAD5B-D9CB-469F-A165-70867728950E|0"),
       "0F8FAD5B-D9CB-469F-A165-70867728950E",
       {},
       {}},
      {"a second id-like part is read as JSON",
       prefixed(kTrackingId + "|" + kTrackingId),
       kTrackingId,
       {},
       {"[ws] Non-JSON frame part (36 chars): " + kTrackingId}},
      {"36 digits are a number, never the id",
       prefixed(std::string(36, '7') + "|" + kTrackingId),
       kTrackingId,
       {},
       {}},
      {"35 characters are no id",
       prefixed(kTrackingId.substr(1)),
       std::nullopt,
       {},
       {"[ws] Non-JSON frame part (35 chars): " + kTrackingId.substr(1)}},
      {"36 characters with a carriage return are no id",
       prefixed(kTrackingId.substr(1) + "\r"),
       std::nullopt,
       {},
       {"[ws] Non-JSON frame part (36 chars): " + kTrackingId.substr(1) + "\r"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseWsFrames, LengthPrefixesDelimitWholeMessages) {
  // An empty message ("0|") and the empty frame give nothing, and a one-byte "X" pad is only
  // reported. White space around an envelope, and the array form with the type first, are still
  // read.
  const Case cases[] = {
      {"one envelope", prefixed(kAccountsEnvelope), std::nullopt, {accounts()}, {kGotAccounts}},
      {"burst of three",
       prefixed(kAccountsEnvelope) + prefixed(kQuoteEnvelope) + prefixed(kSettingsEnvelope),
       std::nullopt,
       {accounts(), aapl_quote(), settings()},
       {kGotAccounts, kGotQuote, kGotSettings, kSettingsLine}},
      {"bar inside a JSON string stays",
       prefixed(kSettingsEnvelope),
       std::nullopt,
       {settings()},
       {kGotSettings, kSettingsLine}},
      {"handshake then envelope",
       prefixed(kTrackingId + "|0|X") + prefixed(kAccountsEnvelope),
       kTrackingId,
       {accounts()},
       {"[ws] Non-JSON frame part (1 chars): X", kGotAccounts}},
      {"white space around the envelope",
       prefixed("  " + kAccountsEnvelope + "\n"),
       std::nullopt,
       {accounts()},
       {kGotAccounts}},
      {"array envelope",
       prefixed(R"(["QUOTE",null,[]])"),
       std::nullopt,
       {msg::Quotes{}},
       {kGotQuote}},
      {"heartbeat pad", "1|X", std::nullopt, {}, {"[ws] Non-JSON frame part (1 chars): X"}},
      {"empty message",
       "0|" + prefixed(kAccountsEnvelope),
       std::nullopt,
       {accounts()},
       {kGotAccounts}},
      {"empty frame", "", std::nullopt, {}, {}},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseWsFrames, LengthsCountUtf16CodeUnits) {
  // "é" is two bytes and one unit, "𝄞" four bytes and two units: 8 bytes, 5 units of text.
  const std::string envelope = R"({"type":"USER_SETTINGS","body":{"settings":{"name":"é𝄞ab"}}})";
  // "é" saves one byte against units and "𝄞" two, so the prefix is three less than the byte size.
  // A reader counting bytes would take three bytes of the next prefix into the first part.
  const std::size_t units = envelope.size() - 1 - 2;
  const std::string frame = std::to_string(units) + "|" + envelope + prefixed(kAccountsEnvelope);
  check({"utf-16 length then a second message",
         frame,
         std::nullopt,
         {msg::UserSettings{{{"name", "é𝄞ab"}}}, accounts()},
         {"[ws] Got message type=USER_SETTINGS accountId=null", kSettingsLine, kGotAccounts}});
}

TEST(ParseWsFrames, PrefixesThatDoNotDescribeTheTextFallBackToSplittingAtEveryBar) {
  // In the short-length case the bar split yields "5", then the accounts envelope with the quote's
  // prefix digits stuck to it, then the quote envelope. Lone digit parts leave no line, as "42"
  // does. "3|12X" shows that a prefix can fit yet cover no JSON, and its part is still reported.
  const Case cases[] = {
      {"length past the end",
       "123|" + kAccountsEnvelope,
       std::nullopt,
       {accounts()},
       {kGotAccounts}},
      {"no prefix at all", kAccountsEnvelope, std::nullopt, {accounts()}, {kGotAccounts}},
      {"closing bar after the last message",
       prefixed(kAccountsEnvelope) + "|",
       std::nullopt,
       {accounts()},
       {kGotAccounts}},
      // A wrong first length loses the first envelope (its part carries the next prefix's
      // digits) but still reads the second, as splitting at every bar does.
      {"short length",
       "5|" + kAccountsEnvelope + prefixed(kQuoteEnvelope),
       std::nullopt,
       {aapl_quote()},
       {"[ws] Failed to parse envelope: <error> | raw: " + kAccountsEnvelope +
            std::to_string(kQuoteEnvelope.size()),
        kGotQuote}},
      // Messages read before the prefixes go wrong are kept.
      {"junk after the second message",
       prefixed(kAccountsEnvelope) + prefixed(kQuoteEnvelope) + "junk",
       std::nullopt,
       {accounts()},
       {kGotAccounts, "[ws] Failed to parse envelope: <error> | raw: " + kQuoteEnvelope + "junk"}},
      // Without prefixes a bar inside a string cuts the envelope, and both halves are lost.
      {"bar in a string without prefixes",
       kSettingsEnvelope,
       std::nullopt,
       {},
       {R"([ws] Failed to parse envelope: <error> | raw: {"type":"USER_SETTINGS","accountId":"1234","body":{"settings":{"layout":"left)",
        R"([ws] Non-JSON frame part (9 chars): right"}}})"}},
      {"two digits and a letter",
       "12X",
       std::nullopt,
       {},
       {"[ws] Non-JSON frame part (3 chars): 12X"}},
      {"two digits and a letter behind a prefix",
       "3|12X",
       std::nullopt,
       {},
       {"[ws] Non-JSON frame part (3 chars): 12X"}},
      {"digits without a bar", "42", std::nullopt, {}, {}},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseWsFrames, UnreadableEnvelopesAreDroppedWithTheirReason) {
  // The reasons are the envelope reader's own wording, matched whole. An empty array is reported
  // as a non-JSON part rather than as a failed envelope.
  const Case cases[] = {
      {"no type",
       prefixed(R"({"accountId":1,"body":{}})"),
       std::nullopt,
       {},
       {R"([ws] Failed to parse envelope: missing field `type` | raw: {"accountId":1,"body":{}})"}},
      {"type not a string",
       prefixed(R"({"type":5})"),
       std::nullopt,
       {},
       {R"([ws] Failed to parse envelope: invalid type: integer `5`, expected a string | raw: {"type":5})"}},
      {"repeated type",
       prefixed(R"({"type":"ACCOUNTS","type":"QUOTE","body":[]})"),
       std::nullopt,
       {},
       {R"([ws] Failed to parse envelope: duplicate field `type` | raw: {"type":"ACCOUNTS","type":"QUOTE","body":[]})"}},
      {"not an object",
       prefixed("[]"),
       std::nullopt,
       {},
       {"[ws] Non-JSON frame part (2 chars): []"}},
  };
  for (const auto& c : cases) check(c);
}

// 200,000 levels used to be read whole and then overflow the stack in the debug lines.
TEST(ParseWsFrames, AMessageNestedTooDeepIsDroppedBeforeAnyDebugTextOfIt) {
  // This opens 200,000 arrays inside body and closes them all, far past the 128-level limit named
  // in the expected line. The raw text shown is its first 300 characters.
  const std::string deep =
      R"({"type":"QUOTE","body":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
  // The lone bar between the two prefixed messages is passed over, and the quote after the dropped
  // message is still read.
  check({"nested 200,000 levels",
         prefixed(deep) + "|" + prefixed(kQuoteEnvelope),
         std::nullopt,
         {aapl_quote()},
         {"[ws] Failed to parse envelope: nesting deeper than 128 levels | raw: " +
              deep.substr(0, 300),
          kGotQuote}});
}

TEST(ParseWsFrames, GotMessageLineShowsTheAccountIdAsJson) {
  // The same SUMMARY envelope appears with a string id, a number id and no id. A missing id prints
  // as null, just as an explicit null does.
  const Case cases[] = {
      {"string id",
       prefixed(R"({"type":"SUMMARY","accountId":"1234","body":[]})"),
       std::nullopt,
       {msg::Summaries{}},
       {R"([ws] Got message type=SUMMARY accountId="1234")"}},
      {"number id",
       prefixed(R"({"type":"SUMMARY","accountId":1234,"body":[]})"),
       std::nullopt,
       {msg::Summaries{}},
       {"[ws] Got message type=SUMMARY accountId=1234"}},
      {"no id",
       prefixed(R"({"type":"SUMMARY","body":[]})"),
       std::nullopt,
       {msg::Summaries{}},
       {"[ws] Got message type=SUMMARY accountId=null"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseWsFrames, RawTextInLinesIsCutByCharactersNotBytes) {
  // Neither part has a prefix, so the frame is split at its one bar. The first part starts with a
  // brace and fails as an envelope; the second is a non-JSON part.
  std::string long_part = "{";
  // This part is 401 characters and 801 bytes. The raw text is cut after 300 characters ("{" and
  // 299 é), not after 300 bytes, which would end inside a character.
  for (int i = 0; i < 400; ++i) long_part += "é";
  std::string pad;
  // This part is 250 characters and 500 bytes. The count in the line is the byte size, 500, while
  // the text shown stops at 200 characters.
  for (int i = 0; i < 250; ++i) pad += "ü";
  ParsedFrame parsed;
  auto lines = debug_lines_of([&] { parsed = parse_ws_frames(long_part + "|" + pad); });
  ASSERT_EQ(lines.size(), 2u);
  std::string first_300 = "{";
  for (int i = 0; i < 299; ++i) first_300 += "é";
  // Only the end is checked, since the reason before it is the JSON parser's own wording.
  EXPECT_TRUE(lines[0].ends_with(" | raw: " + first_300)) << lines[0];
  std::string first_200;
  for (int i = 0; i < 200; ++i) first_200 += "ü";
  EXPECT_EQ(lines[1], "[ws] Non-JSON frame part (500 chars): " + first_200);
}

}  // namespace
}  // namespace orvantix::dxtrade
