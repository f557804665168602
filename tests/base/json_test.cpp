/*
 * Tests the JSON layer. Records list their fields in a JsonFields() tuple of json::Key entries,
 * with options such as kOmitEmpty and kNullWhenEmpty. They are written with Encode and EncodeTo,
 * and read with Decode, DecodeFirst and DecodeFirstFrom. Several tests require the direct text
 * reader and writer to give exactly what a parsed json::Value document gives through Parse,
 * FromJson, ToJson and nlohmann's dump, error texts included. Other tests cover case-insensitive
 * key matching, 64-bit number edges, time parsing and formatting, truncated and piecewise input,
 * and very deep nesting.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <memory>

namespace fwk {
namespace {

struct Inner {
  std::string name;
  std::vector<std::string> tags;
  static constexpr auto JsonFields() {
    // With kNullWhenEmpty an empty tags list is written as null rather than [], and a null tags
    // value reads back as an empty list.
    return std::tuple{json::Key("name", &Inner::name), json::Key("tags", &Inner::tags, json::kNullWhenEmpty)};
  }
};

struct Outer {
  std::string zeta;
  int64_t big = 0;
  uint64_t size = 0;
  bool flag = false;
  Time when;
  std::optional<Inner> maybe;
  std::vector<Inner> items;
  std::map<std::string, Inner> by_id;
  std::string note;
  // Output follows this tuple's order, not alphabetical order. kOmitEmpty drops maybe when it is
  // unset and note when it is empty.
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("zeta", &Outer::zeta),       json::Key("big", &Outer::big),
                      json::Key("size", &Outer::size),       json::Key("flag", &Outer::flag),
                      json::Key("when", &Outer::when),       json::Key("maybe", &Outer::maybe, json::kOmitEmpty),
                      json::Key("items", &Outer::items),     json::Key("byId", &Outer::by_id),
                      json::Key("note", &Outer::note, json::kOmitEmpty)};
  }
};

TEST(Json, RecordsKeepFieldOrderAndOmitEmpty) {
  Outer o;
  o.zeta = "z";
  o.big = -9007199254740993;  // not exact as a double
  // UINT64_MAX must come out digit for digit.
  o.size = 18446744073709551615u;
  // maybe and note are absent because they are empty, while items and byId still appear as [] and
  // {}. A default Time is written as year 1.
  EXPECT_EQ(json::Encode(o),
            R"({"zeta":"z","big":-9007199254740993,"size":18446744073709551615,"flag":false,)"
            R"("when":"0001-01-01T00:00:00Z","items":[],"byId":{}})");
}

TEST(Json, OnTheSpotObjectsSortKeys) {
  // A json::Value built in place writes its keys sorted, unlike a record, which keeps field order.
  json::Value v = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(json::Encode(v), R"({"a":2,"b":1})");
}

TEST(Json, NestedRoundTripWithCaseVariantKeysAndNullLists) {
  // ZETA, Big, SIZE and byid differ from the declared keys only in letter case and still match.
  // The unknown key is skipped together with its nested contents.
  auto parsed = json::Decode<Outer>(R"({
    "ZETA": "top", "Big": 9223372036854775807, "SIZE": 5, "flag": true,
    "when": "2026-03-04T05:06:07.120000000+01:00",
    "maybe": {"NAME": "m", "tags": null},
    "items": [{"name": "a", "tags": ["x", "y"]}, {"name": "b", "Tags": null}],
    "byid": {"k": {"name": "v"}},
    "unknown": {"deep": [1, 2, 3]}
  })");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  const Outer& o = *parsed;
  EXPECT_EQ(o.zeta, "top");
  EXPECT_EQ(o.big, 9223372036854775807);
  EXPECT_TRUE(o.flag);
  // The +01:00 offset is removed to give 04:06:07 UTC, and trailing zeros of the fraction are
  // dropped, so .120000000 becomes .12.
  EXPECT_EQ(FormatTime(o.when), "2026-03-04T04:06:07.12Z");
  ASSERT_TRUE(o.maybe);
  EXPECT_EQ(o.maybe->name, "m");
  EXPECT_TRUE(o.maybe->tags.empty());
  ASSERT_EQ(o.items.size(), 2u);
  EXPECT_EQ(o.items[0].tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(o.by_id.at("k").name, "v");

  auto again = json::Decode<Outer>(json::Encode(o));
  ASSERT_TRUE(again);
  EXPECT_EQ(json::Encode(*again), json::Encode(o));
  // items[1] and maybe both have no tags, so kNullWhenEmpty writes them as null.
  EXPECT_NE(json::Encode(o).find(R"("tags":null)"), std::string::npos);
}

TEST(Json, ExactKeyWinsOverCaseVariant) {
  // The exact-case key wins even though the case variant comes first.
  auto parsed = json::Decode<Inner>(R"({"NAME": "loose", "name": "exact"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "exact");
}

TEST(Json, BadInput) {
  struct Case {
    const char* text;
    const char* want;  // part of the error text
  };
  // Field errors name the offending key and the kind of value wanted. Trailing junk and empty
  // input fail in the parser, with a json: prefix.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"zeta": 5})", "zeta: want a string"},
           {R"({"items": [{"name": true}]})", "name: want a string"},
           {R"({"big": 1.5})", "big: want a whole number"},
           {R"({"size": -1})", "size: want a number in range"},
           {R"({"when": "yesterday"})", "bad time"},
           {R"({"zeta": "a"} junk)", "json:"},
           {R"([1, 2])", "want an object"},
           {"", "json:"},
       }) {
    auto parsed = json::Decode<Outer>(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().Text().find(c.want), std::string::npos) << c.text << " -> " << parsed.error().Text();
  }
}

TEST(Time, FormatAndParse) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"2026-12-15T05:56:30Z", "2026-12-15T05:56:30Z"},
           {"2026-12-15T05:56:30.000000001Z", "2026-12-15T05:56:30.000000001Z"},
           {"2026-12-15T05:56:30.5-02:30", "2026-12-15T08:26:30.5Z"},
           {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
       }) {
    auto t = ParseTime(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatTime(*t), c.out);
  }
  // Rejected inputs are month 13, a space instead of T, no zone, an empty fraction, ten fraction
  // digits (nine is the most accepted), and the year 1500.
  for (const char* bad : {"2026-13-01T00:00:00Z", "2026-12-15 05:56:30Z", "2026-12-15T05:56:30",
                          "2026-12-15T05:56:30.Z", "2026-12-15T05:56:30.1234567891Z", "1500-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace fwk

namespace fwk {
namespace {

TEST(Json, ParseFirstIgnoresWhatFollows) {
  // ParseFirst reads one value and ignores the rest, whereas Parse fails on anything but
  // whitespace after the value.
  auto v = json::ParseFirst(R"({"a": 1} trailing junk {)");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 1);
  EXPECT_FALSE(json::ParseFirst(R"({"a": )"));
  EXPECT_FALSE(json::ParseFirst(""));
  EXPECT_FALSE(json::Parse(R"({"a": 1} x)"));
}

}  // namespace
}  // namespace fwk

namespace fwk {
namespace {

// Every kind of field at once, for comparing the text reader and writer
// with the document they stand in for.
struct Wide {
  double ratio = 0;
  int small = 7;
  json::Value raw;
  // A pointer to a const record, left out when null because of kOmitEmpty.
  std::shared_ptr<const Inner> shared;
  std::vector<Outer> outers;
  std::map<std::string, int> counts;
  std::optional<Inner> maybe;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("ratio", &Wide::ratio),   json::Key("small", &Wide::small),
                      json::Key("raw", &Wide::raw),       json::Key("shared", &Wide::shared, json::kOmitEmpty),
                      json::Key("outers", &Wide::outers), json::Key("counts", &Wide::counts),
                      json::Key("maybe", &Wide::maybe)};
  }
};

// What reading through a whole document gives: the value, or the error.
std::string ThroughDocument(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return "error " + doc.error().Text();
  Wide w;
  if (auto s = json::FromJson(*doc, w); !s) return "error " + s.error().Text();
  // error_handler_t::replace makes dump substitute invalid UTF-8 instead of throwing, and Encode
  // must do the same. ensure_ascii is false, so valid non-ASCII text is written as is.
  return json::ToJson(w).dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Same result shape as ThroughDocument, but reads and writes text directly without building a
// json::Value.
std::string Direct(std::string_view text) {
  auto w = json::Decode<Wide>(text);
  if (!w) return "error " + w.error().Text();
  return json::Encode(*w, 2);
}

TEST(Json, ReadsTextAsTheDocumentDoes) {
  // For each text, both paths must give the same output or the same error text.
  for (const char* text : {
           // unknown keys at any depth, around known ones
           R"({"x": {"ratio": 9, "y": [{"z": [1, {"w": null}]}, "s", true]}, "ratio": 1.5, "q": []})",
           // case: exact wins either side; of variants the first in byte order; of equals the last
           R"({"RATIO": 2, "ratio": 3, "Ratio": 4})",
           R"({"Small": 1, "SMALL": 2, "sMALL": 3})",
           R"({"small": 1, "small": 2})",
           // a value that loses to a later key does not count, errors included
           R"({"small": "five", "small": 5})",
           R"({"SMALL": "five", "small": 5})",
           R"({"small": 5, "Small": "five"})",
           R"({"maybe": {"name": "a", "tags": ["t"]}, "maybe": {"name": "b"}})",
           R"({"counts": {"a": "x", "a": 1, "b": 2}})",
           R"({"counts": {"b": "x", "a": "y"}})",
           // nulls: lists and maps empty, others untouched
           R"({"small": null, "counts": null, "outers": null, "raw": null, "shared": null, "maybe": null})",
           R"({"outers": [null, {"items": null, "byId": {"k": null}}]})",
           R"({"shared": {"name": "s", "tags": ["a"]}, "raw": {"b": [1, 2.5, "\u00e9"], "a": {}}})",
           // numbers at and past the edges of 64 bits
           R"({"outers": [{"big": -9223372036854775808, "size": 18446744073709551615}]})",
           R"({"outers": [{"size": 18446744073709551616}]})",
           R"({"outers": [{"big": -9223372036854775809}]})",
           R"({"outers": [{"size": -1}]})",
           R"({"small": 2147483648})",
           R"({"ratio": 1e400})",
           R"({"ratio": -0, "small": -0})",
           R"({"ratio": 18446744073709551616, "raw": 123456789012345678901234567890})",
           // wrong types, first failing field in field order
           R"({"outers": [{"zeta": 1}], "ratio": "x"})",
           R"({"maybe": [], "outers": {}})",
           R"({"outers": [{"when": "soon"}]})",
           // strings
           R"({"outers": [{"zeta": "tab\t nul\u0000 quote\" \ud83c\udfac \u001f"}]})",
           "{\"outers\": [{\"zeta\": \"bad \xff byte\"}]}",
           R"({"outers": [{"zeta": "\ud800"}]})",
           // not one object
           R"([])", R"("text")", "null", " \n{}\t ", "", "{} {}", "{}]", "\xef\xbb\xbf{}",
           R"({"a" 1})", R"({"a": 1,})", R"({1: 2})", R"({"a": [1 2]})", R"({"a": tru})",
       }) {
    EXPECT_EQ(Direct(text), ThroughDocument(text)) << text;
  }
}

TEST(Json, TruncatedTextIsAnError) {
  Wide w;
  w.ratio = 0.25;
  w.raw = json::Value{{"k", {1, "two", nullptr}}};
  w.shared = std::make_shared<const Inner>(Inner{.name = "n", .tags = {"t"}});
  w.outers.resize(1);
  // A two-byte UTF-8 character, so some cuts fall inside it.
  w.outers[0].zeta = "z\xc3\xa9";
  w.outers[0].big = -3;
  w.counts = {{"c", 3}};
  const std::string text = json::Encode(w, 2);
  ASSERT_EQ(Direct(text), ThroughDocument(text));
  // Every proper prefix, the empty one included, must fail with a json: error identical to the
  // document path's.
  for (size_t n = 0; n < text.size(); ++n) {
    std::string_view cut(text.data(), n);
    std::string got = Direct(cut);
    ASSERT_EQ(got.rfind("error json: ", 0), 0u) << n;
    ASSERT_EQ(got, ThroughDocument(cut)) << n;
  }
}

TEST(Json, WritesTextAsTheDocumentDoes) {
  Wide w;
  w.ratio = 0.1;
  w.raw = json::Value{{"z", {{"deep", {1, 2}}, {"empty", json::Value::object()}}}, {"a", json::Value::array()}};
  // A control byte, a quote, a backslash, a valid é and an invalid 0xff byte exercise both
  // escaping and replacement.
  w.shared = std::make_shared<const Inner>(Inner{.name = "ctl\x01 \"q\" \\ \xc3\xa9 \xff", .tags = {}});
  w.outers.resize(2);
  w.outers[0].big = INT64_MIN;
  w.outers[0].size = UINT64_MAX;
  w.outers[0].flag = true;
  // An empty key and a key holding a newline exercise key escaping.
  w.counts = {{"", 0}, {"b\n", -1}};
  // Following dump, -1 gives compact output and 0 gives newlines without indentation.
  for (int indent : {-1, 0, 2, 4}) {
    EXPECT_EQ(json::Encode(w, indent), json::ToJson(w).dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace))
        << indent;
  }
  std::string chunks;
  int calls = 0;
  Wide many;
  // 5000 records produce enough text that EncodeTo passes it on in more than one part.
  many.outers.resize(5000);
  ASSERT_TRUE(json::EncodeTo(many, 2, [&](std::string_view part) -> Status {
    ++calls;
    chunks += part;
    return {};
  }));
  EXPECT_EQ(chunks, json::Encode(many, 2));
  EXPECT_GT(calls, 1);
  // A failing writer's status must make the whole encoding fail.
  EXPECT_FALSE(json::EncodeTo(many, -1, [](std::string_view) -> Status { return Fail("disk full"); }));
}

TEST(Json, DeepNestingNeitherFailsNorRunsOutOfStack) {
  const size_t depth = 200000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  // 200000 levels of brackets inside an unknown key must be skipped without failing, and the key
  // after them is still read.
  auto skipped = json::Decode<Inner>(R"({"unknown": )" + deep + R"(, "name": "after"})");
  ASSERT_TRUE(skipped) << skipped.error().Text();
  EXPECT_EQ(skipped->name, "after");
  // Only ten of the closing brackets follow, so the nesting is unbalanced and the decode must
  // fail.
  EXPECT_FALSE(json::Decode<Inner>(R"({"unknown": )" + deep.substr(0, depth + 10) + "}"));

  const size_t kept = 1000;
  // Into a json::Value field, all 1000 levels are kept, and the walk below finds the 7 at the
  // bottom.
  auto raw = json::Decode<Wide>(R"({"raw": )" + std::string(kept, '[') + "7" + std::string(kept, ']') + "}");
  ASSERT_TRUE(raw) << raw.error().Text();
  const json::Value* v = &raw->raw;
  for (size_t i = 0; i < kept; ++i) v = &(*v)[0];
  EXPECT_EQ(*v, 7);
}

// A text pulled in pieces (as it inflates) reads as the whole text does,
// whatever the pieces cut through: keys, strings, escapes, numbers.
TEST(Json, TextPulledInPiecesReadsAsWhole) {
  Wide w;
  w.ratio = 0.25;
  w.raw = json::Value{{"k", {1, "two", nullptr}}};
  w.outers.resize(2);
  w.outers[0].zeta = "z\xc3\xa9 \"quoted\" \\ tab\t";
  w.outers[0].big = -3;
  w.outers[1].items = {Inner{.name = "frame_0001.dpx", .tags = {"a", "b"}}};
  w.counts = {{"c", 3}};
  // Trailing text is appended because DecodeFirstFrom, like DecodeFirst, stops after the first
  // value.
  const std::string text = json::Encode(w, 2) + " trailing";
  // pull makes a source that returns successive piece-sized views of all, then an empty view once
  // all is used up.
  auto pull = [&](std::string_view all, size_t piece) {
    return [all, piece]() mutable {
      std::string_view next = all.substr(0, piece);
      all.remove_prefix(next.size());
      return next;
    };
  };
  // Piece sizes range from a single byte up to 1 MiB.
  for (size_t piece : {1, 2, 7, 64, 1 << 20}) {
    auto got = json::DecodeFirstFrom<Wide>(pull(text, piece));
    ASSERT_TRUE(got) << piece << ": " << got.error().Text();
    EXPECT_EQ(json::Encode(*got, 2), json::Encode(w, 2)) << piece;
    // Cut short: the same error as the whole text cut there.
    std::string_view cut(text.data(), text.size() / 2);
    auto short_got = json::DecodeFirstFrom<Wide>(pull(cut, piece));
    ASSERT_FALSE(short_got) << piece;
    // Half the text, pulled in pieces, must fail with the same error text as DecodeFirst on that
    // half.
    EXPECT_EQ(short_got.error().Text(), json::DecodeFirst<Wide>(cut).error().Text()) << piece;
  }
}

// Records held elsewhere are written where they are, as the records.
TEST(Json, PointersToRecordsWriteTheRecords) {
  const Inner a{.name = "a", .tags = {"t"}}, b{.name = "b", .tags = {}};
  std::vector<const Inner*> refs{&a, &b};
  // A vector of pointers must encode identically to a vector of the records themselves.
  EXPECT_EQ(json::Encode(refs), json::Encode(std::vector<Inner>{a, b}));
}

TEST(Json, DecodeFirstIgnoresWhatFollows) {
  auto v = json::DecodeFirst<Inner>(R"({"name": "a"} trailing {)");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->name, "a");
  EXPECT_FALSE(json::DecodeFirst<Inner>(R"({"name": )"));
  // Decode, unlike DecodeFirst, rejects text after the value.
  EXPECT_FALSE(json::Decode<Inner>(R"({"name": "a"} x)"));
}

}  // namespace
}  // namespace fwk
