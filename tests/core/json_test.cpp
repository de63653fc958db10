/*
 * Pins the behaviour of the JSON layer in its three parts: reading into typed records, parsing
 * into dynamic values, and writing. Small records describe themselves through json_name and
 * json_fields, and json::read uses these to match keys, convert values and word its errors.
 * Messages are compared in full, with line and column, so a change of wording or position fails
 * here. Several tests run the typed and the dynamic reader on the same text, because both must
 * reject it in the same way.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Row {
  std::string code;
  std::uint64_t created = 0;
  std::optional<std::string> name;
  static constexpr std::string_view json_name = "Row";
  // The order of this tuple matters twice: it assigns the elements of the positional array form,
  // and it sets the order of the members on output. The optional name may be absent; leaving out
  // created is an error.
  static auto json_fields() {
    return std::tuple{json::field("code", &Row::code), json::field("created", &Row::created),
                      json::field("name", &Row::name)};
  }
};

struct Table {
  std::string owner;
  std::vector<Row> rows;
  std::uint32_t schema = 0;
  // This name shows up in messages such as "expected struct Table with 3 elements".
  static constexpr std::string_view json_name = "Table";
  static auto json_fields() {
    return std::tuple{json::field("owner", &Table::owner), json::field("rows", &Table::rows),
                      json::field("schema", &Table::schema)};
  }
};

struct Small {
  std::uint8_t level = 0;
  bool on = false;
  static constexpr std::string_view json_name = "Small";
  static auto json_fields() { return std::tuple{json::field("level", &Small::level), json::field("on", &Small::on)}; }
};

TEST(JsonRecord, ReadsObjectsSkippingUnknownKeys) {
  // The number is 2^64 - 1, which a double could not hold exactly, so it must stay an integer all
  // the way. The unknown member comes first and is nested, to show that skipping it ends at the
  // right place.
  auto t = json::read<Table>(
      R"( {"extra":{"deep":[1,2,{"x":null}]},"owner":"install-a","rows":[{"code":"A1","created":18446744073709551615}],"schema":1} )");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->owner, "install-a");
  ASSERT_EQ(t->rows.size(), 1u);
  EXPECT_EQ(t->rows[0].created, 18446744073709551615ull);
  EXPECT_FALSE(t->rows[0].name.has_value());
  EXPECT_EQ(t->schema, 1u);
}

TEST(JsonRecord, ReadsThePositionalArrayForm) {
  auto r = json::read<Row>(R"(["B2", 7, "Ann"])");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->code, "B2");
  EXPECT_EQ(r->created, 7u);
  EXPECT_EQ(r->name, "Ann");

  // The array form also works inside another record, and null stands for an absent name.
  auto nested = json::read<Table>(R"(["me", [["C", 1, null]], 2])");
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(nested->rows.at(0).code, "C");
}

TEST(JsonRecord, RepeatedUnknownKeysAreHarmless) {
  // Only a repeated known key is an error, as the first case of TableErrors shows for owner. Here
  // x appears twice and both values are dropped.
  auto s = json::read<Small>(R"({"x":1,"x":2,"level":3,"on":true})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->level, 3);
}

struct ErrorCase {
  const char* document;
  const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.message; }

class TableErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(TableErrors, ExactMessage) {
  auto r = json::read<Table>(GetParam().document);
  ASSERT_FALSE(r) << GetParam().document;
  EXPECT_EQ(r.error().message(), GetParam().message);
  // Wrong types, missing fields and broken syntax share this one kind, so the message alone tells
  // them apart.
  EXPECT_EQ(r.error().kind(), platform::ErrorKind::JsonParse);
}

// Columns count from 1 and start again after a line feed. 4294967296 is 2^32, one too many for
// u32, and is an invalid value. 18446744073709551616 is 2^64, which fits no 64-bit integer, so it
// is read as floating point and reported as an invalid type. An array that is too short is a
// length error, while a fourth element counts as trailing characters.
INSTANTIATE_TEST_SUITE_P(
    Messages, TableErrors,
    testing::Values(
        ErrorCase{R"({"owner":"a","owner":"b","rows":[],"schema":1})", "duplicate field `owner` at line 1 column 21"},
        ErrorCase{R"({"owner":"a","rows":[]})", "missing field `schema` at line 1 column 23"},
        ErrorCase{R"({"owner":"a","rows":[{"code":"x"}],"schema":1})", "missing field `created` at line 1 column 33"},
        ErrorCase{"{\"owner\":\"a\",\n\"rows\":[],\"schema\":1} x", "trailing characters at line 2 column 23"},
        ErrorCase{R"({"owner":"a","rows":[],"schema":1}{})", "trailing characters at line 1 column 35"},
        ErrorCase{R"({"owner":5,"rows":[],"schema":1})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        ErrorCase{R"({"owner":"a","rows":{},"schema":1})", "invalid type: map, expected a sequence at line 1 column 21"},
        ErrorCase{R"({"owner":"a","rows":[],"schema":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 34"},
        ErrorCase{R"({"owner":"a","rows":[],"schema":4294967296})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 42"},
        ErrorCase{R"({"owner":"a","rows":[],"schema":1.5})",
                  "invalid type: floating point `1.5`, expected u32 at line 1 column 35"},
        ErrorCase{R"({"owner":"a","rows":[],"schema":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 35"},
        ErrorCase{R"({"owner":"a","rows":[{"code":"x","created":-5}],"schema":1})",
                  "invalid value: integer `-5`, expected u64 at line 1 column 45"},
        ErrorCase{R"({"owner":"a","rows":[{"code":"x","created":18446744073709551616}],"schema":1})",
                  "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 63"},
        ErrorCase{R"("owner")", "invalid type: string \"owner\", expected struct Table at line 1 column 7"},
        ErrorCase{R"(["a", []])", "invalid length 2, expected struct Table with 3 elements at line 1 column 9"},
        ErrorCase{R"(["a", [], 1, 2])", "trailing characters at line 1 column 14"},
        ErrorCase{R"({"owner":"a",})", "trailing comma at line 1 column 14"},
        ErrorCase{R"({"owner" "a"})", "expected `:` at line 1 column 10"},
        ErrorCase{R"({owner:1})", "key must be a string at line 1 column 2"},
        ErrorCase{R"({"owner":"a)", "EOF while parsing a string at line 1 column 11"},
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{R"({"owner":"\q"})", "invalid escape at line 1 column 12"},
        ErrorCase{R"({"owner":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
        ErrorCase{"{\"owner\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        ErrorCase{"{\"owner\":\"\xC3\x28\"}", "invalid unicode code point at line 1 column 11"},
        ErrorCase{R"({"owner":01})", "invalid number at line 1 column 10"}),
    [](const testing::TestParamInfo<ErrorCase>& param) { return "case" + std::to_string(param.index); });

// Wraps the inner text in that many arrays: depth 2 and "1" give [[1]].
std::string nested(int depth, const char* inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonDepth, AcceptsNestingOf128AndRefusesDeeper) {
  EXPECT_TRUE(json::parse(nested(128, "1")));
  auto deep = json::parse(nested(129, "1"));
  ASSERT_FALSE(deep);
  // Column 129 is the bracket that goes one level too deep, so parsing stops there and does not
  // read on to the number.
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 129");

  // Skipped values are bounded too: an unknown key cannot smuggle in deep nesting.
  std::string doc = R"({"owner":"a","rows":[],"schema":1,"x":)" + nested(128, "") + "}";
  // The surrounding object takes up one level itself, so 128 brackets inside it reach 129.
  auto r = json::read<Table>(doc);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("recursion limit exceeded"), std::string::npos);
}

// An unknown member is skipped without being kept, yet checked as strictly as a value that is read: every
// fault it can hold gives the dynamic parse's message at the same place.
TEST(JsonSkip, AMalformedUnknownMemberFailsAsTheDynamicParseDoes) {
  // The list covers bad escapes, lone surrogates, invalid UTF-8, cut-off literals, bad numbers and
  // broken punctuation. The key of 300 letters has its bad escape at the end, so a reader that
  // stops looking once the key is too long to match would miss it. The 128 brackets become too
  // deep through the enclosing object.
  const std::string unknown_values[] = {
      R"("a\q")", R"("\ud800x")", R"("\udc00")", "\"a\x01\"", "\"\xC3\x28\"", "\"\xF4\x90\x80\x80\"", R"("ab)",
      R"("a\u12")", "01", "-", "1.", "1e", "1e400", "tru", "nul", "fals", "x", "[1,]", "[1 2]", "[", "[1",
      R"({"a":1,})", R"({a:1})", R"({"a" 1})", R"({"a":1 "b":2})", R"({"a":})", R"({"\q":1})",
      "{\"" + std::string(300, 'k') + "\\x\":1}", "[{\"a\":[\"\\ud800\\u0041\"]}]", nested(128, ""),
  };
  for (const auto& value : unknown_values) {
    // The faulty member stands first, so both readers meet it before a missing or mistyped field
    // of Table could produce another message.
    const std::string doc = R"({"extra":)" + value + R"(,"owner":"a","rows":[],"schema":1})";
    auto dynamic = json::parse(doc);
    auto typed = json::read<Table>(doc);
    // Makes sure that the text really is malformed; otherwise there would be no message to compare
    // with.
    ASSERT_FALSE(dynamic) << doc;
    ASSERT_FALSE(typed) << doc;
    EXPECT_EQ(typed.error().message(), dynamic.error().message()) << doc;
  }
  auto escape = json::read<Table>(R"({"extra":[1,{"k":"\q"}],"owner":"a","rows":[],"schema":1})");
  ASSERT_FALSE(escape);
  // A fixed text in addition to the comparison above, which would still pass if both readers went
  // wrong in the same way. Column 20 is the q after the backslash.
  EXPECT_EQ(escape.error().message(), "invalid escape at line 1 column 20");
}

TEST(JsonSkip, KeysLongerThanEveryFieldNameAreUnknown) {
  const std::string long_key(1000, 'k');
  // "levels" is longer than the field name level and "lev" is shorter, so neither a prefix match
  // nor a truncated key may be taken for it. If one were, level would count as a duplicate or end
  // up as 9 or 8.
  auto s = json::read<Small>("{\"" + long_key + "\":{\"" + long_key + "\":[\"\\u00e9\"]},\"levels\":9,\"lev\":8," +
                             "\"level\":3,\"on\":true}");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->level, 3);
  EXPECT_TRUE(s->on);
}

TEST(JsonMessages, ALongStringInATypeErrorShowsOnlyItsStart) {
  struct Case {
    std::string value;  // as written in the document
    std::string shown;
  };
  const std::string euro = "\xE2\x82\xAC";
  std::string euros;
  for (int i = 0; i < 30; ++i) euros += euro;
  // 21 signs of three bytes make 63 bytes. A 22nd would reach 66 and pass the 64 that are shown,
  // so 90 - 63 = 27 bytes are left over.
  std::string euros_start;
  for (int i = 0; i < 21; ++i) euros_start += euro;
  // Up to 64 bytes are shown, and the rest is given as a count: 65 letters leave "1 more byte" in
  // the singular, and 5,000,000 leave 4,999,936. The length is taken after decoding, so the two
  // characters of \n count as one byte. What is shown is escaped again, as the last case proves.
  const Case cases[] = {
      {"\"" + std::string(64, 'a') + "\"", "\"" + std::string(64, 'a') + "\""},
      {"\"" + std::string(65, 'a') + "\"", "\"" + std::string(64, 'a') + "\" and 1 more byte"},
      {"\"" + std::string(5'000'000, 'a') + "\"", "\"" + std::string(64, 'a') + "\" and 4999936 more bytes"},
      // Cut before a character that would not fit whole.
      {"\"" + euros + "\"", "\"" + euros_start + "\" and 27 more bytes"},
      // Escapes count as what they stand for.
      {"\"" + std::string(64, 'b') + "\\n\"", "\"" + std::string(64, 'b') + "\" and 1 more byte"},
      {R"("a\"b\n")", R"("a\"b\n")"},
  };
  for (const auto& c : cases) {
    const std::string doc = R"({"owner":"a","rows":[],"schema":)" + c.value + "}";
    auto r = json::read<Table>(doc);
    ASSERT_FALSE(r);
    // The value ends just before the closing brace, so the column of its final quote is the
    // document's length less one.
    EXPECT_EQ(r.error().message(), "invalid type: string " + c.shown + ", expected u32 at line 1 column " +
                                       std::to_string(doc.size() - 1));
  }
}

TEST(JsonDynamic, NumbersKeepTheirKind) {
  // The first number fits only an unsigned 64-bit integer, and the second is the lowest signed
  // one. 1e-400 is too small for a double and quietly becomes 0, whereas 1e400 below is too large
  // and is an error.
  auto v = json::parse(R"({"u":18446744073709551615,"i":-9223372036854775808,"f":0.25,"e":1e-400,"z":-0})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_EQ((*v)["u"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ((*v)["i"].get<std::int64_t>(), INT64_MIN);
  EXPECT_DOUBLE_EQ((*v)["f"].get<double>(), 0.25);
  EXPECT_DOUBLE_EQ((*v)["e"].get<double>(), 0.0);
  auto big = json::parse("1e400");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "number out of range at line 1 column 5");
}

TEST(JsonDynamic, DecodesEscapesAndSurrogatePairs) {
  // The first string is valid and the second holds a trailing surrogate without its partner. The
  // message still speaks of a leading one, and column 34 is the last hex digit of that escape.
  auto v = json::parse(R"(["\u00e9\ud83d\ude00\/\n", "\udc00"])");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "lone leading surrogate in hex escape at line 1 column 34");
  auto ok = json::parse(R"("\u00e9\ud83d\ude00\/\n")");
  ASSERT_TRUE(ok);
  // The pair d83d de00 combines into U+1F600, which takes four bytes in UTF-8. The escaped slash
  // comes out as a plain one.
  EXPECT_EQ(ok->get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80/\n");
}

TEST(JsonOutput, CompactSortsKeysAndEscapesOnlyWhatItMust) {
  json::Value v = {{"zeta", 1}, {"alpha", "a\"b\\c\x01\x1f\x7f\xC3\xA9/\t"}, {"Beta", json::Value::array()}};
  // Keys sort by byte value, so "Beta" comes before "alpha". Control characters below 0x20 are
  // escaped, with the short form for the tab, while 0x7F, the accented letter and the slash pass
  // through unchanged.
  EXPECT_EQ(json::compact(v), "{\"Beta\":[],\"alpha\":\"a\\\"b\\\\c\\u0001\\u001f\x7f\xC3\xA9/\\t\",\"zeta\":1}");
}

TEST(JsonOutput, PrettyAndDeclarationOrder) {
  Table t{"me", {Row{"A", 5, std::nullopt}}, 1};
  // An encoded record keeps its declared field order, unlike the sorted dynamic value above. An
  // absent name is written as null and not left out.
  EXPECT_EQ(json::pretty(json::encode(t)),
            "{\n  \"owner\": \"me\",\n  \"rows\": [\n    {\n      \"code\": \"A\",\n      \"created\": 5,\n"
            "      \"name\": null\n    }\n  ],\n  \"schema\": 1\n}");
  EXPECT_EQ(json::compact(json::encode(t)), R"({"owner":"me","rows":[{"code":"A","created":5,"name":null}],"schema":1})");
  // What is written reads back as the same record.
  auto back = json::read<Table>(json::compact(json::encode(t)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rows.at(0).code, "A");
  // An empty object stays on one line even in the pretty form.
  EXPECT_EQ(json::pretty(json::Value::object()), "{}");
}

}  // namespace
