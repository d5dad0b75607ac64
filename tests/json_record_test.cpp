/*
 * Checks the JSON parser and writer, and the readers that turn parsed values into settings,
 * records and command arguments. Some tests feed raw bytes to the parser and look at whether it
 * accepts them; one gives the same bytes to a settings file and to a command and compares the
 * outcomes. The record tests are tables run by check_cases, which parses a row, applies a reader
 * and flattens its result with the matching show overload, so a success and an error are both
 * compared as one string. The last test follows a reader's error through read_arg into the message
 * for a command.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/set_args.h"
#include "app/settings.h"
#include "base/json.h"
#include "capture/start_args.h"
#include "shell/command_args.h"
#include "shell/ipc.h"
#include "temp_folder.h"
#include "toast/item.h"

namespace kestrin {
namespace {

// For text that has to be valid. EXPECT_TRUE is used because the ASSERT macros of gtest need a
// function that returns void; a failure is recorded with the text but does not end the test. The
// document is moved out to the caller.
json::Document parse_ok(std::string_view text) {
  auto document = json::Document::parse(text);
  EXPECT_TRUE(document.ok()) << text << ": " << (document.ok() ? "" : document.error());
  return std::move(document).value();
}

TEST(JsonDocument, AcceptsOnlyStrictJsonText) {
  struct Case {
    // A std::string, so that a row can hold a zero byte: std::string("123\0", 4) keeps four bytes,
    // where the bare literal would shrink to "123", which is valid.
    std::string text;
    bool ok;
  };
  // Any JSON value may stand at the top level, not just an object. 1e400 has the right syntax but
  // exceeds the largest double, about 1.8e308, and is refused for its size.
  const Case cases[] = {
      {R"({"a":[1,-2,3.5,true,false,null,"x"]})", true},
      {" \t\r\n{} \n", true},
      {"\"top-level string\"", true},
      {"123", true},
      {std::string("123\0", 4), false},  // nothing but whitespace after the value
      {"", false},
      {"{} {}", false},       // a second value
      {"{} x", false},        // trailing text
      {"{\"a\":1,}", false},  // trailing comma
      {"[1,]", false},
      {"{'a':1}", false},         // single quotes
      {"{\"a\":1} // c", false},  // comment
      {"/* c */ {}", false},
      {"\xEF\xBB\xBF{}", false},                  // byte-order mark
      {"{\"a\":\"\xC3\x28\"}", false},            // ill-formed UTF-8 in a string
      {"{\"a\":\"\xED\xA0\x80\"}", false},        // an encoded surrogate
      {"{\"a\":\"\\ud800\"}", false},             // a lone escaped surrogate
      {std::string("{\"a\":\"\0\"}", 8), false},  // raw control character
      {"\f{}", false},                            // form feed is not JSON whitespace
      {"01", false},
      {"1e400", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::Document::parse(c.text).ok(), c.ok) << c.text;
  }
}

// The settings file and every command's arguments go through the same reader: bytes one
// refuses, the other refuses too.
TEST(JsonBytes, SettingsFileAndCommandArgumentsAgree) {
  using namespace std::string_literals;
  // One text serves both readers: the settings use closeToTray and set_ptt uses enabled, and each
  // has to put up with the members meant for the other.
  const std::string value = R"({"closeToTray":false,"enabled":true,"code":"KeyF"})";
  // Built by count, because adding the literal "\0" to a string would treat it as an empty C
  // string and add nothing.
  const std::string nul(1, '\0');
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {value, true},
      {" \t\r\n" + value + " \t\r\n", true},
      {"{ \"closeToTray\" :\tfalse ,\r\n\"enabled\":true,\"code\":\"KeyF\" }", true},
      {R"({"closeToTray":false,"enabled":true,"code":"Key\u0000F"})", true},  // escaped NUL
      // A raw NUL byte anywhere.
      {value + nul, false},
      {value + nul + "garbage", false},
      {value + nul + R"({"pttEnabled":true})", false},
      {value + " " + nul + "\n", false},
      {nul + value, false},
      {"{\"closeToTray\":false," + nul + "\"enabled\":true,\"code\":\"KeyF\"}", false},
      {"{\"closeToTray\":false,\"enabled\":true,\"code\":\"Key" + nul + "F\"}", false},
      // Byte-order marks, before or after the value.
      {"\xEF\xBB\xBF" + value, false},
      {value + "\xEF\xBB\xBF", false},
      {"\xFE\xFF" + value, false},
      {"\xFF\xFE" + value, false},
      {"\xFF\xFE\x00\x00"s + value, false},
      // Whitespace of other kinds.
      {"\f" + value, false},
      {value + "\v", false},
      {"\xC2\xA0" + value, false},      // no-break space
      {value + "\xC2\x85", false},      // next line
      {value + "\xE2\x80\xA8", false},  // line separator
      {"\xE3\x80\x80" + value, false},  // ideographic space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    test_support::TempFolder folder;
    {
      // Binary mode keeps \r\n and the other bytes as given on platforms that translate line ends.
      // The inner scope closes the stream, so the bytes are written out before load_settings opens
      // the file.
      std::ofstream out(folder.path() / std::string(kSettingsFileName), std::ios::binary);
      out << c.text;
    }
    // The text sets closeToTray to false, while a refused file is expected to give true. That
    // difference is what shows whether the file was read, so the value in the text must stay the
    // opposite of the fallback.
    EXPECT_EQ(load_settings(folder.path()).closeToTray, !c.ok);

    // A refusal has to show here already, when the call is made, before a single argument is read.
    auto call = shell::make_invoke("set_ptt", c.text, "main", nullptr, nullptr);
    EXPECT_EQ(call.ok(), c.ok) << (call.ok() ? "" : call.error());
    if (call.ok()) {
      EXPECT_EQ(shell::read_arg(call->arguments(), "enabled", "set_ptt", json::read_bool).value(),
                true);
    } else {
      EXPECT_TRUE(call.error().starts_with("the arguments of `set_ptt` are not JSON"))
          << call.error();
    }
  }
}

TEST(JsonDocument, KeepsDuplicateMembersAndNumberKinds) {
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so it becomes
  // Float. A decimal point or an exponent gives Float too, even for whole values such as 1.0 and
  // 1e2. -0 counts as Unsigned.
  auto doc = parse_ok(R"({"k":1,"k":-1,"f":1.0,"e":1e2,"big":18446744073709551616,"z":-0})");
  auto members = doc.root().members();
  // ASSERT, because the lines below index up to member 5. Both "k" entries count: the document
  // keeps duplicates, which is what lets a record reader report them.
  ASSERT_EQ(members.size(), 6u);
  EXPECT_EQ(members[0].key, "k");
  EXPECT_EQ(members[1].key, "k");
  EXPECT_EQ(members[0].value.kind(), json::Kind::Unsigned);
  EXPECT_EQ(members[1].value.kind(), json::Kind::Negative);
  EXPECT_EQ(members[2].value.kind(), json::Kind::Float);
  EXPECT_EQ(members[3].value.kind(), json::Kind::Float);
  EXPECT_EQ(members[4].value.kind(), json::Kind::Float);
  EXPECT_EQ(members[5].value.kind(), json::Kind::Unsigned);
  EXPECT_EQ(doc.root().find("k")->as_negative(), -1);  // the last one, as JSON.parse keeps
}

TEST(JsonDocument, DeepNestingNeedsNoStack) {
  const std::size_t depth = 1'000'000;
  // A million opening brackets and as many closing ones. A parser or a destructor that called
  // itself once per level would need a million stack frames and crash the test.
  std::string text(depth, '[');
  text.append(depth, ']');
  auto doc = json::Document::parse(text);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->root().size(), 1u);
  std::string wrapped = "{\"pttKey\":\"KeyF\",\"deep\":" + text + "}";
  EXPECT_TRUE(json::Document::parse(wrapped).ok());
}

TEST(JsonWriter, EscapesAsTheSettingsFileDoes) {
  std::string out;
  json::append_string(out, "q\" b\\ \b\t\n\f\r \x01\x1f \x7f é");
  EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f \x7f é\"");
  out.clear();
  // 0xFF cannot occur in UTF-8. The writer puts the three bytes of U+FFFD in its place and carries
  // on, whereas the parser refuses ill-formed text.
  json::append_string(out, "bad \xFF byte");
  EXPECT_EQ(out, "\"bad \xEF\xBF\xBD byte\"");

  // The calls give just keys, values and brackets; commas and colons come from the writer, also
  // after a nested array has closed.
  json::Writer w;
  w.begin_object().key("a").number(std::uint64_t{1}).key("b").begin_array().boolean(true).null()
      .string("x").end_array().key("c").optional_string(std::nullopt).end_object();
  EXPECT_EQ(w.text(), R"({"a":1,"b":[true,null,"x"],"c":null})");
}

// Plain C strings are enough here, as no row contains a zero byte.
struct RecordCase {
  const char* json;
  const char* expect;  // the read record in a short form, or "error: <text>"
};

std::string show(const Result<SetArgs>& r) {
  if (!r) return "error: " + r.error();
  // An absent member and an explicit null both print as "-", so a row cannot tell the two apart.
  auto opt = [](std::optional<bool> b) { return b ? (*b ? "true" : "false") : "-"; };
  return std::string(opt(r->closeToTray)) + "," + opt(r->autostart);
}
// The fields appear in the order id, tierH, fps, bitrate, audio, whatever order the JSON had. An
// audio that was left out prints as false.
std::string show(const Result<capture::StartArgs>& r) {
  if (!r) return "error: " + r.error();
  return r->id + "," + std::to_string(r->tierH) + "," + std::to_string(r->fps) + "," +
         std::to_string(r->bitrate) + "," + (r->audio ? "true" : "false");
}
// Values are joined without escaping: an empty avatar leaves two commas side by side, as in
// "t,T,B,,#fff,0".
std::string show(const Result<toast::Item>& r) {
  if (!r) return "error: " + r.error();
  return r->tag + "," + r->title + "," + r->body + "," + r->avatar + "," + r->color + "," +
         std::to_string(r->ttl);
}

// The reader takes the root value and returns a Result that has a show overload. Those overloads
// have to be declared above this template: they sit in the unnamed namespace, where
// argument-dependent lookup does not find them later.
template <class Reader>
void check_cases(std::span<const RecordCase> cases, Reader reader) {
  for (const RecordCase& c : cases) {
    auto doc = parse_ok(c.json);
    EXPECT_EQ(show(reader(doc.root())), c.expect) << c.json;
  }
}

TEST(JsonRecord, SetArgs) {
  // As an object, either member may be missing, unknown names are skipped and names are
  // case-sensitive. As an array, position decides and both elements are needed: "[false]" fails
  // where {"closeToTray":false} passes, and null fills a place without setting it.
  const RecordCase cases[] = {
      {"{}", "-,-"},
      {R"({"closeToTray":null})", "-,-"},
      {R"({"closeToTray":false,"other":{"x":[1]}})", "false,-"},
      {R"({"autostart":true,"closeToTray":true})", "true,true"},
      {R"({"closeToTray":true,"closeToTray":false})", "error: duplicate field `closeToTray`"},
      {R"({"closeToTray":1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"CloseToTray":false})", "-,-"},
      {"[false,null]", "false,-"},
      {"[null,true]", "-,true"},
      {"[false]", "error: invalid length 1, expected struct SetArgs with 2 elements"},
      {"[]", "error: invalid length 0, expected struct SetArgs with 2 elements"},
      {"[true,true,true]", "error: invalid length 3, expected fewer elements in array"},
      {"\"yes\"", "error: invalid type: string \"yes\", expected struct SetArgs"},
      {"null", "error: invalid type: null, expected struct SetArgs"},
  };
  check_cases(cases, read_set_args);
}

TEST(JsonRecord, StartArgs) {
  // Numbers have to fit 32 unsigned bits, so 4294967295 passes and 4294967296 does not. 30.0 and
  // 3e1 are refused although whole, because their kind is Float. Only audio may be left out, in
  // the array form too: four elements pass and three fail, yet the message speaks of 5. An audio
  // of null is an error, unlike null in SetArgs.
  const RecordCase cases[] = {
      {R"({"id":"screen:1","tierH":720,"fps":30,"bitrate":4000000})", "screen:1,720,30,4000000,false"},
      {R"({"bitrate":1,"fps":2,"tierH":3,"id":"window:-5","audio":true,"x":null})", "window:-5,3,2,1,true"},
      {R"({"id":"a","tierH":4294967295,"fps":0,"bitrate":0})", "a,4294967295,0,0,false"},
      {R"({"id":"a","tierH":4294967296,"fps":0,"bitrate":0})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"a","tierH":-1,"fps":0,"bitrate":0})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","tierH":720,"fps":30.0,"bitrate":0})", "error: invalid type: floating point `30`, expected u32"},
      {R"({"id":"a","tierH":720,"fps":30.5,"bitrate":0})", "error: invalid type: floating point `30.5`, expected u32"},
      {R"({"id":"a","tierH":720,"fps":3e1,"bitrate":0})", "error: invalid type: floating point `30`, expected u32"},
      {R"({"id":"a","tierH":720,"fps":30,"bitrate":0,"audio":null})", "error: invalid type: null, expected a boolean"},
      {R"({"id":null,"tierH":720,"fps":30,"bitrate":0})", "error: invalid type: null, expected a string"},
      {R"({"tierH":720})", "error: missing field `id`"},
      {R"({"id":"a","bitrate":1})", "error: missing field `tierH`"},
      {R"({"id":"a","tierH":1,"fps":1})", "error: missing field `bitrate`"},
      {R"({"id":"a","id":"b","tierH":1,"fps":1,"bitrate":1})", "error: duplicate field `id`"},
      {R"(["screen:1",720,30,1000])", "screen:1,720,30,1000,false"},
      {R"(["screen:1",720,30,1000,true])", "screen:1,720,30,1000,true"},
      {R"(["screen:1",720,30])", "error: invalid length 3, expected struct StartArgs with 5 elements"},
      {R"(["screen:1",720,30,1000,1])", "error: invalid type: integer `1`, expected a boolean"},
      {R"(["screen:1",720,30,1000,true,0])", "error: invalid length 6, expected fewer elements in array"},
      {"7", "error: invalid type: integer `7`, expected struct StartArgs"},
  };
  check_cases(cases, capture::read_start_args);
}

TEST(JsonRecord, Item) {
  // All six fields are required in both forms. With several missing, the first in record order is
  // named: {"title":"T"} reports tag, not body or ttl.
  const RecordCase cases[] = {
      {R"({"tag":"t","title":"T","body":"B","avatar":"","color":"#fff","ttl":0})", "t,T,B,,#fff,0"},
      {R"(["t","T","B","a","c",4294967295])", "t,T,B,a,c,4294967295"},
      {R"({"tag":"t","title":"T","body":"B","avatar":"","color":""})", "error: missing field `ttl`"},
      {R"({"title":"T"})", "error: missing field `tag`"},
      {R"({"tag":"t","tag":"u","title":"T","body":"B","avatar":"","color":"","ttl":1})", "error: duplicate field `tag`"},
      {R"({"tag":"t","title":"T","body":"B","avatar":"","color":"","ttl":1.5})", "error: invalid type: floating point `1.5`, expected u32"},
      {R"({"tag":"t","title":"T","body":"B","avatar":"","color":"","ttl":-3})", "error: invalid value: integer `-3`, expected u32"},
      {R"({"tag":1,"title":"T","body":"B","avatar":"","color":"","ttl":1})", "error: invalid type: integer `1`, expected a string"},
      {R"(["t","T","B","a","c"])", "error: invalid length 5, expected struct Item with 6 elements"},
      {R"(["t","T","B","a","c",1,2])", "error: invalid length 7, expected fewer elements in array"},
      {"true", "error: invalid type: boolean `true`, expected struct Item"},
  };
  check_cases(cases, toast::read_item);
}

TEST(JsonRecord, ItemListKeepsKeyOrder) {
  // The output is compared as text, so a changed key order fails even though the JSON would mean
  // the same. The quote in the first title checks that strings are escaped here too.
  const toast::Item items[] = {{"a", "T\"", "B", "", "red", 3}, {"b", "", "", "x", "", 0}};
  EXPECT_EQ(toast::items_json(items),
            R"([{"tag":"a","title":"T\"","body":"B","avatar":"","color":"red","ttl":3},)"
            R"({"tag":"b","title":"","body":"","avatar":"x","color":"","ttl":0}])");
}

TEST(CommandArgs, ErrorsNameTheKeyAndTheCommand) {
  // The duplicate sits one level down, inside "args". The error thus comes from read_set_args, and
  // read_arg puts the key and the command in front of it.
  auto doc = parse_ok(R"({"args":{"closeToTray":true,"closeToTray":true},"on":1})");
  auto set = shell::read_arg(doc.root(), "args", "desktop_set", read_set_args);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(),
            "invalid args `args` for command `desktop_set`: duplicate field `closeToTray`");
  auto on = shell::read_arg(doc.root(), "on", "set_in_call", json::read_bool);
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error(),
            "invalid args `on` for command `set_in_call`: invalid type: integer `1`, expected a "
            "boolean");
  // Here the reader has nothing to read: the absence of the key is itself the error, in the same
  // frame as the others.
  auto missing = shell::read_arg(doc.root(), "code", "set_ptt", json::read_string);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "invalid args `code` for command `set_ptt`: missing required key `code`");
}

}  // namespace
}  // namespace kestrin
