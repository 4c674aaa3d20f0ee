/*
 * Checks JsonWriter's output text. write_sample makes one fixed sequence of begin, key, value and
 * end calls, and the first two tests compare its Pretty and Compact text in full. A later test
 * reuses one writer across several take calls. Others pin string escaping and the float text, both
 * to exact strings and by reading it back with from_chars.
 */
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace hm {
namespace {

// Nests an object inside an array inside an object and writes both empty container forms, so the
// separators after nested closes are exercised. 18446744073709551615 is the largest uint64 value.
void write_sample(JsonWriter& w) {
  w.begin_object();
  w.key("name");
  w.string("DE");
  w.key("count");
  w.u64(18446744073709551615ull);
  w.key("delta");
  w.i64(-7);
  w.key("on");
  w.boolean(true);
  w.key("none");
  w.null();
  w.key("list");
  w.begin_array();
  w.string("a");
  w.begin_object();
  w.key("x");
  w.f32(1440.0f);
  w.end_object();
  w.end_array();
  w.key("empty_list");
  w.begin_array();
  w.end_array();
  w.key("empty_map");
  w.begin_object();
  w.end_object();
  w.end_object();
}

TEST(JsonWriter, PrettyUsesTwoSpaceIndentAndNoFinalLineEnd) {
  JsonWriter w(JsonWriter::Style::Pretty);
  write_sample(w);
  EXPECT_EQ(w.take(),
            "{\n"
            "  \"name\": \"DE\",\n"
            "  \"count\": 18446744073709551615,\n"
            "  \"delta\": -7,\n"
            "  \"on\": true,\n"
            "  \"none\": null,\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    {\n"
            "      \"x\": 1440.0\n"
            "    }\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {}\n"
            "}");
}

TEST(JsonWriter, CompactIsOneLineWithoutSpaces) {
  JsonWriter w(JsonWriter::Style::Compact);
  write_sample(w);
  EXPECT_EQ(w.take(),
            "{\"name\":\"DE\",\"count\":18446744073709551615,\"delta\":-7,\"on\":true,\"none\":null,"
            "\"list\":[\"a\",{\"x\":1440.0}],\"empty_list\":[],\"empty_map\":{}}");
}

// take is called three times on one writer, so each take must leave the writer empty and back at
// top level. A bare scalar is a whole document.
TEST(JsonWriter, TopLevelEmptyContainersAndScalars) {
  JsonWriter w(JsonWriter::Style::Pretty);
  w.begin_object();
  w.end_object();
  EXPECT_EQ(w.take(), "{}");
  w.begin_array();
  w.end_array();
  EXPECT_EQ(w.take(), "[]");
  w.string("x");
  EXPECT_EQ(w.take(), "\"x\"");
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  JsonWriter w(JsonWriter::Style::Compact);
  w.string(std::string("q\"b\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 15));
  EXPECT_EQ(w.take(), "\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
  w.string(std::string_view("a\0b", 3));
  EXPECT_EQ(w.take(), "\"a\\u0000b\"");
}

// Whole values keep a trailing .0. 1e15 is written in full but 1e16 in exponent form, and 1e-5
// stays decimal while 1.5e-6 does not. Infinities and NaN become null.
TEST(JsonWriter, FloatsAreShortestRoundTrip) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {1440.0f, "1440.0"},  {-7.5f, "-7.5"},     {0.0f, "0.0"},         {-0.0f, "-0.0"},
      {0.1f, "0.1"},        {100.25f, "100.25"}, {1e-5f, "0.00001"},    {1.5e-6f, "1.5e-6"},
      {1e15f, "1000000000000000.0"},             {1e16f, "1e16"},       {3.4028235e38f, "3.4028235e38"},
      {16777216.0f, "16777216.0"},               {0.3f, "0.3"},         {123456.79f, "123456.79"},
  };
  for (const auto& c : cases) {
    JsonWriter w(JsonWriter::Style::Compact);
    w.f32(c.value);
    EXPECT_EQ(w.take(), c.text) << c.value;
  }
  JsonWriter w(JsonWriter::Style::Compact);
  w.begin_array();
  w.f32(std::numeric_limits<float>::infinity());
  w.f32(-std::numeric_limits<float>::infinity());
  w.f32(std::nanf(""));
  w.end_array();
  EXPECT_EQ(w.take(), "[null,null,null]");
}

TEST(JsonWriter, FloatTextReadsBackToTheSameValue) {
  // Includes the smallest normal float and the smallest subnormal, 1.4e-45.
  for (float v : {1.0e-30f, 7.006e-10f, 1.17549435e-38f, 1.4e-45f, 0.333333343f, 98765.4321f, 2.5e20f}) {
    std::string text = format_f32(v);
    float back = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(ec, std::errc()) << text;
    EXPECT_EQ(back, v) << text;
  }
}

}  // namespace
}  // namespace hm
