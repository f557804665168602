#include "base/json.h"

#include <gtest/gtest.h>

namespace fwk {
namespace {

struct Inner {
  std::string name;
  std::vector<std::string> tags;
  static constexpr auto JsonFields() {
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
  o.size = 18446744073709551615u;
  EXPECT_EQ(json::Encode(o),
            R"({"zeta":"z","big":-9007199254740993,"size":18446744073709551615,"flag":false,)"
            R"("when":"0001-01-01T00:00:00Z","items":[],"byId":{}})");
}

TEST(Json, OnTheSpotObjectsSortKeys) {
  json::Value v = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(json::Encode(v), R"({"a":2,"b":1})");
}

TEST(Json, NestedRoundTripWithCaseVariantKeysAndNullLists) {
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
  EXPECT_NE(json::Encode(o).find(R"("tags":null)"), std::string::npos);
}

TEST(Json, ExactKeyWinsOverCaseVariant) {
  auto parsed = json::Decode<Inner>(R"({"NAME": "loose", "name": "exact"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "exact");
}

TEST(Json, BadInput) {
  struct Case {
    const char* text;
    const char* want;  // part of the error text
  };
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
  auto v = json::ParseFirst(R"({"a": 1} trailing junk {)");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 1);
  EXPECT_FALSE(json::ParseFirst(R"({"a": )"));
  EXPECT_FALSE(json::ParseFirst(""));
  EXPECT_FALSE(json::Parse(R"({"a": 1} x)"));
}

}  // namespace
}  // namespace fwk
