/*
 * Pins down the JSON text that Marshal writes, the values that Unmarshal stores and the exact
 * messages it fails with. Rec and Inner list their members in json_fields, and many tests encode
 * or decode a Rec. The last two tests build arrays of 6000 awkward elements with TrickyElements
 * and Join. One cuts such an array with Reader::SplitElements; the other requires Unmarshal to
 * leave the same record and the same error as DecodeInOnePass, whose reader refuses to cut.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/env.h"

namespace kx {
namespace {

// An element of Rec::items. Its n is left out when zero, so {"x", 0} encodes as {"id":"x"}, while
// an empty id is still written.
struct Inner {
  std::string id;
  int n = 0;
  static constexpr auto json_fields() {
    using namespace json;
    return fields(field("id", &Inner::id), field("n", &Inner::n, omitempty));
  }
};

// Covers one member of each kind the tests need. New members belong in json_fields too, and one
// without omitempty changes the expected text of the empty record.
struct Rec {
  std::string name;
  double ratio = 0;
  std::int64_t big = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::vector<std::string> tags;
  std::map<std::string, int> counts;
  std::map<int, std::string> byNum;
  json::Bytes blob;
  json::Raw extra;
  std::uint64_t publicId = 0;
  json::Value any;
  static constexpr auto json_fields() {
    using namespace json;
    // The order here is the order of the keys in the output. The options decide what an empty
    // member becomes: items has none and gives [], tags has nullempty and gives null, and the
    // omitempty ones vanish. With asstring, publicId travels as a quoted number.
    return fields(field("name", &Rec::name), field("ratio", &Rec::ratio), field("big", &Rec::big, omitempty),
                  field("flag", &Rec::flag, omitempty), field("note", &Rec::note, omitempty),
                  field("items", &Rec::items), field("tags", &Rec::tags, nullempty),
                  field("counts", &Rec::counts, omitempty), field("by_num", &Rec::byNum, omitempty),
                  field("blob", &Rec::blob, omitempty), field("extra", &Rec::extra, omitempty),
                  field("public_id", &Rec::publicId, asstring | omitempty), field("any", &Rec::any, omitempty));
  }
};

TEST(Json, EncodeFollowsGo) {
  struct Case {
    const char* what;
    Rec rec;
    const char* want;
  };
  Rec full;
  full.name = "<a&b>";
  full.ratio = 1.0;
  full.big = -5;
  full.flag = true;
  // An optional that holds an empty string is not empty for omitempty: the expected text has
  // "note":"", whereas the unset one in the empty record is left out.
  full.note = "";
  full.items = {{"x", 0}, {"y", 2}};
  full.tags = {"t"};
  full.counts = {{"b", 2}, {"a", 1}};
  // Integer keys are written as strings and sorted as strings, so "10" comes before "9" although
  // the map itself iterates 9 first.
  full.byNum = {{10, "ten"}, {9, "nine"}};
  full.blob = {0xde, 0xad, 0xbe, 0xef};
  // Raw bytes go out exactly as they are; the uneven spacing shows that nothing reformats them.
  full.extra.bytes = "{\"keep\" : [1,  2]}";
  // The largest 64-bit unsigned value, which neither a signed integer nor a double could carry
  // through unchanged.
  full.publicId = 18446744073709551615ull;
  full.any = json::Value::object({{"z", 1.5}, {"a", nullptr}});
  Case cases[] = {
      {"empty record", Rec{}, R"({"name":"","ratio":0,"items":[],"tags":null})"},
      {"full record", full,
       R"({"name":"\u003ca\u0026b\u003e","ratio":1,"big":-5,"flag":true,"note":"","items":[{"id":"x"},{"id":"y","n":2}],)"
       R"("tags":["t"],"counts":{"a":1,"b":2},"by_num":{"10":"ten","9":"nine"},"blob":"3q2+7w==",)"
       R"("extra":{"keep" : [1,  2]},"public_id":"18446744073709551615","any":{"a":null,"z":1.5}})"},
  };
  for (auto& c : cases) EXPECT_EQ(json::Marshal(c.rec), c.want) << c.what;
}

TEST(Json, NumbersAndStrings) {
  struct Case {
    std::string got, want;
  };
  Case cases[] = {
      {json::Marshal(1e21), "1e+21"},
      {json::Marshal(1e20), "100000000000000000000"},
      {json::Marshal(0.0000001), "1e-7"},
      {json::Marshal(0.1), "0.1"},
      {json::Marshal(-2.5), "-2.5"},
      {json::Marshal(std::string("\u2028\x01\t\"\\")), R"("\u2028\u0001\t\"\\")"},
      {json::Marshal(std::string("bad\xff")), R"("bad\ufffd")"},
      {json::MarshalNoEscape(std::string("<&>")), R"("<&>")"},
      {json::Marshal(std::vector<std::string>{}), "[]"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Json, DecodeRoundTripAndCaseInsensitiveKeys) {
  Rec in;
  in.name = "n\u00e9";
  in.ratio = 0.25;
  in.items = {{"a", 1}};
  in.tags = {"x", "y"};
  in.counts = {{"k", 3}};
  in.byNum = {{7, "seven"}};
  in.blob = {1, 2, 3, 250};
  in.extra.bytes = "[1,{\"a\": \"b\"} ]";
  in.publicId = 42;
  std::string text = json::Marshal(in);
  Rec out;
  ASSERT_TRUE(json::Unmarshal(text, out)) << text;
  // Rec has no equality operator, so the two records are compared by their encoded texts. A member
  // lost in decoding would show as a missing or changed key.
  EXPECT_EQ(json::Marshal(out), text);
  EXPECT_EQ(out.extra.bytes, "[1,{\"a\": \"b\"} ]");

  // Keys match regardless of case, also inside the elements of items, and an unknown key is
  // skipped together with its whole nested value.
  Rec folded;
  ASSERT_TRUE(json::Unmarshal(R"({"NAME":"up","Ratio":2,"unknown":{"deep":[1,2]},"ITEMS":[{"ID":"q"}]})", folded));
  EXPECT_EQ(folded.name, "up");
  EXPECT_EQ(folded.ratio, 2);
  ASSERT_EQ(folded.items.size(), 1u);
  EXPECT_EQ(folded.items[0].id, "q");

  // Exact and folded keys are equals: as in Go, the last one in the text wins.
  const std::pair<const char*, const char*> both[] = {
      {R"({"name":"exact","NAME":"folded"})", "folded"},
      {R"({"NAME":"folded","name":"exact"})", "exact"},
  };
  for (const auto& [text, want] : both) {
    Rec r;
    ASSERT_TRUE(json::Unmarshal(text, r)) << text;
    EXPECT_EQ(r.name, want) << text;
  }
}

// The scanner takes sixteen bytes at a time: every kind of special byte is
// tried at every offset around those blocks, in values and in keys.
TEST(Json, StringsDecodeAlikeAtEveryOffset) {
  // Pairs the spelling inside the JSON quotes with the bytes expected after decoding. The two may
  // differ in length: the twelve characters of the surrogate pair decode to four bytes.
  struct Special {
    const char* what;
    std::string raw;   // as written inside the JSON string
    std::string want;  // as decoded
  };
  // The x after the lone surrogate must survive: the bad escape becomes U+FFFD by itself and does
  // not swallow the character behind it.
  const Special specials[] = {
      {"escaped newline", "\\n", "\n"},
      {"escaped quote", "\\\"", "\""},
      {"unicode escape", "\\u00e9", "\xc3\xa9"},
      {"surrogate pair", "\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"lone surrogate", "\\ud800x", "\xef\xbf\xbdx"},
      {"two-byte UTF-8", "\xc3\xa9", "\xc3\xa9"},
      {"invalid byte", "\xff", "\xef\xbf\xbd"},
      {"DEL", "\x7f", "\x7f"},
  };
  for (const auto& sp : specials) {
    // The filler before and after adds up to 40 bytes, so the special one moves through offsets 0
    // to 39 of its string, crossing more than two blocks, while the string keeps its length.
    for (size_t at = 0; at < 40; ++at) {
      const std::string before(at, 'a'), after(40 - at, 'b');
      Rec r;
      // In tags the special byte comes first in its string and the run behind it shrinks from 40
      // bytes to 1, which tries short tails as well as long ones.
      const std::string text = "{\"name\":\"" + before + sp.raw + after + "\",\"tags\":[\"" + sp.raw + after + "\"]}";
      ASSERT_TRUE(json::Unmarshal(text, r)) << sp.what << " at " << at;
      EXPECT_EQ(r.name, before + sp.want + after) << sp.what << " at " << at;
      ASSERT_EQ(r.tags.size(), 1u);
      EXPECT_EQ(r.tags[0], sp.want + after) << sp.what << " at " << at;

      // The same byte inside a key: an escaped or foreign key matches no
      // field and is skipped, unless it decodes to one.
      json::Value v;
      ASSERT_TRUE(json::Unmarshal("{\"" + before + sp.raw + "\":1}", v)) << sp.what << " at " << at;
      // The object has a single member, so begin() is the key just decoded. A dynamic value keeps
      // it, whereas a Rec would skip a name it does not know.
      EXPECT_EQ(v.begin().key(), before + sp.want) << sp.what << " at " << at;
    }
  }
  for (size_t at = 0; at < 40; ++at) {
    Rec r;
    // A raw control character is refused wherever it stands. The filler is plain text, so the scan
    // has to stop at this byte and not at an earlier one.
    const std::string text = "{\"name\":\"" + std::string(at, 'a') + "\x01\"}";
    auto st = json::Unmarshal(text, r);
    ASSERT_FALSE(st) << at;
    EXPECT_EQ(st.error().message(), "invalid character '\\x01' in string literal") << at;
  }
  Rec escapedKey;
  ASSERT_TRUE(json::Unmarshal(R"({"na\u006de":"k"})", escapedKey));
  EXPECT_EQ(escapedKey.name, "k");
}

TEST(Json, KeysInAnyOrderAndRepeated) {
  // Fields are tried in table order first; other orders, repeats, folded
  // and unknown keys must land exactly as a lookup by name would.
  Rec r;
  // Later values replace earlier ones: name ends as second, ratio as 1.5 and n as 3. A null after
  // ["a"] empties tags again. The name nested inside the unknown x must not reach the record.
  ASSERT_TRUE(json::Unmarshal(
      R"({"public_id":"7","tags":["a"],"Name":"first","x":{"name":"nested unknown"},"ratio":0.5,)"
      R"("name":"second","items":[{"n":2,"id":"q","N":3}],"RATIO":1.5,"tags":null})",
      r));
  EXPECT_EQ(r.publicId, 7u);
  EXPECT_EQ(r.name, "second");
  EXPECT_EQ(r.ratio, 1.5);
  EXPECT_TRUE(r.tags.empty());
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].id, "q");
  EXPECT_EQ(r.items[0].n, 3);
}

TEST(Json, NumbersLiteralsAndTypeErrorsKeepGoTexts) {
  struct Case {
    const char* input;
    const char* want;  // empty: decodes
  };
  // The largest int64 decodes and one more is a type error, not a wrapped value. In 01 the number
  // ends after the 0, so the 1 is reported where a comma or brace was due. A literal that breaks
  // off names the letter it expected, but at the end of the text the message is the general one.
  const Case cases[] = {
      {R"({"big":-0})", ""},
      {R"({"big":9223372036854775807})", ""},
      {R"({"big":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field big of type int64"},
      {R"({"big":1e3})", "json: cannot unmarshal number 1e3 into Go struct field big of type int64"},
      {R"({"big":01})", "invalid character '1' after object key:value pair"},
      {R"({"big":-})", "invalid character '}' in numeric literal"},
      {R"({"flag":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"flag":fals)", "unexpected end of JSON input"},
      {R"({"note":nul})", "invalid character '}' in literal null (expecting 'l')"},
      {R"({"flag":x})", "invalid character 'x' looking for beginning of value"},
      // The first type error keeps its own path, whatever follows it.
      {R"({"items":[{"id":"a"},{"n":"x"}],"name":5})",
       "json: cannot unmarshal string into Go struct field items.n of type int"},
      {R"({"name":5,"items":[{"n":"x"}]})", "json: cannot unmarshal number into Go struct field name of type string"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto st = json::Unmarshal(c.input, r);
    if (*c.want == 0) {
      // GoogleTest evaluates the streamed message only if the expectation fails, so error() is not
      // asked of a result that has none.
      EXPECT_TRUE(st) << c.input << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.input;
      EXPECT_EQ(st.error().message(), c.want) << c.input;
    }
  }
}

TEST(Json, LongListsKeepTheirElementsAndNoExcessRoom) {
  // A long list grows ahead of the input; a list followed by much more
  // text must not keep the room the rest of the input suggested.
  for (size_t n : {1u, 15u, 16u, 17u, 40u, 1000u}) {
    std::string text = "{\"items\":[";
    for (size_t i = 0; i < n; ++i) text += (i ? "," : "") + std::string("{\"id\":\"") + std::to_string(i) + "\"}";
    // These 200000 bytes come after the list. Room guessed from the remaining input would be far
    // too much for a list of one element.
    text += "],\"extra\":\"" + std::string(200000, 'z') + "\"}";
    Rec r;
    ASSERT_TRUE(json::Unmarshal(text, r)) << n;
    ASSERT_EQ(r.items.size(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(r.items[i].id, std::to_string(i)) << n;
    // Allows for doubling while growing plus a small start: a capacity of at most 18 for one
    // element and 2016 for 1000.
    EXPECT_LE(r.items.capacity(), 2 * n + 16) << n;
  }
}

TEST(Json, TimesAreRfc3339) {
  struct T {
    std::chrono::system_clock::time_point at;
    static constexpr auto json_fields() { return json::fields(json::field("at", &T::at)); }
  };
  T t;
  ASSERT_TRUE(json::Unmarshal(R"({"at":"2024-03-01T10:20:30.5+02:00"})", t));
  // The offset is taken off on decoding: 10:20:30.5 at +02:00 is 08:20:30.5 UTC, or 1709281230500
  // milliseconds since the epoch.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t.at.time_since_epoch()).count(),
            1709281230500);
  kx::testing::EnvGuard env;
  // The expected text ends in Z, so the zone must not depend on the machine. The C library takes
  // up a changed TZ through tzset, hence that call before encoding.
  env.Set("TZ", "UTC");
  tzset();
  EXPECT_EQ(json::Marshal(t), R"({"at":"2024-03-01T08:20:30.5Z"})");
  EXPECT_FALSE(json::Unmarshal(R"({"at":"yesterday"})", t));
}

TEST(Json, TimesOutOfRangeAreRefusedWithGoTexts) {
  struct T {
    std::chrono::system_clock::time_point at;
    static constexpr auto json_fields() { return json::fields(json::field("at", &T::at)); }
  };
  // The day is checked against its month and year: 2023 is no leap year, so February 29 is
  // refused. The message quotes the whole input and carries no field path.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"at":"2024-13-01T10:20:30Z"})", R"(parsing time "2024-13-01T10:20:30Z": month out of range)"},
      {R"({"at":"2023-02-29T10:20:30Z"})", R"(parsing time "2023-02-29T10:20:30Z": day out of range)"},
      {R"({"at":"2024-03-01T10:20:30+24:00"})",
       R"(parsing time "2024-03-01T10:20:30+24:00": timezone hour out of range)"},
  };
  for (const auto& [input, want] : cases) {
    T t;
    auto st = json::Unmarshal(input, t);
    ASSERT_FALSE(st) << input;
    EXPECT_EQ(st.error().message(), want) << input;
  }
}

TEST(Json, DecodeErrors) {
  struct Case {
    const char* input;
    const char* want;
  };
  // Two families of messages. Those starting with "json: cannot unmarshal" concern well-formed
  // text whose value does not fit the member, and they name its path, such as items.n. The others
  // concern broken syntax and name the character or the end of input.
  Case cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into Go struct field name of type string"},
      {R"({"ratio":"x"})", "json: cannot unmarshal string into Go struct field ratio of type float64"},
      {R"({"big":1.5})", "json: cannot unmarshal number 1.5 into Go struct field big of type int64"},
      {R"({"items":{}})", "json: cannot unmarshal object into Go struct field items of type slice"},
      {R"({"items":[{"n":"1"}]})", "json: cannot unmarshal string into Go struct field items.n of type int"},
      {R"({"name":"a",})", "invalid character '}' looking for beginning of object key string"},
      {R"({"name" "a"})", "invalid character '\"' after object key"},
      {R"({"name":"a"} x)", "invalid character 'x' after top-level value"},
      {R"({"name":)", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {"[1 2]", "invalid character '2' after array element"},
  };
  for (auto& c : cases) {
    Rec r;
    auto st = json::Unmarshal(c.input, r);
    ASSERT_FALSE(st) << c.input;
    EXPECT_EQ(st.error().message(), c.want) << c.input;
  }
  // A type error does not stop the rest of the record from decoding.
  Rec r;
  // The call reports failure and still fills ratio, so a caller must not take a failed decode to
  // mean an untouched record.
  EXPECT_FALSE(json::Unmarshal(R"({"name":1,"ratio":3})", r));
  EXPECT_EQ(r.ratio, 3);
}

TEST(Json, IndentMatchesGo) {
  Inner in{"a", 1};
  EXPECT_EQ(json::MarshalIndent(in, "", "  "), "{\n  \"id\": \"a\",\n  \"n\": 1\n}");
  // Empty arrays and objects stay on one line as [] and {}, and the comma inside "x,y" starts no
  // new line because it belongs to a string.
  EXPECT_EQ(json::Indent(R"({"a":[],"b":{},"c":[1,{"d":"x,y"}]})", "", "  "),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"x,y\"\n    }\n  ]\n}");
}

TEST(Json, DynamicValues) {
  json::Value v;
  ASSERT_TRUE(json::Unmarshal(R"({"b":[1,-2,3.5,"s",true,null],"a":18446744073709551615})", v));
  // This number does not fit a signed 64-bit integer and a double would round it, so the value has
  // to keep it as unsigned.
  EXPECT_EQ(v["a"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(json::Marshal(v), R"({"a":18446744073709551615,"b":[1,-2,3.5,"s",true,null]})");
  EXPECT_TRUE(json::Valid("[]"));
  EXPECT_FALSE(json::Valid("[1,]"));
}

}  // namespace
}  // namespace kx

namespace kx {
namespace {

// The decode of one reader that never shares an array out.
Status DecodeInOnePass(std::string_view text, Rec& r) {
  json::Reader reader = json::Reader::ElementReader(text);
  KX_CHECK(json::Decode(reader, r));
  KX_CHECK(reader.Finish());
  // Looked at last, so that a syntax error further on takes precedence over a type error met
  // earlier, as the table of the last test expects.
  if (auto err = reader.firstTypeError()) return Fail(std::move(*err));
  return Ok();
}

// Elements whose strings hold brackets, commas, quotes and backslashes,
// the escapes falling on every offset of a 64-byte block.
std::vector<std::string> TrickyElements(size_t n) {
  std::vector<std::string> out;
  const char* inner[] = {R"(a,b]}[{)", R"(q\"uote,\\)", R"(\\)", R"(\u0041,\")", "plain"};
  for (size_t i = 0; i < n; ++i) {
    // Padding runs from 0 to 70 bytes, more than a 64-byte block. As 71 and 5 share no factor, 355
    // elements in a row pair every padding with every inner text.
    std::string pad(i % 71, 'p');
    // Each seventh element also has an unknown key with nested brackets and a string holding just
    // a bracket, so neither depth nor quoting can be ignored when looking for commas.
    out.push_back("{\"id\":\"" + pad + inner[i % 5] + std::to_string(i) + "\",\"n\":" + std::to_string(i % 1000) +
                  (i % 7 == 0 ? ",\"skip\":[1,[2,{\"a\":[3]}],\"]\"]" : "") + "}");
  }
  return out;
}

std::string Join(const std::vector<std::string>& elements, const char* sep) {
  std::string out;
  for (size_t i = 0; i < elements.size(); ++i) out += (i ? sep : "") + elements[i];
  return out;
}

TEST(Json, LongArraysAreCutAtTheirOwnCommasOnly) {
  const auto elements = TrickyElements(6000);
  for (const char* sep : {",", ", \n\t"}) {
    // sep + 1 steps over the comma and leaves the white space of the separator, so the second
    // round also has blanks before the first element.
    const std::string text = "[" + std::string(sep + 1) + Join(elements, sep) + "] ";
    json::Reader r(text);
    ASSERT_TRUE(r.BeginArray());
    std::vector<std::string_view> got;
    const auto end = r.SplitElements(got);
    ASSERT_TRUE(end);
    // One space follows the closing bracket, so size() - 1 is the position right behind that
    // bracket.
    EXPECT_EQ(*end, text.size() - 1);
    ASSERT_EQ(got.size(), elements.size());
    // The views must match the elements exactly, without the white space around the commas.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], elements[i]) << i;
  }

  // What the cut leaves to the ordinary decode.
  const std::string body = Join(elements, ",");
  // The 300000 spaces make the first two texts long although their arrays are not, so the length
  // of the text alone must not lead to a cut. The deeply nested row is valid JSON and is refused
  // all the same.
  struct Case {
    const char* what;
    std::string text;
  } refused[] = {
      {"short", "[" + Join(TrickyElements(10), ",") + "]" + std::string(300000, ' ')},
      {"empty", "[]" + std::string(300000, ' ')},
      {"trailing comma", "[" + body + ",]"},
      {"empty element", "[" + body + ",,1]"},
      {"cut short", "[" + body},
      {"cut inside a string", "[" + body + ",\"abc"},
      {"closed by a brace", "[" + body + "}"},
      {"nested deeply", "[" + body + "," + std::string(100, '[') + std::string(100, ']') + "]"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    json::Reader r(c.text);
    ASSERT_TRUE(r.BeginArray());
    std::vector<std::string_view> got;
    EXPECT_FALSE(r.SplitElements(got));
    EXPECT_TRUE(got.empty());
    // A refusal leaves the reader right behind the opening bracket and the list empty, so the
    // ordinary decode can start at the first element as if no cut had been tried.
    EXPECT_EQ(r.pos(), 1u);
  }
  // An element's own reader never cuts.
  const std::string whole = "[" + body + "]";
  json::Reader sub = json::Reader::ElementReader(whole);
  ASSERT_TRUE(sub.BeginArray());
  std::vector<std::string_view> got;
  EXPECT_FALSE(sub.SplitElements(got));
}

TEST(Json, LongArraysDecodeAsInOnePass) {
  const auto elements = TrickyElements(6000);
  // Puts a member on either side of the array, so the comparison also covers what is decoded
  // before it and after it.
  auto doc = [](const std::vector<std::string>& items, const std::string& after = "") {
    return "{\"name\":\"before\",\"items\":[" + Join(items, ",") + "]" + after + ",\"ratio\":2}";
  };
  // Works on a copy of the elements and replaces those at the given indexes; an index must be
  // below 6000.
  auto with = [&](std::initializer_list<std::pair<size_t, std::string>> changes) {
    auto items = elements;
    for (const auto& [i, text] : changes) items[i] = text;
    return doc(items);
  };
  // Changes may be listed in any order: the row with two type errors puts 4000 before 10, yet the
  // error of element 10 is expected. The missing and trailing comma rows search one copy of the
  // document and edit another, which works because doc gives the same text each time.
  struct Case {
    const char* what;
    std::string text;
    const char* want;  // empty: decodes
  } cases[] = {
      {"clean", doc(elements), ""},
      {"keys in other cases and repeated", with({{3000, R"({"ID":"x","n":1,"id":"y","N":2})"}}), ""},
      {"deep unknown value", with({{10, "{\"id\":\"d\",\"deep\":" + std::string(80, '[') + std::string(80, ']') + "}"}}),
       ""},
      {"two type errors: the first by position wins",
       with({{4000, R"({"id":"b","n":"later"})"}, {10, R"({"id":"a","n":1.5})"}}),
       "json: cannot unmarshal number 1.5 into Go struct field items.n of type int"},
      {"a type error before a syntax error", with({{10, R"({"n":"x"})"}, {4000, R"({"id":"b",})"}}),
       "invalid character '}' looking for beginning of object key string"},
      {"a syntax error in the last element", with({{5999, R"({"id":"b" "n":1})"}}),
       "invalid character '\"' after object key:value pair"},
      {"an element of the wrong kind", with({{2000, R"("text")"}}),
       "json: cannot unmarshal string into Go struct field items of type struct"},
      {"missing comma", doc(elements, "").replace(doc(elements).find("},{"), 3, "}{"),
       "invalid character '{' after array element"},
      {"trailing comma", doc(elements).replace(doc(elements).find("],\"ratio\""), 1, ",]"),
       "invalid character ']' looking for beginning of value"},
      {"cut short", doc(elements).substr(0, doc(elements).size() / 2), "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rec split, alone;
    const auto st = json::Unmarshal(c.text, split);
    const auto want = DecodeInOnePass(c.text, alone);
    // Has to stop the test on a mismatch, since the next step reads both errors and one of them
    // might not exist.
    ASSERT_EQ(st.has_value(), want.has_value());
    if (!st) {
      EXPECT_EQ(st.error().message(), want.error().message());
    }
    // Comparing with the fixed text as well catches a fault that both ways of decoding share.
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
    // Everything decoded before and around a fault is the same too.
    EXPECT_EQ(json::Marshal(split), json::Marshal(alone));
    if (*c.want == 0) {
      ASSERT_EQ(split.items.size(), elements.size());
      EXPECT_EQ(split.ratio, 2);
      // n is the index modulo 1000, so the last element, 5999, holds 999.
      EXPECT_EQ(split.items[5999].n, 999);
    }
  }
  // The strings came through their escapes.
  Rec r;
  ASSERT_TRUE(json::Unmarshal(doc(elements), r));
  EXPECT_EQ(r.items[1].id, std::string(1, 'p') + "q\"uote,\\1");
  EXPECT_EQ(r.items[3].id, "ppp" + std::string("A,\"3"));
}

}  // namespace
}  // namespace kx
