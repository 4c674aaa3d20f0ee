/*
 * Quotes a text for CSV only when it holds a separator, a quote or a line break, doubling each
 * inner quote.
 */
#include "config/csv_field.hpp"

namespace hm {

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace hm
