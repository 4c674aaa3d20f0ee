/*
 * Exercises JsonReader through a test record, Probe, which parse_probe fills by handing
 * read_record a field table and a callback keyed by field index. The record may come as a JSON
 * object with fields in any order, or as an array holding them by position. Unknown object fields
 * are skipped but still checked for form. Errors are compared as full texts ending in a line and
 * column, pinning down both wording and position. Further tests cover the nesting limit of
 * read_any, rounding in read_f32 and how describe_found prints a value.
 */
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace hm {
namespace {

// A small record that uses every kind of field the reader offers.
struct Probe {
  std::string name;
  std::uint32_t count = 0;
  std::vector<std::string> tags;
  std::size_t kind = 0;
  bool flag = false;
};

// Each entry pairs a key with whether it must be present, so a missing name fails while the other
// fields keep their defaults; the table order gives the index read_record passes to the callback
// and each value's position in the array form.
constexpr std::array<RecordField, 5> kProbeFields = {{
    {"name", true}, {"count", false}, {"tags", false}, {"kind", false}, {"flag", false}}};
// read_unit_enum returns the index of the matching name, with case mattering, so Folder gives kind
// 1 and exe is refused.
constexpr std::array<std::string_view, 2> kKinds = {"Exe", "Folder"};

// Reads an array of strings into out: seq.next() fails on bad syntax, gives false after the last
// element, and gives true when another element is ready to be read from r itself.
JsonResult<void> read_strings(JsonReader& r, std::vector<std::string>& out) {
  return r.read_seq("a sequence", [&](JsonReader::SeqAccess& seq) -> JsonResult<void> {
    for (;;) {
      auto more = seq.next();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      auto s = r.read_string();
      if (!s) return std::unexpected(s.error());
      out.push_back(std::move(*s));
    }
  });
}

JsonResult<Probe> parse_probe(std::string_view text) {
  return parse_json_document<Probe>(text, [](JsonReader& r) -> JsonResult<Probe> {
    Probe p;
    // read_record calls back once per field found, with that field's index in kProbeFields; the
    // callback reads the value from the reader it is given.
    auto present = read_record(r, "Probe", kProbeFields, [&](std::size_t i, JsonReader& in) -> JsonResult<void> {
      switch (i) {
        case 0: {
          auto v = in.read_string();
          if (!v) return std::unexpected(v.error());
          p.name = *v;
          return {};
        }
        case 1: {
          auto v = in.read_u32();
          if (!v) return std::unexpected(v.error());
          p.count = *v;
          return {};
        }
        case 2: return read_strings(in, p.tags);
        case 3: {
          auto v = in.read_unit_enum(kKinds);
          if (!v) return std::unexpected(v.error());
          p.kind = *v;
          return {};
        }
        // Index 4, flag, is the only one left, so it needs no case of its own.
        default: {
          auto v = in.read_bool();
          if (!v) return std::unexpected(v.error());
          p.flag = *v;
          return {};
        }
      }
    });
    if (!present) return std::unexpected(present.error());
    return p;
  });
}

std::string error_of(std::string_view text) {
  auto p = parse_probe(text);
  // A case that parses without error shows up as (no error) against its expected message.
  return p ? std::string("(no error)") : p.error().text();
}

// Columns count from 1 and point at the last character read: in {"name": "x",} the comma is the
// 13th character and the closing brace the 14th, hence trailing comma at column 14; empty input
// reports column 0.
TEST(JsonReader, ErrorTextsAndPositions) {
  struct Case {
    std::string input;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"name\": \"x\"} x", "trailing characters at line 1 column 15"},
      {"{\"name\": \"x\",}", "trailing comma at line 1 column 14"},
      {"{\"name\" \"x\"}", "expected `:` at line 1 column 9"},
      {"{\"name\": \"x\" \"count\": 1}", "expected `,` or `}` at line 1 column 14"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"name\": tru}", "expected ident at line 1 column 13"},
      {"{\"name\": nul}", "expected ident at line 1 column 13"},
      {"{\"name\": \"x\", \"tags\": [\"a\" \"b\"]}", "expected `,` or `]` at line 1 column 28"},
      {"{\"name\": \"x\", \"tags\": [\"a\",]}", "trailing comma at line 1 column 28"},
      {"{\"name\": \"x\", \"count\": 01}", "invalid number at line 1 column 25"},
      {"{\"name\": \"x\", \"count\": 1.}", "invalid number at line 1 column 26"},
      {"{\"name\": \"x\", \"count\": -}", "invalid number at line 1 column 25"},
      {"{\"name\": \"x\", \"count\": 1e999}", "number out of range at line 1 column 28"},
      {"{\"name\": \"x\", \"count\": -1}", "invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {"{\"name\": \"x\", \"count\": 4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {"{\"name\": \"x\", \"count\": 1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 26"},
      {"{\"name\": \"x\", \"count\": 1.5e3}",
       "invalid type: floating point `1500.0`, expected u32 at line 1 column 28"},
      {"{\"name\": \"x\", \"count\": -0}", "invalid type: floating point `-0.0`, expected u32 at line 1 column 25"},
      {"{\"name\": \"x\", \"count\": \"1\"}", "invalid type: string \"1\", expected u32 at line 1 column 26"},
      {"{\"name\": 5}", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"{\"name\": \"x\", \"tags\": null}", "invalid type: null, expected a sequence at line 1 column 26"},
      {"{\"name\": \"x\", \"tags\": {}}", "invalid type: map, expected a sequence at line 1 column 22"},
      {"{\"name\": \"x\", \"flag\": 1}", "invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {"{\"name\": [\"x\"]}", "invalid type: sequence, expected a string at line 1 column 9"},
      {"{\"name\": \"x\", \"name\": \"y\"}", "duplicate field `name` at line 1 column 20"},
      {"{\"count\": 1}", "missing field `name` at line 1 column 12"},
      {"5", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
      {"\"a\\nb\"", "invalid type: string \"a\\nb\", expected struct Probe at line 1 column 6"},
      {"[]", "invalid length 0, expected struct Probe with 5 elements at line 1 column 2"},
      {"[\"x\", 1, [], \"Exe\", true, 9]", "trailing characters at line 1 column 27"},
      {"[\"x\", 1, [], \"Exe\", true,]", "trailing comma at line 1 column 26"},
      {"{\"name\": \"x\", \"kind\": \"exe\"}",
       "unknown variant `exe`, expected `Exe` or `Folder` at line 1 column 27"},
      {"{\"name\": \"x\", \"kind\": 1}", "expected value at line 1 column 23"},
      {"{\"name\": \"x\", \"kind\": null}", "expected value at line 1 column 23"},
      {"{\"name\": \"x\", \"kind\": [\"Exe\"]}", "expected value at line 1 column 23"},
      {"{\"name\": \"x\", \"kind\": {\"Folder\": 1}}", "invalid type: integer `1`, expected unit at line 1 column 34"},
      {"{\"name\": \"x\", \"kind\": {\"Folder\": null, \"Exe\": null}}", "expected value at line 1 column 37"},
      {"{\"name\": \"x\", \"kind\": {5: null}}",
       "invalid type: integer `5`, expected variant identifier at line 1 column 24"},
      {"{\"name\": \"\\q\"}", "invalid escape at line 1 column 12"},
      {"{\"name\": \"\\u00g0\"}", "invalid escape at line 1 column 16"},
      {"{\"name\": \"\\ud800\"}", "unexpected end of hex escape at line 1 column 17"},
      {"{\"name\": \"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 16"},
      {"{\"name\": \"\\ud800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 22"},
      {"{\"name\": \"\\u12", "EOF while parsing a string at line 1 column 14"},
      {"{\"name\": \"ab", "EOF while parsing a string at line 1 column 12"},
      {"{\"name\": \"x\", \"tags\": [\"a\"", "EOF while parsing a list at line 1 column 26"},
      {"{\"name\": \"x\"", "EOF while parsing an object at line 1 column 12"},
      {"{\"name\":", "EOF while parsing a value at line 1 column 8"},
      {"{\"name\": \"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"{\"name\": \"\xff\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"name\": \"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 14"},
      {"{\n  \"name\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
      {"{\"name\": \"x\"}\n\n  ]", "trailing characters at line 3 column 3"},
      // Skipped values are checked for form, with their own messages.
      {"{\"name\": \"x\", \"other\": [1,]}", "expected value at line 1 column 27"},
      {"{\"name\": \"x\", \"other\": {\"a\" 1}}", "expected `:` at line 1 column 29"},
      {"{\"name\": \"x\", \"other\": {\"a\": 1 \"b\": 2}}", "expected `,` or `}` at line 1 column 32"},
      {"{\"name\": \"x\", \"other\": [1 2]}", "expected `,` or `]` at line 1 column 27"},
      {"{\"name\": \"x\", \"other\": 01}", "invalid number at line 1 column 25"},
      {"{\"name\": \"x\", \"other\": \"\\x\"}", "invalid escape at line 1 column 26"},
      {"{\"name\": \"x\", \"other\": [", "EOF while parsing a list at line 1 column 24"},
  };
  // In the six-element array the 9 is the 27th character, where trailing characters is reported,
  // while an empty array is refused and two values suffice; -0 and 1.5e3 count as floating point
  // and are shown converted, as -0.0 and 1500.0.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.error) << c.input;
}

TEST(JsonReader, ReadsBothRecordForms) {
  // Leading space and trailing CR, LF and tab are accepted, the unknown field future with mixed
  // values is skipped, and kind arrives in its map form {"Folder": null}.
  auto object = parse_probe(" {\"tags\": [\"a\", \"b\"], \"name\": \"n\\u00e9\\ud83d\\ude00\", \"kind\": {\"Folder\": null},"
                            " \"future\": {\"x\": [1, 2.5e-3, -4, true, null, \"s\"]}, \"flag\": true}\r\n\t");
  ASSERT_TRUE(object) << object.error().text();
  EXPECT_EQ(object->name, "n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(object->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(object->kind, 1u);
  EXPECT_TRUE(object->flag);
  // count was absent and is not required, so it keeps its default.
  EXPECT_EQ(object->count, 0u);

  // In array form the values fill fields in table order, name then count, and the rest keep their
  // defaults.
  auto positional = parse_probe("[\"x\", 7]");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->name, "x");
  EXPECT_EQ(positional->count, 7u);
  EXPECT_TRUE(positional->tags.empty());
}

TEST(JsonReader, NestingLimitAppliesToReadValuesOnly) {
  // 127 nested arrays are accepted; the 128th opening bracket, at column 128, hits the limit.
  std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  JsonReader ok(deep_ok);
  EXPECT_TRUE(ok.read_any());

  std::string too_deep = std::string(128, '[') + std::string(128, ']');
  JsonReader bad(too_deep);
  auto r = bad.read_any();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");

  // The depth limit does not apply to a skipped field: 1000 nested arrays or 2000 nested objects
  // under note still parse.
  std::string skipped = "{\"name\": \"x\", \"note\": " + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_TRUE(parse_probe(skipped));
  std::string nested;
  for (int i = 0; i < 2000; ++i) nested += "{\"k\":";
  nested += "1";
  nested += std::string(2000, '}');
  EXPECT_TRUE(parse_probe("{\"name\": \"x\", \"note\": " + nested + "}"));
}

TEST(JsonReader, FloatsAreTheNearest32BitValue) {
  // 1.00000005960464477539 lies exactly between two floats; 1.000000059604644775391 just above
  // the midpoint must round up, which a detour through a rounded double gets wrong.
  JsonReader above("1.000000059604644775391");
  EXPECT_EQ(above.read_f32().value(), 1.00000011920928955078125f);
  JsonReader integer("16777217");
  // 16777217 is 2^24 + 1, halfway between the floats 2^24 and 2^24 + 2, and the tie goes to the
  // even one, 2^24.
  EXPECT_EQ(integer.read_f32().value(), 16777216.0f);
  JsonReader negative("-2.5e-3");
  EXPECT_EQ(negative.read_f32().value(), -0.0025f);
}

TEST(JsonReader, DescribesFoundValues) {
  JsonValue v;
  v.kind = JsonValue::Kind::String;
  v.text = "a\"\\\x01\x7f";
  EXPECT_EQ(describe_found(v), "string \"a\\\"\\\\\\u{1}\\u{7f}\"");
  v.kind = JsonValue::Kind::Float;
  // 1e21 is printed in exponent form, unlike 1500.0 in the error table.
  v.float_value = 1e21;
  EXPECT_EQ(describe_found(v), "floating point `1e21`");
  v.kind = JsonValue::Kind::Signed;
  // Written as -9223372036854775807 - 1 because 9223372036854775808 does not fit a signed 64-bit
  // literal before negation.
  v.signed_value = -9223372036854775807 - 1;
  EXPECT_EQ(describe_found(v), "integer `-9223372036854775808`");
}

}  // namespace
}  // namespace hm
