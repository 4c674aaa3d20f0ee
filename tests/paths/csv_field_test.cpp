/*
 * Checks that csv_field wraps a field in double quotes only when it holds a comma, a double quote,
 * a carriage return or a line feed, doubling each quote inside. Every other byte passes through as
 * is, including tabs, semicolons, blanks, an embedded NUL and UTF-8 text, and the empty string
 * stays empty.
 */
#include "config/csv_field.hpp"

#include <gtest/gtest.h>

namespace hm {
namespace {

TEST(CsvField, QuotesOnlyForCommaQuoteOrLineBreak) {
  struct Case {
    std::string_view text;
    std::string_view field;
  } cases[] = {
      {"", ""},
      {R"(C:\Program Files\App\app.exe)", R"(C:\Program Files\App\app.exe)"},
      {"Example, Inc.", "\"Example, Inc.\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"only\rreturn", "\"only\rreturn\""},
      {"crlf\r\n", "\"crlf\r\n\""},
      {"semi;colon\ttab", "semi;colon\ttab"},
      {"  blanks  ", "  blanks  "},
      {",", "\",\""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.text), c.field) << c.text;
}

TEST(CsvField, KeepsEmbeddedNulAndNonAsciiBytes) {
  const std::string with_nul("a\0,b", 4);
  EXPECT_EQ(csv_field(with_nul), std::string("\"a\0,b\"", 6));
  EXPECT_EQ(csv_field("Zürich AG"), "Zürich AG");
}

}  // namespace
}  // namespace hm
