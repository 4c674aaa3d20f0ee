/*
 * Builds JSON text in one string as the caller makes begin, key, value and end calls. Every value
 * method first calls before_value, which either consumes the flag left by key or writes the comma
 * and, in pretty style, the line break and indent that separate siblings. levels_ has an entry per
 * open object or array: its count sets the indent and its empty flag chooses between a comma and
 * none. take hands the text over and resets all state for a new document.
 */
#include "core/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace hm {

JsonWriter::JsonWriter(Style style) : style_(style) {}

void JsonWriter::newline_and_indent() {
  out_ += '\n';
  // Two spaces per open level. close pops before calling this, so a closing bracket lines up with
  // its opener.
  out_.append(levels_.size() * 2, ' ');
}

void JsonWriter::before_value() {
  // A value right after its key stays on the key's line with no comma, since key already wrote the
  // separator.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no siblings to separate.
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (style_ == Style::Pretty) newline_and_indent();
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  levels_.push_back({true});
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back({false});
}

void JsonWriter::close(char bracket) {
  // An empty container closes on its opener's line, giving {} or []; a close with no open level
  // still writes the bracket.
  bool was_empty = levels_.empty() || levels_.back().empty;
  if (!levels_.empty()) levels_.pop_back();
  if (!was_empty && style_ == Style::Pretty) newline_and_indent();
  out_ += bracket;
}

void JsonWriter::end_object() { close('}'); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::u64(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void JsonWriter::i64(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void JsonWriter::f32(float value) {
  before_value();
  // Infinities and NaN have no JSON form, so they become null; 3.0f is written as 3.0 and 0.1f as
  // 0.1.
  out_ += std::isfinite(value) ? format_f32(value) : "null";
}

std::string JsonWriter::take() {
  std::string result = std::move(out_);
  out_.clear();
  levels_.clear();
  after_key_ = false;
  return result;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

namespace {

// Lays out the shortest round-trip digits of a to_chars scientific text ("-1.5e+03") as a plain
// decimal for exponents -5..15 and as d.ddde±x beyond, with ".0" on whole numbers.
std::string layout_shortest(std::string_view sci) {
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  // Collects the digits between the sign and the e without the point; -1.5e+03 gives digits 15 and
  // exponent 3.
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_pos; ++i)
    if (sci[i] != '.') digits += sci[i];
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int count = static_cast<int>(digits.size());
  // A negative exponent puts zeros after "0.", so 1.5e-03 becomes 0.0015. An exponent that reaches
  // past the digits pads zeros and adds .0, so 1.5e+03 becomes 1500.0 and 0e+00 becomes 0.0.
  // Otherwise the point moves inside the digits, so 1.2345e+02 becomes 123.45.
  if (exponent >= -5 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (exponent + 1 >= count) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent + 1));
    }
  } else {
    // The exponent is written with to_string, so it has no plus sign or leading zeros: 1.5e+20
    // becomes 1.5e20 and 2e-07 becomes 2e-7.
    out += digits[0];
    if (count > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
  return out;
}

template <class Float>
std::string format_shortest(Float value) {
  char buf[64];
  // Scientific format with no precision gives the shortest digits that read back to the same value
  // of this width.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  return layout_shortest(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

}  // namespace

std::string format_f32(float value) { return format_shortest(value); }
std::string format_f64(double value) { return format_shortest(value); }

}  // namespace hm
