/*
 * Pins down the JSON text of saved downloads, history, settings, proxy, interface speeds and
 * download requests, and the rules by which such text is accepted or refused. The two sample
 * records and their texts feed a table of goldens, which checks writing and then reading and
 * writing again. A second table passes hand-made texts through reader functions that reduce a
 * result to a refusal message, empty when accepted. The remaining tests look at what those tables
 * cannot show: the values given to absent fields, the line and column of a refusal, and decoding
 * from an already parsed value. Sample records, helper texts and expected strings depend on each
 * other, so a change to a field usually touches several of them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "persistence/history_entry.h"
#include "persistence/persisted_download.h"
#include "persistence/record_fields.h"

namespace quilvo {
namespace {

// Sets each field that appears in kFullRecordText, so the two must be changed together. The values
// are chosen for the writer's hard cases: quotes, backslashes and control characters in the
// address, two-byte UTF-8 in the names, and blanks around a hash that have to survive.
PersistedDownload full_record() {
  PersistedDownload r;
  r.id = "0b7c1a52-6f0e-4d8e-9a51-2f3c4d5e6f70";
  r.url = "https://example.test/dir/a\"b\\c\td\b\f\n\r";
  r.filename = "a\xc3\xb1o\x1f.zip";
  r.dest_path = "/home/u/Downloads/a\xc3\xb1o\x7f.zip";
  r.segments = 8;
  r.max_connections = 4;
  r.max_speed_kbps = 500;
  r.interface = "eth0";
  r.bound_iface = "eth0";
  r.interfaces = {"eth0", "wlan0"};
  // This is 2^64 - 1, the largest value an unsigned 64-bit field holds. It would lose digits if it
  // passed through a double or a signed integer on the way.
  r.total = 18446744073709551615u;
  r.created_at = 1700000000;
  r.state = "completed";
  r.completed_at = 1700000100;
  r.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  r.expected_sha256 = " E3B0 ";
  r.hash_valid = true;
  r.src_ips = {"127.0.0.1", "::1"};
  r.seg_progress = {0, 1048576};
  r.iface_avg_speeds = {{"eth0", 5}, {"wlan0", 0}};
  r.range_fallback = true;
  r.etag = "\"abc\"";
  r.last_modified = "Tue, 14 Nov 2023 22:13:20 GMT";
  return r;
}

// Sets only what a saved record must have and leaves the rest at the struct's defaults; created_at
// is required in the text too, but its default of 0 serves. The defaults test compares this with
// what saved() decodes to, so the id, paths, segments and state here must match the ones written
// there.
PersistedDownload bare_record() {
  PersistedDownload r;
  r.id = "i";
  r.url = "u";
  r.filename = "f";
  r.dest_path = "/d/f";
  r.segments = 1;
  r.state = "paused";
  return r;
}

// Compared byte for byte, so key order, the two-space indent and the missing final newline all
// count. The raw string is interrupted for the 0x7f byte because escapes are not processed inside
// a raw literal; adjacent literals are joined into one text.
const char* const kFullRecordText = R"json({
  "id": "0b7c1a52-6f0e-4d8e-9a51-2f3c4d5e6f70",
  "url": "https://example.test/dir/a\"b\\c\td\b\f\n\r",
  "filename": "año\u001f.zip",
  "dest_path": "/home/u/Downloads/año)json"
                                    "\x7f"
                                    R"json(.zip",
  "segments": 8,
  "max_connections": 4,
  "max_speed_kbps": 500,
  "interface": "eth0",
  "bound_iface": "eth0",
  "interfaces": [
    "eth0",
    "wlan0"
  ],
  "total": 18446744073709551615,
  "created_at": 1700000000,
  "state": "completed",
  "completed_at": 1700000100,
  "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
  "expected_sha256": " E3B0 ",
  "hash_valid": true,
  "src_ips": [
    "127.0.0.1",
    "::1"
  ],
  "seg_progress": [
    0,
    1048576
  ],
  "iface_avg_speeds": [
    {
      "name": "eth0",
      "speed_bps": 5
    },
    {
      "name": "wlan0",
      "speed_bps": 0
    }
  ],
  "range_fallback": true,
  "etag": "\"abc\"",
  "last_modified": "Tue, 14 Nov 2023 22:13:20 GMT"
})json";

// Shows that nothing is left out when it is unset: an empty optional is written as null, an empty
// list as [] and an unset flag as false. The reader is looser than this, since it also accepts a
// record in which these keys are absent.
const char* const kBareRecordText = R"json({
  "id": "i",
  "url": "u",
  "filename": "f",
  "dest_path": "/d/f",
  "segments": 1,
  "max_connections": null,
  "max_speed_kbps": null,
  "interface": null,
  "bound_iface": null,
  "interfaces": [],
  "total": null,
  "created_at": 0,
  "state": "paused",
  "completed_at": null,
  "sha256": null,
  "expected_sha256": null,
  "hash_valid": null,
  "src_ips": [],
  "seg_progress": [],
  "iface_avg_speeds": [],
  "range_fallback": false,
  "etag": null,
  "last_modified": null
})json";

// Every record kind the program writes: the writer's text byte for byte, and that the reader takes the
// text back to a record the writer turns into the same bytes.
struct Golden {
  std::string name;
  // The two functions hide the record's type, so one array can hold goldens of different types.
  std::function<std::optional<std::string>()> write;
  // Starts from the text handed to it and not from the original value, so it also works for a
  // value whose writing changes it, such as a name with an invalid byte.
  std::function<std::optional<std::string>(std::string_view)> read_and_write_again;
  std::string text;
};

// Builds a Golden for a value of type T. The value and layout are captured by copy, so callers can
// pass temporaries, and the same layout is used for the first writing and for the one after
// reading.
template <typename T>
Golden golden(std::string name, T value, JsonLayout layout, std::string text) {
  return {std::move(name), [value, layout] { return encode_json(value, layout); },
          [layout](std::string_view t) -> std::optional<std::string> {
            auto back = decode_json<T>(t);
            // A refusal is returned as ordinary text. It cannot equal the golden, so the
            // comparison fails and prints the reader's reason.
            if (!back.ok()) return "refused: " + back.error.message;
            return encode_json(*back.value, layout);
          },
          std::move(text)};
}

TEST(JsonCodec, GoldenTextsOfEveryRecordKind) {
  HistoryEntry archived;
  archived.id = "a";
  archived.url = "u";
  archived.filename = "f";
  archived.dest_path = "/d/f";
  archived.segments = 8;
  archived.created_at = 5;
  archived.state = "archived";  // a name outside the states is kept as written
  // Converting the full record shows which fields a history entry carries over: the expected text
  // has no bound_iface, seg_progress, iface_avg_speeds, etag or last_modified. State and error are
  // then set by hand to cover a failed entry with a message.
  HistoryEntry failed = history_entry_from_persisted(full_record());
  failed.state = "failed";
  failed.error = "el hash no coincide";

  // Left untouched on purpose: the expected settings text below therefore also fixes the default
  // values, 4 connections, speed 0, no interface, no resuming on start and 3 automatic resumes.
  AppSettings settings;
  // The blanks around the host must come out as they went in, and the missing password must be
  // written as null.
  ProxyConfig proxy{true, "socks5", " h ", 1080, "u", std::nullopt};

  const Golden cases[] = {
      golden("saved record, every field", full_record(), JsonLayout::Pretty, kFullRecordText),
      golden("saved record, nothing optional", bare_record(), JsonLayout::Pretty, kBareRecordText),
      golden("empty history", std::vector<HistoryEntry>{}, JsonLayout::Compact, "[]"),
      golden("history", std::vector<HistoryEntry>{archived, failed}, JsonLayout::Compact,
             R"([{"id":"a","url":"u","filename":"f","dest_path":"/d/f","segments":8,"max_connections":null,)"
             R"("max_speed_kbps":null,"interface":null,"interfaces":[],"total":null,"created_at":5,)"
             R"("completed_at":null,"sha256":null,"expected_sha256":null,"hash_valid":null,"state":"archived",)"
             R"("error":null,"src_ips":[],"range_fallback":false},)"
             R"({"id":"0b7c1a52-6f0e-4d8e-9a51-2f3c4d5e6f70","url":"https://example.test/dir/a\"b\\c\td\b\f\n\r",)"
             R"("filename":"año\u001f.zip","dest_path":"/home/u/Downloads/año)"
             "\x7f"
             R"(.zip","segments":8,"max_connections":4,"max_speed_kbps":500,"interface":"eth0",)"
             R"("interfaces":["eth0","wlan0"],"total":18446744073709551615,"created_at":1700000000,)"
             R"("completed_at":1700000100,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
             R"("expected_sha256":" E3B0 ","hash_valid":true,"state":"failed","error":"el hash no coincide",)"
             R"("src_ips":["127.0.0.1","::1"],"range_fallback":true}])"),
      golden("settings file", settings, JsonLayout::Pretty,
             "{\n  \"max_connections\": 4,\n  \"max_speed_kbps\": 0,\n  \"interface\": null,\n"
             "  \"resume_on_start\": false,\n  \"max_auto_resume\": 3\n}"),
      golden("proxy", proxy, JsonLayout::Compact,
             R"({"enabled":true,"scheme":"socks5","host":" h ","port":1080,"username":"u","password":null})"),
      // Text that is not UTF-8 is written with U+FFFD in its place instead of failing the write.
      golden("speed with a name that is not text", IfaceSpeed{"bad\xff", 7}, JsonLayout::Compact,
             "{\"name\":\"bad\xEF\xBF\xBD\",\"speed_bps\":7}"),
  };
  // The writer is checked against the literal text before the round trip, so a mistake that
  // reading and writing share cannot cancel itself out unnoticed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), c.text);
    EXPECT_EQ(c.read_and_write_again(c.text), c.text);
  }
  // Equal bytes do not show that each value landed in its proper field, so the decoded records are
  // compared as well. This also goes through persisted_download_from_text, whereas the goldens
  // call decode_json directly.
  EXPECT_EQ(persisted_download_from_text(kFullRecordText).value, full_record());
  EXPECT_EQ(persisted_download_from_text(kBareRecordText).value, bare_record());
}

// A reader's verdict on one text: "" when accepted, else the refusal's message.
using Verdict = std::function<std::string(std::string_view)>;
// Makes a Verdict for types read straight through decode_json. An empty string stands for
// acceptance, which relies on refusals carrying a message that is not empty.
template <typename T>
Verdict reader_of() {
  return [](std::string_view text) {
    auto d = decode_json<T>(text);
    return d.ok() ? std::string() : d.error.message;
  };
}
// Uses the function for whole saved records instead of decode_json, so the cases cover whatever
// that entry point checks, such as the limit of 1024 segments.
const Verdict kSaved = [](std::string_view text) {
  auto d = persisted_download_from_text(text);
  return d.ok() ? std::string() : d.error.message;
};
const Verdict kHistory = [](std::string_view text) {
  auto d = history_from_text(text);
  return d.ok() ? std::string() : d.error.message;
};

// The seven required keys of a saved record, then whatever a case adds.
std::string saved(std::string_view extra = "", std::string_view segments = "1") {
  // Both arguments are pasted in as raw JSON. That lets a case put 1.0, -0 or a quoted "1" where
  // the count belongs, and it means extra must bring its own leading comma: passing ,"etag":5 ends
  // the text with "state":"paused","etag":5}. Passing a lone comma gives the trailing-comma case.
  return R"({"id":"i","url":"u","filename":"f","dest_path":"/d/f","segments":)" + std::string(segments) +
         R"(,"created_at":0,"state":"paused")" + std::string(extra) + "}";
}
// Gives depth arrays inside one another, so nested(2) is [[]]. Placed in a saved record, the
// object around it adds one level: nested(127) reaches the permitted 128 and nested(128) goes one
// past it.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// A history entry in array form, ending at the state, which is its 16th field. The fifth position
// holds the text "1" instead of a number, and that is what the case using it expects to be
// refused.
const char* const kEntry16 = R"(["i","u","f","/d","1",null,null,null,[],null,0,null,null,null,null,"paused"])";

// Each case fixes one rule of the reader by a text and the message it should give. The array forms
// follow the written key order: state is the 13th of a saved record's 23 fields, so 13 values are
// enough, 12 are too few and 24 too many.
TEST(JsonCodec, ReadingRules) {
  struct Case {
    const char* name;
    // Refers to a reader without copying it. kSaved and kHistory last as long as the program, and
    // the three local readers are declared before the table so that they outlive it.
    const Verdict& read;
    // A std::string and not a C string, because some cases contain a NUL byte that has to reach
    // the reader. Those built from a literal give the length explicitly, such as 12 for "[8,500]
    // \0[1]"; without it the text would stop at the NUL.
    std::string text;
    std::string refusal;  // "" = accepted
  };
  const Verdict settings = reader_of<AppSettings>();
  const Verdict proxy = reader_of<ProxyConfig>();
  const Verdict meta = reader_of<NewDownloadMeta>();
  // Numbers are told apart by how they are written as well as by value: 1.0 and 1e3 are refused as
  // floating point although they are whole. 18446744073709551616 is one more than 64 bits hold, so
  // it is treated as floating point too and reported in rounded form.
  const Case cases[] = {
      {"only the required keys", kSaved, saved(), ""},
      {"white space around the value", kSaved, " \t\r\n" + saved() + "\n \t\r", ""},
      {"missing required key", kSaved,
       R"({"id":"i","url":"u","filename":"f","dest_path":"/d","segments":1,"state":"s"})",
       "missing field `created_at`"},
      {"first missing key in field order", kSaved,
       R"({"url":"u","filename":"f","dest_path":"/d","segments":1,"state":"s"})", "missing field `id`"},
      {"keys are case-sensitive", kSaved,
       R"({"ID":"i","url":"u","filename":"f","dest_path":"/d","segments":1,"created_at":0,"state":"s"})",
       "missing field `id`"},
      {"a key is compared after its escapes", kSaved,
       R"({"\u0069d":"i","url":"u","filename":"f","dest_path":"/d","segments":1,"created_at":0,"state":"s"})", ""},
      {"key given twice", kSaved, saved(R"(,"state":"completed")"), "duplicate field `state`"},
      {"unknown keys, repeated, any value", kSaved, saved(R"(,"x":{"a":[1,{"b":null}]},"x":[true,-2.5e3])"), ""},
      {"fraction where a count is asked", kSaved, saved("", "1.0"), "invalid type: floating point `1.0`, expected u64"},
      {"exponent where a count is asked", kSaved, saved("", "1e3"),
       "invalid type: floating point `1000.0`, expected u64"},
      {"sign", kSaved, saved("", "-1"), "invalid value: integer `-1`, expected u64"},
      {"minus zero", kSaved, saved("", "-0"), "invalid value: integer `-0`, expected u64"},
      {"beyond 64 bits", kSaved, saved(R"(,"total":18446744073709551616)"),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"tiny exponent", kSaved, saved("", "25e-8"), "invalid type: floating point `0.00000025`, expected u64"},
      {"largest 64-bit value", kSaved, saved(R"(,"total":18446744073709551615)"), ""},
      {"1024 segments", kSaved, saved("", "1024"), ""},
      {"more than 1024 segments", kSaved, saved("", "1025"),
       "invalid value: integer `1025`, expected at most 1024 segments"},
      {"string for a number", kSaved, saved("", "\"1\""), "invalid type: string \"1\", expected u64"},
      {"number for a string", kSaved, saved(R"(,"etag":5)"), "invalid type: integer `5`, expected a string"},
      {"null for a list", kSaved, saved(R"(,"src_ips":null)"), "invalid type: null, expected a sequence"},
      {"null for a flag", kSaved, saved(R"(,"range_fallback":null)"), "invalid type: null, expected a boolean"},
      {"null for an optional", kSaved, saved(R"(,"hash_valid":null,"total":null)"), ""},
      {"map for a list", kSaved, saved(R"(,"seg_progress":{})"), "invalid type: map, expected a sequence"},
      {"speed without its rate", kSaved, saved(R"(,"iface_avg_speeds":[{"name":"e"}])"), "missing field `speed_bps`"},
      {"speed with a fraction", kSaved, saved(R"(,"iface_avg_speeds":[{"name":"e","speed_bps":12.5}])"),
       "invalid type: floating point `12.5`, expected u64"},
      {"speed as a pair", kSaved, saved(R"(,"iface_avg_speeds":[["e",5],{"speed_bps":6,"x":0,"name":"f"}])"), ""},
      {"speed as a short pair", kSaved, saved(R"(,"iface_avg_speeds":[["e"]])"),
       "invalid length 1, expected struct IfaceSpeed with 2 elements"},
      {"speed as a string", kSaved, saved(R"(,"iface_avg_speeds":["e"])"),
       "invalid type: string \"e\", expected struct IfaceSpeed"},
      {"array form through the state", kSaved, R"(["i","u","f","/d",1,null,null,null,null,[],null,0,"paused"])", ""},
      {"array form without the state", kSaved, R"(["i","u","f","/d",1,null,null,null,null,[],null,0])",
       "invalid length 12, expected struct PersistedDownload with 23 elements"},
      {"array form too long", kSaved,
       R"(["i","u","f","/d",1,null,null,null,null,[],null,0,"s",null,null,null,null,[],[],[],false,null,null,0])",
       "invalid length 24, expected fewer elements in array"},
      {"a scalar is no record", kSaved, "null", "invalid type: null, expected struct PersistedDownload"},
      {"empty text", kSaved, "", "syntax error"},
      {"text after the value", kSaved, saved() + " x", "trailing characters"},
      {"a second record", kSaved, saved() + saved(), "trailing characters"},
      {"a comma after the value", kSaved, saved() + ",", "trailing characters"},
      // nlohmann's lexer would end the text at a NUL byte: the whole bytes are the text.
      {"a NUL and more after the value", kSaved, saved() + std::string(1, '\0') + "junk", "trailing characters"},
      {"a NUL inside the value", kSaved, saved().insert(1, 1, '\0'), "syntax error"},
      {"byte-order mark", kSaved, "\xEF\xBB\xBF" + saved(), "expected value"},
      {"trailing comma in an object", kSaved, saved(","), "syntax error"},
      {"trailing comma in a list", kSaved, saved(R"(,"src_ips":["a",])"), "syntax error"},
      {"truncated", kSaved, saved().substr(0, 40), "syntax error"},
      {"not UTF-8 inside a string", kSaved, saved(",\"etag\":\"\xff\""), "syntax error"},
      {"unpaired surrogate", kSaved, saved(R"(,"etag":"\ud800")"), "syntax error"},
      {"nesting of 128", kSaved, saved(",\"x\":" + nested(127)), ""},
      {"nesting deeper than 128", kSaved, saved(",\"x\":" + nested(128)), "recursion limit exceeded"},

      {"history: empty with white space", kHistory, "[] \n  ", ""},
      {"history: letter after", kHistory, "[]a", "trailing characters"},
      {"history: two arrays", kHistory, "[][]", "trailing characters"},
      {"history: a NUL after", kHistory, std::string("[]\0", 3), "trailing characters"},
      {"history: an object", kHistory, "{}", "invalid type: map, expected a sequence"},
      {"history: count given as text", kHistory, std::string("[") + kEntry16 + "]", "invalid type: string \"1\""},
      {"history: entry of 16 positions", kHistory,
       R"([["i","u","f","/d",1,null,null,null,[],null,0,null,null,null,null,"paused"]])", ""},
      {"history: entry of 15 positions", kHistory,
       R"([["i","u","f","/d",1,null,null,null,[],null,0,null,null,null,null]])",
       "invalid length 15, expected struct HistoryEntry with 19 elements"},
      {"history: one entry without state", kHistory,
       R"([{"id":"i","url":"u","filename":"f","dest_path":"/d","segments":1,"created_at":0,"state":"s"},)"
       R"({"id":"i","url":"u","filename":"f","dest_path":"/d","segments":1,"created_at":0}])",
       "missing field `state`"},
      {"history: state null", kHistory,
       R"([{"id":"i","url":"u","filename":"f","dest_path":"/d","segments":1,"created_at":0,"state":null}])",
       "invalid type: null, expected a string"},

      {"settings: two values by position", settings, "[8,500]", ""},
      {"settings: one value by position", settings, "[8]",
       "invalid length 1, expected struct AppSettings with 5 elements"},
      {"settings: key twice", settings, R"({"max_connections":1,"max_speed_kbps":0,"max_connections":2})",
       "duplicate field `max_connections`"},
      {"settings: without the speed", settings, R"({"max_connections":1})", "missing field `max_speed_kbps`"},
      {"settings: a NUL and more after", settings, std::string("[8,500] \0[1]", 12), "trailing characters"},
      {"proxy: port beyond 16 bits", proxy, R"({"enabled":true,"scheme":"http","host":"h","port":65536})",
       "invalid value: integer `65536`, expected u16"},
      {"proxy: negative port", proxy, R"([true,"http","h",-1])", "invalid value: integer `-1`, expected u16"},
      {"proxy: fractional port", proxy, R"([true,"http","h",1.5])", "invalid type: floating point `1.5`, expected u16"},
      {"request: only the address", meta, R"(["x"])", ""},
      {"request: empty array", meta, "[]", "invalid length 0, expected struct NewDownloadMeta with 9 elements"},
      {"request: ten values", meta, R"(["x",null,8,null,null,null,null,[],null,7])",
       "invalid length 10, expected fewer elements in array"},
      {"request: segments null", meta, R"({"url":"x","segments":null})", "invalid type: null, expected usize"},
      {"request: segments 8.0", meta, R"({"url":"x","segments":8.0})",
       "invalid type: floating point `8.0`, expected usize"},
      {"request: connections -1", meta, R"({"url":"x","connections":-1})",
       "invalid value: integer `-1`, expected usize"},
      {"request: limit 1.5", meta, R"({"url":"x","max_speed_kbps":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"request: interfaces null", meta, R"({"url":"x","interfaces":null})", "invalid type: null, expected a sequence"},
      {"request: interface name a number", meta, R"({"url":"x","interfaces":["a",5]})",
       "invalid type: integer `5`, expected a string"},
      {"request: a string", meta, R"("x")", "invalid type: string \"x\", expected struct NewDownloadMeta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = c.read(c.text);
    // Acceptance needs its own branch: searching for an empty string succeeds at position 0 of any
    // text, so a wrongly refused case would pass. Expected refusals are searched for as a
    // fragment, which lets a case give only the start of a message.
    if (c.refusal.empty()) EXPECT_EQ(got, "");
    else EXPECT_NE(got.find(c.refusal), std::string::npos) << got;
  }
}

// The rules table shows only that short texts are accepted; here the values filled in for what
// they omit are checked.
TEST(JsonCodec, DefaultsOfAbsentKeysAndPositions) {
  auto r = persisted_download_from_text(saved());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, bare_record());

  // In the array form the position decides the field: the first element is the name and the second
  // the rate.
  auto pair = persisted_download_from_text(saved(R"(,"iface_avg_speeds":[["e",5]])"));
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair.value->iface_avg_speeds, (std::vector<IfaceSpeed>{{"e", 5}}));

  // The two positions given are max_connections and max_speed_kbps. The other three fields fall
  // back to the same defaults as an untouched AppSettings, whose written form the golden test
  // fixes.
  auto s = decode_json<AppSettings>("[8,500]");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value->max_connections, 8u);
  EXPECT_EQ(s.value->max_speed_kbps, 500u);
  EXPECT_FALSE(s.value->interface);
  EXPECT_FALSE(s.value->resume_on_start);
  EXPECT_EQ(s.value->max_auto_resume, 3u);

  auto m = decode_json<NewDownloadMeta>(R"({"url":"x"})");
  ASSERT_TRUE(m.ok());
  // An absent key takes the default of 8, while an explicit null for the same key is refused in
  // the rules table.
  EXPECT_EQ(m.value->segments, 8u);
}

TEST(JsonCodec, RefusalSaysWhere) {
  // Required keys such as url are missing as well, but the reported position belongs to the
  // negative number, which is met before the end of the object shows what is absent.
  auto r = persisted_download_from_text("{\n  \"id\": \"i\",\n  \"segments\": -4\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.line, 3u);
  // Columns count from 1: two blanks, the ten characters of "segments" with its quotes, the colon
  // and a blank fill columns 1 to 14, the minus sign is at 15 and the 4 at 16.
  EXPECT_EQ(r.error.column, 16u);  // the number's last digit
  // Text after the value is placed at its first byte, a NUL byte as any other.
  for (const char after : {'x', '\0'}) {
    auto h = history_from_text(std::string("[\n] ") + after + "[]");
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error.message, "trailing characters");
    EXPECT_EQ(h.error.line, 2u);
    // Printed as a number because a NUL would not be visible in the failure message.
    EXPECT_EQ(h.error.column, 3u) << static_cast<int>(after);
  }
}

// Arguments reach the commands already parsed, members sorted by key: the same rules apply to them, and
// the first failing member in that order is the one reported.
TEST(JsonCodec, ReadsAParsedValue) {
  // Both url and segments have the wrong type. The parsed object is walked as interfaces,
  // segments, url, so the list passes and segments is reported, although url comes first in the
  // text.
  const auto args = nlohmann::json::parse(R"({"url":5,"segments":"many","interfaces":["a"]})");
  auto m = decode_json_value<NewDownloadMeta>(args);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error.message, "invalid type: string \"many\", expected usize");

  // nlohmann stores an int given in code as a signed integer, while its parser stores non-negative
  // numbers as unsigned. The reader therefore has to judge the value and not the stored kind. In
  // sorted order connections comes first, so its -1 is what gets reported.
  nlohmann::json built = {{"url", "x"}, {"segments", 3}, {"connections", -1}};
  auto c = decode_json_value<NewDownloadMeta>(built);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error.message, "invalid value: integer `-1`, expected usize");

  built["connections"] = 2;  // a non-negative integer built in code counts as unsigned
  // Decodes the same object again with only connections changed, so the earlier refusal is shown
  // to come from that value alone; segments, also a signed 3, is accepted.
  auto ok = decode_json_value<NewDownloadMeta>(built);
  ASSERT_TRUE(ok.ok()) << ok.error.message;
  EXPECT_EQ(ok.value->connections, 2u);
  EXPECT_EQ(ok.value->segments, 3u);
}

}  // namespace
}  // namespace quilvo
