#include "phone/protocol.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace pointwell {
namespace {

using namespace std::string_literals;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

const std::string kAllTags =
    "`hello`, `pair_request`, `screen_watch`, `click`, `button`, `move_abs`, `key_text`, `key_combo`, `media`, "
    "`power`, `ping`, `clip_get`, `clip_set`, `clip_set_image`, `clip_watch`, `apps_list`, `macro_run`";
const std::string kAllKinds = "`shortcut`, `text`, `delay`, `url`, `app`, `media`, `shell`";

// One input and what it must give: a message, or the exact error text.
struct ParseCase {
  const char* why;
  std::string input;
  std::variant<ClientMsg, std::string> want;
};

void check(const ParseCase& c) {
  SCOPED_TRACE(std::string(c.why) + "\n  input: " + c.input);
  auto got = parse_client_msg(c.input);
  if (const auto* msg = std::get_if<ClientMsg>(&c.want)) {
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->index(), msg->index());
    EXPECT_TRUE(*got == *msg);
  } else {
    ASSERT_FALSE(got.ok()) << "parsed as variant " << got->index();
    EXPECT_EQ(got.error().message(), std::get<std::string>(c.want));
  }
}

TEST(ProtocolParse, MessagesAndFieldRules) {
  using namespace client;
  const ParseCase cases[] = {
      {"tag first", R"({"t":"ping","id":7})", Ping{7}},
      {"tag last", R"({"id":7,"t":"ping"})", Ping{7}},
      {"unknown member skipped", R"({"t":"ping","id":7,"extra":[1,2]})", Ping{7}},
      {"unknown members of every kind, nested tags included",
       R"({"x":null,"t":"ping","o":{"t":"hello","id":"no"},"id":7,"deep":[[[[[[{"a":[1]}]]]]]],"s":"\u0000","id2":-1.5e9})",
       Ping{7}},
      {"the same unknown member twice", R"({"t":"ping","id":7,"x":1,"x":2})", Ping{7}},
      {"whitespace around the object", " \t\r\n{ \"t\" : \"ping\" ,\n \"id\" : 7 }\r\n\t ", Ping{7}},
      {"trailing line feed", "{\"t\":\"ping\",\"id\":7}\n", Ping{7}},
      {"negative zero is the integer 0", R"({"t":"ping","id":-0})", Ping{0}},
      {"u64 over its full range", R"({"t":"ping","id":18446744073709551615})", Ping{kU64Max}},

      {"hello without token", R"({"t":"hello","proto":1,"device_id":"a","device_name":"b"})",
       Hello{1, "a", "b", std::nullopt}},
      {"hello with null token", R"({"t":"hello","proto":4294967295,"device_id":"a","device_name":"b","token":null})",
       Hello{4294967295u, "a", "b", std::nullopt}},
      {"hello with token", R"({"token":"tk","device_name":"b","device_id":"a","proto":2,"t":"hello"})",
       Hello{2, "a", "b", "tk"}},
      {"pair_request", R"({"t":"pair_request","pin":"0042","device_id":"a","device_name":"b"})",
       PairRequest{"0042", "a", "b"}},
      {"screen_watch, settings not given", R"({"t":"screen_watch","on":true,"fps":null})",
       ScreenWatch{true, std::nullopt, std::nullopt, std::nullopt}},
      {"screen_watch, all settings", R"({"t":"screen_watch","on":false,"max_width":1100,"fps":0,"tiles":true})",
       ScreenWatch{false, 1100u, 0u, true}},
      {"click without id", R"({"t":"click","btn":"l"})", Click{Btn::Left, std::nullopt}},
      {"click with null id", R"({"t":"click","btn":"l","id":null})", Click{Btn::Left, std::nullopt}},
      {"click with id", R"({"t":"click","btn":"m","id":9})", Click{Btn::Middle, 9u}},
      {"button", R"({"t":"button","btn":"r","dir":"down"})", Button{Btn::Right, Dir::Down, std::nullopt}},
      {"button up", R"({"t":"button","dir":"up","btn":"l","id":1})", Button{Btn::Left, Dir::Up, 1u}},
      {"integer accepted as a number", R"({"t":"move_abs","x":1,"y":0.25})", MoveAbs{1.0, 0.25, std::nullopt}},
      {"numbers with exponents and signs", R"({"t":"move_abs","x":-2.5E-1,"y":18446744073709551616,"id":3})",
       MoveAbs{-0.25, 18446744073709551616.0, 3u}},
      {"escapes decoded", R"({"t":"key_text","text":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 é"})",
       KeyText{"a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80 \xC3\xA9", std::nullopt}},
      {"key_combo", R"({"t":"key_combo","mods":["cmd","shift"],"key":"z","id":2})",
       KeyCombo{{"cmd", "shift"}, "z", 2u}},
      {"key_combo, no modifiers", R"({"t":"key_combo","mods":[],"key":"a"})", KeyCombo{{}, "a", std::nullopt}},
      {"media, i64 at its minimum", R"({"t":"media","act":"vol_set","value":-9223372036854775808})",
       Media{"vol_set", kI64Min, std::nullopt}},
      {"media, i64 at its maximum", R"({"t":"media","act":"vol_set","value":9223372036854775807,"id":5})",
       Media{"vol_set", kI64Max, 5u}},
      {"media, value null", R"({"t":"media","act":"mute","value":null})", Media{"mute", std::nullopt, std::nullopt}},
      {"power", R"({"t":"power","act":"lock"})", Power{"lock", std::nullopt}},
      {"clip_get", R"({"t":"clip_get","id":1})", ClipGet{1}},
      {"clip_set", R"({"t":"clip_set","text":"","id":2})", ClipSet{"", 2}},
      {"clip_set_image", R"({"t":"clip_set_image","png_base64":"iVBO","id":3})", ClipSetImage{"iVBO", 3}},
      {"clip_watch", R"({"t":"clip_watch","on":true,"id":4})", ClipWatch{true, 4}},
      {"apps_list", R"({"t":"apps_list","id":5})", AppsList{5}},
      {"macro_run, no steps, no name", R"({"t":"macro_run","id":3,"steps":[]})", MacroRun{3, "", {}}},
      {"macro_run, every step kind",
       R"({"t":"macro_run","name":"m","id":6,"steps":[{"k":"shortcut","key":"c"},)"
       R"({"mods":["cmd"],"key":"v","k":"shortcut"},{"k":"text","text":"hi"},{"k":"delay","ms":18446744073709551615},)"
       R"({"k":"url","url":"https://x/"},{"k":"app","app":"Notes"},{"k":"media","act":"play","value":null},)"
       R"({"k":"media","act":"vol_set","value":-3},{"k":"shell","cmd":"true","t":"ignored"}]})",
       MacroRun{6,
                "m",
                {step::Shortcut{"c", {}}, step::Shortcut{"v", {"cmd"}}, step::Text{"hi"}, step::Delay{kU64Max},
                 step::Url{"https://x/"}, step::App{"Notes"}, step::Media{"play", std::nullopt},
                 step::Media{"vol_set", -3}, step::Shell{"true"}}}},

      // Schema errors; the column is that of the last byte of what the error is about.
      {"no tag", R"({"id":7})", "missing field `t` at line 1 column 8"s},
      {"empty object", R"({})", "missing field `t` at line 1 column 2"s},
      {"unknown tag", R"({"t":"pong"})",
       "unknown variant `pong`, expected one of " + kAllTags + " at line 1 column 11"},
      {"tags are case-sensitive", R"({"id":1,"t":"Ping"})",
       "unknown variant `Ping`, expected one of " + kAllTags + " at line 1 column 18"},
      {"tag not a string", R"({"t":null})", "invalid type: null, expected one of " + kAllTags + " at line 1 column 9"},
      {"tag twice", R"({"t":"ping","id":7,"t":"ping"})", "duplicate field `t` at line 1 column 22"s},
      {"required id missing", R"({"t":"ping"})", "missing field `id` at line 1 column 12"s},
      {"required id null", R"({"t":"ping","id":null})", "invalid type: null, expected u64 at line 1 column 21"s},
      {"field twice", R"({"t":"ping","id":1,"id":2})", "duplicate field `id` at line 1 column 23"s},
      {"optional field twice, first null", R"({"t":"click","btn":"l","id":null,"id":2})",
       "duplicate field `id` at line 1 column 37"s},
      {"first missing field in table order", R"({"t":"hello","device_name":"b"})",
       "missing field `proto` at line 1 column 31"s},
      {"field errors in document order", R"({"t":"hello","device_id":1,"proto":-1})",
       "invalid type: integer `1`, expected a string at line 1 column 26"s},
      {"Btn as a word", R"({"t":"click","btn":"left"})",
       "unknown variant `left`, expected one of `l`, `m`, `r` at line 1 column 25"s},
      {"Btn in upper case", R"({"t":"click","btn":"L"})",
       "unknown variant `L`, expected one of `l`, `m`, `r` at line 1 column 22"s},
      {"Btn as a number", R"({"t":"click","btn":1})",
       "invalid type: integer `1`, expected one of `l`, `m`, `r` at line 1 column 20"s},
      {"Dir in upper case", R"({"t":"button","btn":"r","dir":"Up"})",
       "unknown variant `Up`, expected one of `down`, `up` at line 1 column 34"s},
      {"u32 negative", R"({"t":"hello","proto":-1,"device_id":"a","device_name":"b"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 23"s},
      {"u32 with a fraction", R"({"t":"hello","proto":1.5,"device_id":"a","device_name":"b"})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 24"s},
      {"u32 too large", R"({"t":"screen_watch","on":true,"fps":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 46"s},
      {"u64 negative", R"({"t":"ping","id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"s},
      {"u64 too large", R"({"t":"ping","id":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 37"s},
      {"u64 written with a fraction", R"({"t":"ping","id":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 20"s},
      {"u64 as a string", R"({"t":"ping","id":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 20"s},
      {"i64 too large", R"({"t":"media","act":"x","value":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 50"s},
      {"number as a string", R"({"t":"move_abs","x":"1","y":0})",
       "invalid type: string \"1\", expected a number at line 1 column 23"s},
      {"bool as a number", R"({"t":"clip_watch","on":1,"id":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 24"s},
      {"string as a bool", R"({"t":"key_text","text":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 27"s},
      {"mods not a list", R"({"t":"key_combo","mods":"cmd","key":"a"})",
       "invalid type: string \"cmd\", expected a list of strings at line 1 column 29"s},
      {"mods element not a string", R"({"t":"key_combo","mods":["cmd",["alt"]],"key":"a"})",
       "invalid type: array, expected a string at line 1 column 38"s},
      {"steps missing", R"({"t":"macro_run","id":1})", "missing field `steps` at line 1 column 24"s},
      {"name null (a default, not optional)", R"({"t":"macro_run","id":1,"name":null,"steps":[]})",
       "invalid type: null, expected a string at line 1 column 35"s},
      {"steps not a list", R"({"t":"macro_run","id":1,"steps":{}})",
       "invalid type: object, expected a list of macro steps at line 1 column 34"s},
      {"step not an object", R"({"t":"macro_run","id":1,"steps":[7]})",
       "invalid type: integer `7`, expected an object at line 1 column 34"s},
      {"step without kind", R"({"t":"macro_run","id":3,"steps":[{"key":"c"}]})",
       "missing field `k` at line 1 column 44"s},
      {"step of unknown kind", R"({"t":"macro_run","id":3,"steps":[{"k":"sleep"}]})",
       "unknown variant `sleep`, expected one of " + kAllKinds + " at line 1 column 45"},
      {"step uses k, not t", R"({"t":"macro_run","id":3,"steps":[{"t":"text","text":"x"}]})",
       "missing field `k` at line 1 column 56"s},
      {"step field error", R"({"t":"macro_run","id":3,"steps":[{"k":"text","text":"a"},{"k":"delay","ms":-5}]})",
       "invalid value: integer `-5`, expected u64 at line 1 column 77"s},
      {"step mods null (a default)", R"({"t":"macro_run","id":3,"steps":[{"k":"shortcut","key":"c","mods":null}]})",
       "invalid type: null, expected a list of strings at line 1 column 70"s},
      {"step field twice", R"({"t":"macro_run","id":3,"steps":[{"k":"url","url":"a","url":"b"}]})",
       "duplicate field `url` at line 1 column 59"s},
      {"not an object: array", R"([1])", "invalid type: array, expected an object at line 1 column 3"s},
      {"not an object: string", R"("ping")", "invalid type: string \"ping\", expected an object at line 1 column 6"s},
      {"not an object: null", "null", "invalid type: null, expected an object at line 1 column 4"s},
      {"position on a later line", "{\n  \"t\": \"ping\"\n}", "missing field `id` at line 3 column 1"s},
      {"position after a line feed", "{\n\"t\":\"ping\",\n\"id\":\"7\"}",
       "invalid type: string \"7\", expected u64 at line 3 column 8"s},
      {"columns count bytes", R"({"t":"key_text","x":"é","text":5})",
       "invalid type: integer `5`, expected a string at line 1 column 33"s},

      // Syntax errors, in the reader's words.
      {"trailing characters", R"({"t":"ping","id":7} x)",
       "syntax error while parsing value - invalid literal; last read: '7} x'; expected end of input at line 1 column 21"s},
      {"a second object", R"({"t":"ping","id":7}{})",
       "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 20"s},
      {"input ends inside the object", R"({"t":"ping","id":7)",
       "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 18"s},
      {"empty input", "",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"s},
      {"trailing comma", R"({"t":"ping","id":7,})",
       "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 column 20"s},
      {"leading zero", R"({"t":"ping","id":01})",
       "syntax error while parsing object - unexpected number literal; expected '}' at line 1 column 19"s},
      {"number out of range", R"({"t":"move_abs","x":1e400,"y":0})",
       "number overflow parsing '1e400' at line 1 column 25"s},
      {"bad escape", R"({"t":"key_text","text":"\q"})",
       "syntax error while parsing value - invalid string: forbidden character after backslash; last read: '\"\\q' "
       "at line 1 column 26"s},
      {"lone surrogate", R"({"t":"key_text","text":"\ud800"})",
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF; last read: '\"\\ud800\"' at line 1 column 31"s},
      {"raw control character", "{\"t\":\"key_text\",\"text\":\"a\tb\"}",
       "syntax error while parsing value - invalid string: control character U+0009 (HT) must be escaped to "
       "\\u0009 or \\t; last read: '\"a<U+0009>' at line 1 column 26"s},
      {"invalid UTF-8", "{\"t\":\"key_text\",\"text\":\"\xC0\xAF\"}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xC0' "
       "at line 1 column 25"s},
      {"comment", R"({"t":"ping","id":7}//)",
       "syntax error while parsing value - invalid literal; last read: '7}/'; expected end of input "
       "at line 1 column 20"s},
      {"byte order mark", "\xEF\xBB\xBF{\"t\":\"ping\",\"id\":7}",
       "syntax error while parsing value - unexpected byte order mark; expected '[', '{', or a literal "
       "at line 1 column 1"s},
  };
  for (const auto& c : cases) check(c);
}

// `[` repeated: the members nest that many arrays inside the message object.
std::string nested(size_t arrays) {
  return R"({"t":"ping","id":1,"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST(ProtocolParse, NestingIsLimitedTo128Levels) {
  // The message object is the first level.
  auto ok = parse_client_msg(nested(127));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(std::get<client::Ping>(*ok).id, 1u);

  const size_t prefix = std::string(R"({"t":"ping","id":1,"x":)").size();
  auto deep = parse_client_msg(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column " + std::to_string(prefix + 128));

  // Far deeper input is refused at the same point, without reading on.
  auto bomb = parse_client_msg(std::string(1'000'000, '['));
  ASSERT_FALSE(bomb.ok());
  EXPECT_EQ(bomb.error().message(), "recursion limit exceeded at line 1 column 129");
}

TEST(ProtocolParse, LargeSkippedMemberDoesNotDisturbTheMessage) {
  // A big unknown member deep enough not to be kept, followed by the fields.
  std::string big = R"({"t":"key_combo","junk":[[[[[)";
  for (int i = 0; i < 100000; ++i) big += R"("x",)";
  big += R"(1]]]]],"mods":["cmd"],"key":"k"})";
  auto r = parse_client_msg(big);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r == ClientMsg(client::KeyCombo{{"cmd"}, "k", std::nullopt}));
}

TEST(ProtocolParse, ErrorsQuoteAtMost200BytesOfTheInput) {
  // Each error goes back to the phone: a 60 KiB value must not come back
  // whole. The quote is cut on a character boundary, the position stays.
  const std::string a(60000, 'a');
  const std::string cut = std::string(200, 'a') + "\u2026";
  struct Case {
    std::string input;
    std::string want;  // the message up to its position
  };
  const Case cases[] = {
      {R"({"t":")" + a + R"("})", "unknown variant `" + cut + "`, expected one of `hello`, `pair_request`,"},
      {R"({"t":"click","btn":")" + a + R"("})", "unknown variant `" + cut + "`, expected one of `l`, `m`, `r`"},
      {R"({"t":"ping","id":")" + a + R"("})", "invalid type: string \"" + cut + "\", expected u64"},
      // Never closed: the reader's own text quotes what it read last.
      {R"({"t":")" + a, "syntax error while parsing value - invalid string: missing closing quote; last read: '\""},
      {R"({"t":"ping","id":)" + a + "}", "syntax error while parsing value - invalid literal; last read: '\"id\":a'"},
  };
  for (const auto& c : cases) {
    auto r = parse_client_msg(c.input);
    ASSERT_FALSE(r.ok());
    const std::string msg = r.error().render();
    EXPECT_EQ(msg.rfind(c.want, 0), 0u) << msg.substr(0, 400);
    EXPECT_LT(msg.size(), 600u) << msg.substr(0, 400);
    EXPECT_NE(msg.find(" at line 1 column "), std::string::npos) << msg.substr(0, 400);
  }
  // A cut that would fall inside a character comes before it: after 183
  // x's, byte 200 of the quote is the middle of the ninth "é".
  std::string e;
  for (int i = 0; i < 10; ++i) e += "\u00e9";
  auto r = parse_client_msg(R"({"t":")" + std::string(183, 'x') + e + std::string(100, 'y') + R"("})");
  ASSERT_FALSE(r.ok());
  const std::string msg = r.error().render();
  EXPECT_EQ(lossy_utf8(msg), msg);
  EXPECT_EQ(msg.rfind("unknown variant `" + std::string(183, 'x') + e.substr(0, 16) + "\u2026`, expected", 0), 0u)
      << msg;
}

TEST(ProtocolParse, MacrosTextsAndValueCountsAreBounded) {
  auto macro = [](size_t steps) {
    std::string m = R"({"t":"macro_run","id":1,"steps":[)";
    for (size_t i = 0; i < steps; ++i) m += std::string(i ? "," : "") + R"({"k":"delay","ms":1})";
    return m + "]}";
  };
  auto key_text = [](size_t chars) {
    std::string t;
    for (size_t i = 0; i < chars; ++i) t += "\u00e9";
    return R"({"t":"key_text","text":")" + t + R"("})";
  };
  std::string values = R"({"t":"ping","id":1,"x":[)";
  for (size_t i = 0; i < kMaxValues; ++i) values += "1,";
  values += "1]}";

  auto ok = parse_client_msg(macro(kMaxMacroSteps));
  ASSERT_TRUE(ok.ok()) << ok.error().render();
  EXPECT_EQ(std::get<client::MacroRun>(*ok).steps.size(), kMaxMacroSteps);
  ok = parse_client_msg(key_text(kMaxKeyTextChars));
  ASSERT_TRUE(ok.ok()) << ok.error().render();

  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {macro(kMaxMacroSteps + 1), "invalid length: 1001 steps, expected at most 1000 at line 1 column "},
      {key_text(kMaxKeyTextChars + 1),
       "invalid length: 4097 characters of text, expected at most 4096 at line 1 column "},
      {values, "too many values (at most 65536) at line 1 column "},
  };
  for (const auto& c : cases) {
    auto r = parse_client_msg(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render().rfind(c.want, 0), 0u) << r.error().render();
  }
}

TEST(ProtocolPeek, FindsTheTagWithoutReadingTheRest) {
  struct Case {
    std::string text;
    std::optional<std::string> kind;
  };
  const Case cases[] = {
      {R"({"t":"clip_set_image","id":1})", "clip_set_image"},
      {" \n{ \"id\" : 1 , \"png_base64\" : \"AAAA\", \"t\" : \"clip_set_image\" }", "clip_set_image"},
      // Brackets, quotes and a "t" inside other values do not count.
      {R"({"x":{"t":"clip_set_image","y":["}",{"z":"]\"{"}]},"n":-1.5e3,"b":true,"t":"key_text"})", "key_text"},
      {R"({"x":[1,2,{"t":"a"}],"t":"macro_run","steps":[)", "macro_run"},
      // Nothing the scan is unsure of.
      {R"({"t":"clip_set_\u0069mage"})", std::nullopt},
      {R"({"\u0074":"clip_set_image"})", std::nullopt},
      {R"({"t":1})", std::nullopt},
      {R"(["t","clip_set_image"])", std::nullopt},
      {R"({"x":1})", std::nullopt},
      {R"({"x":"unclosed)", std::nullopt},
      {R"({"x" 1,"t":"ping"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto kind = peek_message_kind(c.text);
    EXPECT_EQ(kind ? std::optional<std::string>(*kind) : std::nullopt, c.kind) << c.text;
  }
}

// --- Random and mutated input ------------------------------------------------

// Checks that an error names a position inside the input.
void expect_position_inside(const std::string& input, const std::string& message) {
  const std::string at = " at line ";
  size_t p = message.rfind(at);
  ASSERT_NE(p, std::string::npos) << message;
  size_t line = 0, column = 0;
  ASSERT_EQ(std::sscanf(message.c_str() + p, " at line %zu column %zu", &line, &column), 2) << message;
  ASSERT_EQ(message.substr(p), at + std::to_string(line) + " column " + std::to_string(column)) << message;
  size_t lines = 1 + static_cast<size_t>(std::count(input.begin(), input.end(), '\n'));
  ASSERT_GE(line, 1u);
  ASSERT_LE(line, lines) << message;
  size_t start = 0;
  for (size_t l = 1; l < line; ++l) start = input.find('\n', start) + 1;
  size_t end = std::min(input.find('\n', start), input.size());
  EXPECT_LE(column, end - start) << message;
}

TEST(ProtocolParse, RandomAndMutatedInputGivesValueOrError) {
  const std::vector<std::string> seeds = {
      R"({"t":"hello","proto":1,"device_id":"a","device_name":"b","token":"t"})",
      R"({"t":"pair_request","pin":"1234","device_id":"a","device_name":"b"})",
      R"({"t":"screen_watch","on":true,"max_width":1100,"fps":8,"tiles":false})",
      R"({"t":"click","btn":"l","id":1})",
      R"({"t":"button","btn":"r","dir":"up"})",
      R"({"t":"move_abs","x":0.5,"y":-1e-3,"id":2})",
      R"({"t":"key_text","text":"h\u00e9llo\n\ud83d\ude00"})",
      R"({"t":"key_combo","mods":["cmd","alt"],"key":"tab"})",
      R"({"t":"media","act":"vol_set","value":40})",
      R"({"t":"ping","id":18446744073709551615})",
      R"({"t":"clip_set_image","png_base64":"iVBORw0KGgo=","id":4})",
      R"({"t":"macro_run","id":3,"name":"n","steps":[{"k":"shortcut","key":"c","mods":["cmd"]},{"k":"delay","ms":5},)"
      R"({"k":"media","act":"mute","value":null},{"k":"shell","cmd":"ls"}]})",
  };
  const std::vector<std::string> tokens = {"{",      "}",      "[",    "]",    "\"",    ",",   ":",
                                           "null",   "true",   "-",    "0",    "1e999", "\\u", "\\ud800",
                                           "\"t\":", "\"k\":", "\xC3", "\xFF", "\n",    " ",   "\"id\":"};
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

  size_t parsed = 0, failed = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string s;
    if (round % 10 == 9) {
      s.resize(pick(64));
      for (auto& c : s) c = static_cast<char>(pick(256));
    } else {
      s = seeds[pick(seeds.size())];
      for (size_t m = 1 + pick(4); m > 0 && !s.empty(); --m) {
        size_t at = pick(s.size());
        switch (pick(5)) {
          case 0: s[at] = static_cast<char>(pick(256)); break;
          case 1: s.erase(at, 1 + pick(8)); break;
          case 2: s.insert(at, tokens[pick(tokens.size())]); break;
          case 3: s.insert(at, s.substr(pick(s.size()), pick(16))); break;
          case 4: s.resize(at); break;
        }
      }
    }
    SCOPED_TRACE("input: " + s);
    auto first = parse_client_msg(s);
    if (first.ok()) {
      ++parsed;
    } else {
      ++failed;
      expect_position_inside(s, first.error().message());
    }
    // No state carries over from one message to the next.
    auto again = parse_client_msg(s);
    ASSERT_EQ(first.ok(), again.ok());
    if (first.ok()) EXPECT_TRUE(*first == *again);
    else EXPECT_EQ(first.error().message(), again.error().message());
  }
  // The mutations must exercise both outcomes, or the test proves little.
  EXPECT_GT(parsed, 50u);
  EXPECT_GT(failed, 1000u);
}

// --- Binary pointer records --------------------------------------------------

TEST(ProtocolPointer, SplitsRecords) {
  using K = PointerKind;
  struct Case {
    const char* why;
    std::vector<uint8_t> bytes;
    std::vector<PointerRecord> want;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"shorter than a record", {1, 2, 0, 3}, {}},
      {"little-endian, signed", {0x01, 0xFF, 0xFF, 0x02, 0x00}, {{K::MoveRel, -1, 2}}},
      {"extremes widened", {0x02, 0x00, 0x80, 0xFF, 0x7F}, {{K::Scroll, -32768, 32767}}},
      {"12 bytes: two records, last 2 ignored",
       {1, 10, 0, 20, 0, 2, 0xF6, 0xFF, 0, 1, 1, 1},
       {{K::MoveRel, 10, 20}, {K::Scroll, -10, 256}}},
      {"unknown kinds skipped, later records kept",
       {3, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0xFF, 5, 0, 5, 0, 1, 7, 0, 8, 0},
       {{K::MoveRel, 7, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(split_pointer(c.bytes), c.want);
    std::vector<PointerRecord> seen;
    for_each_pointer_record(c.bytes, [&](const PointerRecord& r) { seen.push_back(r); });
    EXPECT_EQ(seen, c.want);
  }
}

// --- Server messages ---------------------------------------------------------

TEST(ProtocolWrite, EveryVariantExactly) {
  using namespace server_msg;
  struct Case {
    ServerMsg msg;
    std::string want;
  };
  Welcome bare{
      "sid",        "Mac",       "macos", "", "0.1.0", std::nullopt, std::nullopt, std::nullopt, {"input", "media"},
      std::nullopt, std::nullopt};
  Welcome full{"sid",
               "Mac",
               "macos",
               "aqua",
               "0.1.0",
               "Finder",
               "com.apple.finder",
               40,
               {},
               "aa:bb:cc:dd:ee:ff",
               "grant Accessibility"};
  const Case cases[] = {
      {ScreenStatus{false, "no screen capture on this platform yet", std::nullopt, std::nullopt},
       R"({"t":"screen_status","available":false,"reason":"no screen capture on this platform yet"})"},
      {ScreenStatus{true, std::nullopt, 1920u, 1080u},
       R"({"t":"screen_status","available":true,"width":1920,"height":1080})"},
      {ScreenStatus{true, std::nullopt, std::nullopt, 720u}, R"({"t":"screen_status","available":true,"height":720})"},
      {bare, R"({"t":"welcome","server_id":"sid","server_name":"Mac","os":"macos","ver":"0.1.0","focused_app":null,)"
             R"("volume":null,"caps":["input","media"],"mac":null})"},
      {full, R"({"t":"welcome","server_id":"sid","server_name":"Mac","os":"macos","desktop":"aqua","ver":"0.1.0",)"
             R"("focused_app":"Finder","focused_bundle":"com.apple.finder","volume":40,"caps":[],)"
             R"("mac":"aa:bb:cc:dd:ee:ff","input_warning":"grant Accessibility"})"},
      {ApprovalPending{"Mac"}, R"({"t":"approval_pending","server_name":"Mac"})"},
      {PairRequired{"sid"}, R"({"t":"pair_required","server_id":"sid"})"},
      {PairOk{"tok"}, R"({"t":"pair_ok","token":"tok"})"},
      {PairFail{"locked_out", 0}, R"({"t":"pair_fail","reason":"locked_out","attempts_left":0})"},
      {PairFail{"denied", 5}, R"({"t":"pair_fail","reason":"denied","attempts_left":5})"},
      {Ack{kU64Max}, R"({"t":"ack","id":18446744073709551615})"},
      {Nack{3, "timeout", "no result from injector"},
       R"({"t":"nack","id":3,"code":"timeout","msg":"no result from injector"})"},
      {Pong{7}, R"({"t":"pong","id":7})"},
      {Focus{"Finder", std::nullopt}, R"({"t":"focus","app":"Finder"})"},
      {Focus{"Finder", "com.apple.finder"}, R"({"t":"focus","app":"Finder","bundle":"com.apple.finder"})"},
      {Volume{0}, R"({"t":"volume","value":0})"},
      {Volume{kI64Min}, R"({"t":"volume","value":-9223372036854775808})"},
      {server_msg::Error{"unauthorized", "pair first"}, R"({"t":"error","code":"unauthorized","msg":"pair first"})"},
      {Apps{}, R"({"t":"apps","apps":[]})"},
      {Apps{{{"Finder", "com.apple.finder"}, {"odd", std::nullopt}}},
       R"({"t":"apps","apps":[{"name":"Finder","bundle":"com.apple.finder"},{"name":"odd"}]})"},
      {Clipboard{std::nullopt, std::nullopt, false}, R"({"t":"clipboard","concealed":false})"},
      {Clipboard{"hi", "iVBO", true}, R"({"t":"clipboard","text":"hi","png_base64":"iVBO","concealed":true})"},
      {Clipboard{"", std::nullopt, false}, R"({"t":"clipboard","text":"","concealed":false})"},
      {MacroProgress{6, 2, 9, "running"}, R"({"t":"macro_progress","id":6,"step":2,"total":9,"state":"running"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_server_msg(c.msg), c.want);
    std::string appended = "prefix";
    append_server_msg(appended, c.msg);
    EXPECT_EQ(appended, "prefix" + c.want);
  }
  EXPECT_EQ(write_app_info({"Finder", std::nullopt}), R"({"name":"Finder"})");
  EXPECT_EQ(write_app_info({"A \"B\"", "x/y"}), R"({"name":"A \"B\"","bundle":"x/y"})");
}

TEST(ProtocolWrite, StringEscapes) {
  struct Case {
    const char* why;
    std::string in;
    std::string want;  // the JSON string, quotes included
  };
  const Case cases[] = {
      {"line feed and double quote", "a\nb\"c", R"("a\nb\"c")"},
      {"backslash, slash left alone", "C:\\dir/file", R"("C:\\dir/file")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls in lower-case hex", "\x01\x1f\x0b"s + '\0', R"("\u0001\u001f\u000b\u0000")"},
      {"DEL written as itself", "\x7f", "\"\x7f\""},
      {"e acute as its two bytes", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"four-byte character", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      // Text from the system may not be UTF-8; each bad sequence becomes U+FFFD.
      {"stray byte",
       "a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"lone continuation byte", "\x80", "\"\xEF\xBF\xBD\""},
      {"truncated sequence at the end", "x\xE2\x82", "\"x\xEF\xBF\xBD\""},
      {"truncated sequence before ASCII", "\xE2\x82z", "\"\xEF\xBF\xBDz\""},
      {"overlong form", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(write_server_msg(server_msg::PairOk{c.in}), R"({"t":"pair_ok","token":)" + c.want + "}");
  }
}

TEST(ProtocolWrite, RandomStringsReadBackUnchanged) {
  // Any valid UTF-8 text written into a message reads back as the same text.
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {
      "\"", "\\", "/", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "a", " "};
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    for (size_t n = rng() % 24; n > 0; --n) {
      if (rng() % 2) s += static_cast<char>(rng() % 0x20);
      else s += pieces[rng() % pieces.size()];
    }
    std::string text = write_server_msg(server_msg::Nack{static_cast<uint64_t>(round), s, "x"});
    auto j = nlohmann::json::parse(text);
    ASSERT_EQ(j.at("code").get<std::string>(), s) << text;
    ASSERT_EQ(text.find_first_of("\n\r\t\b\f"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace pointwell
