#include "core/json_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/json_writer.hpp"

namespace hm {

namespace {

// Syntax error texts. Each is raised through error_here or error_at_peek, so it is placed where
// the fault is met.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";

bool is_whitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

JsonError unplaced(std::string message) { return JsonError{std::move(message), 0, 0}; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // The lead byte sets the length and the allowed range of the first continuation byte. E0 needs
    // A0..BF and F0 needs 90..BF, which refuses overlong forms. ED allows only 80..9F, which keeps
    // out surrogates, and F4 allows only 80..8F, which stays at or below U+10FFFF. C0, C1 and
    // F5..FF never start a sequence. For example, E0 80 80 fails because 80 is below A0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails before any continuation byte is read.
    if (i + len > s.size()) return false;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      unsigned char ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// Encodes one code point as one to four bytes; callers pass only values below 0x110000 that are
// not surrogates. For U+00E9, 0xC0 | (0xE9 >> 6) is 0xC3 and 0x80 | (0xE9 & 0x3F) is 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A text in double quotes with quote, backslash and control characters escaped, as the
// "string \"...\"" part of an error names what was found.
std::string quote_found_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // 0x100 is above every byte value, so it can mark that no control character was found.
    std::uint32_t control = 0x100;  // none
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) control = c;
    // C1 control characters (U+0080..U+009F, encoded C2 80..C2 9F).
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char n = static_cast<unsigned char>(text[i + 1]);
      // The pair C2 80..C2 9F is consumed as one character. A C2 followed by anything else is
      // copied byte by byte.
      if (n >= 0x80 && n <= 0x9F) {
        control = n;
        ++i;
      }
    }
    if (control != 0x100) {
      out += "\\u{";
      if (control >= 0x10) out += kHex[control >> 4];
      out += kHex[control & 0xF];
      out += '}';
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

// The "found" part of type and value errors. describe_found and invalid_type_here share these, so
// both name a value the same way.
std::string found_integer(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_integer(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_float(double v) { return "floating point `" + format_f64(v) + "`"; }
std::string found_big_integer(std::string_view digits) { return "integer `" + std::string(digits) + "`"; }

}  // namespace

std::string JsonError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Names a value already read as a JsonValue with the same words invalid_type_here uses for a value
// met in the text. The return after the switch is reached only for a kind outside the enum.
std::string describe_found(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Unsigned: return found_integer(value.unsigned_value);
    case JsonValue::Kind::Signed: return found_integer(value.signed_value);
    case JsonValue::Kind::Float: return found_float(value.float_value);
    case JsonValue::Kind::BigInteger: return found_big_integer(value.text);
    case JsonValue::Kind::String: return "string " + quote_found_text(value.text);
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  return "null";
}

// These build errors with no position. The reader's callers pass them through place(), or return
// them from a visitor, where read_struct places them.
JsonError invalid_type_error(std::string_view found, std::string_view expecting) {
  return unplaced("invalid type: " + std::string(found) + ", expected " + std::string(expecting));
}
JsonError invalid_value_error(std::string_view found, std::string_view expecting) {
  return unplaced("invalid value: " + std::string(found) + ", expected " + std::string(expecting));
}
JsonError invalid_length_error(std::size_t length, std::string_view expecting) {
  return unplaced("invalid length " + std::to_string(length) + ", expected " + std::string(expecting));
}
JsonError missing_field_error(std::string_view key) { return unplaced("missing field `" + std::string(key) + "`"); }
JsonError duplicate_field_error(std::string_view key) {
  return unplaced("duplicate field `" + std::string(key) + "`");
}
// One name is written "`a`", two as "`a` or `b`", and three or more as "one of `a`, `b`, `c`". An
// empty list leaves "one of " with nothing after it.
JsonError unknown_variant_error(std::string_view name, std::span<const std::string_view> variants) {
  std::string expected;
  if (variants.size() == 1) {
    expected = "`" + std::string(variants[0]) + "`";
  } else if (variants.size() == 2) {
    expected = "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i) expected += ", ";
      expected += "`" + std::string(variants[i]) + "`";
    }
  }
  return unplaced("unknown variant `" + std::string(name) + "`, expected " + expected);
}

// ---- positions and low-level scanning ----

JsonReader::JsonReader(std::string_view input) : input_(input) {}

std::optional<unsigned char> JsonReader::peek() const {
  if (index_ >= input_.size()) return std::nullopt;
  return static_cast<unsigned char>(input_[index_]);
}

unsigned char JsonReader::peek_or_null() const { return peek().value_or('\0'); }

// Advances only when a byte was there, so at the end index_ stays at input_.size() and further
// calls keep returning empty.
std::optional<unsigned char> JsonReader::next_char() {
  auto c = peek();
  if (c) ++index_;
  return c;
}

// Skips only the four JSON whitespace bytes. It returns the first other byte without consuming it,
// or empty at the end.
std::optional<unsigned char> JsonReader::skip_whitespace() {
  while (index_ < input_.size() && is_whitespace(static_cast<unsigned char>(input_[index_]))) ++index_;
  return peek();
}

JsonError JsonReader::position_of(std::size_t index, std::string_view message) const {
  std::string_view before = input_.substr(0, index);
  std::size_t last_newline = before.rfind('\n');
  std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
  return JsonError{std::string(message), line, index - start_of_line};
}

JsonError JsonReader::error_here(std::string_view message) const { return position_of(index_, message); }

// error_here names the last byte consumed, and this names the next one: with index_ at the x
// above, the column is again 3. At the end the index is clamped to the input size.
JsonError JsonReader::error_at_peek(std::string_view message) const {
  return position_of(std::min(input_.size(), index_ + 1), message);
}

// An error that already has a line passes through unchanged, so an error placed deep inside a
// visitor keeps its own position.
JsonError JsonReader::place(JsonError error) const {
  if (error.line == 0) {
    JsonError placed = error_here(error.message);
    return placed;
  }
  return error;
}

// Counts nesting down in remaining_depth_. The error is raised when the count reaches zero, at the
// bracket that has not yet been consumed. read_struct and read_enum call leave after the contents.
JsonResult<bool> JsonReader::enter() {
  if (--remaining_depth_ == 0) return std::unexpected(error_at_peek(kRecursionLimit));
  return true;
}

// Checks the letters after the first one, which the caller has consumed. Each letter is consumed
// before it is compared, so for "nulx" the error names the x, and "nul" at the end gives the EOF
// error.
JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = next_char();
    if (!c) return std::unexpected(error_here(kEofValue));
    if (*c != static_cast<unsigned char>(expected)) return std::unexpected(error_here(kExpectedIdent));
  }
  return {};
}

// ---- numbers ----

JsonResult<JsonReader::Number> JsonReader::parse_integer(bool positive) {
  // For a negative number the caller has already eaten the '-', so start steps back one byte and
  // the number's text includes its sign.
  const std::size_t start = positive ? index_ : index_ - 1;
  auto c = next_char();
  if (!c) return std::unexpected(error_here(kEofValue));
  // A leading 0 may be followed only by a fraction or an exponent, so "01" fails at the 1.
  if (*c == '0') {
    if (is_digit(peek_or_null())) return std::unexpected(error_at_peek(kInvalidNumber));
    return parse_number_tail(start, positive, 0, false);
  }
  if (!is_digit(*c)) return std::unexpected(error_here(kInvalidNumber));
  std::uint64_t significand = *c - '0';
  bool overflowed = false;
  while (is_digit(peek_or_null())) {
    std::uint64_t digit = peek_or_null() - '0';
    // significand * 10 + digit stays within 64 bits exactly when significand <= (max - digit) /
    // 10. 18446744073709551615 fits. For ...616, the last step has significand 1844674407370955161
    // against a bound of 1844674407370955160, so it overflows. After that, digits are still
    // consumed but no longer added, and the text is parsed again later.
    if (!overflowed && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflowed = true;
    if (!overflowed) significand = significand * 10 + digit;
    eat();
  }
  return parse_number_tail(start, positive, significand, overflowed);
}

JsonResult<void> JsonReader::scan_fraction_digits() {
  eat();  // '.'
  bool any = false;
  while (is_digit(peek_or_null())) {
    eat();
    any = true;
  }
  // At least one digit must follow the point: "1." at the end is an EOF error, and "1.x" is an
  // invalid number.
  if (!any) return std::unexpected(error_at_peek(peek() ? kInvalidNumber : kEofValue));
  return {};
}

JsonResult<void> JsonReader::scan_exponent() {
  eat();  // 'e' or 'E'
  // The sign is optional but one digit must follow: "1e" and "1e+" at the end are EOF errors, and
  // "1ex" is an invalid number.
  if (peek_or_null() == '+' || peek_or_null() == '-') eat();
  auto c = next_char();
  if (!c) return std::unexpected(error_here(kEofValue));
  if (!is_digit(*c)) return std::unexpected(error_here(kInvalidNumber));
  while (is_digit(peek_or_null())) eat();
  return {};
}

JsonResult<JsonReader::Number> JsonReader::parse_number_tail(std::size_t start, bool positive, std::uint64_t significand,
                                                             bool overflowed) {
  bool is_float = false;
  if (peek_or_null() == '.') {
    if (auto r = scan_fraction_digits(); !r) return std::unexpected(r.error());
    is_float = true;
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    if (auto r = scan_exponent(); !r) return std::unexpected(r.error());
    is_float = true;
  }
  Number n{};
  n.start = start;
  n.end = index_;
  // A plain integer that fits becomes Unsigned when positive.
  if (!is_float && !overflowed) {
    if (positive) {
      n.kind = Number::Kind::Unsigned;
      n.u = significand;
      return n;
    }
    // A negative integer becomes Signed down to -2^63. That bound is taken with <= and set from
    // numeric_limits, since 2^63 itself has no int64 form. "-0" has significand 0 and so falls
    // through to the float path.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::Signed;
      n.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(significand);
      return n;
    }
  }
  // Everything else is parsed again whole by strtod, which accepts every form JSON allows. A
  // result too large for a double, such as 1e400, is refused; one too small becomes zero or
  // subnormal.
  std::string text(input_.substr(start, index_ - start));
  double value = std::strtod(text.c_str(), nullptr);
  if (std::isinf(value)) return std::unexpected(error_here(kNumberOutOfRange));
  // An integer beyond 64 bits stays an integer (a value too large or too small for every integer
  // field); "-0" is read as a float.
  n.kind = !is_float && (overflowed || significand != 0) ? Number::Kind::BigInteger : Number::Kind::Float;
  // For a BigInteger, f holds the nearest double: "-9223372036854775809" keeps its text and about
  // -9.22e18.
  n.f = value;
  return n;
}

// Checks the same number syntax as parse_integer and parse_number_tail without computing a value,
// and is used by skip_value; the caller has already eaten any '-'. A fraction with no digits is
// reported as an invalid number here even at the end of the text.
JsonResult<void> JsonReader::skip_integer() {
  unsigned char c = peek_or_null();
  if (peek()) eat();
  if (c == '0') {
    if (is_digit(peek_or_null())) return std::unexpected(error_at_peek(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) eat();
  } else {
    return std::unexpected(error_here(kInvalidNumber));
  }
  if (peek_or_null() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek_or_null())) {
      eat();
      any = true;
    }
    if (!any) return std::unexpected(error_at_peek(kInvalidNumber));
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    unsigned char d = peek_or_null();
    if (peek()) eat();
    if (!is_digit(d)) return std::unexpected(error_here(kInvalidNumber));
    while (is_digit(peek_or_null())) eat();
  }
  return {};
}

// ---- strings ----

JsonResult<std::uint16_t> JsonReader::decode_hex_escape() {
  // With fewer than four bytes left, the reader moves to the end so the EOF error is placed there.
  // Otherwise all four bytes are consumed before a bad digit is reported, so the error falls just
  // after the escape.
  if (input_.size() - index_ < 4) {
    index_ = input_.size();
    return std::unexpected(error_here(kEofString));
  }
  std::uint16_t value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    char c = input_[index_ + static_cast<std::size_t>(k)];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) ok = false;
    value = static_cast<std::uint16_t>(value * 16 + (digit < 0 ? 0 : digit));
  }
  index_ += 4;
  if (!ok) return std::unexpected(error_here(kInvalidEscape));
  return value;
}

// Called with the backslash consumed; each simple escape appends one byte.
JsonResult<void> JsonReader::parse_escape(std::string& out) {
  auto c = next_char();
  if (!c) return std::unexpected(error_here(kEofString));
  switch (*c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error_here(kInvalidEscape));
  }
  auto n = decode_hex_escape();
  if (!n) return std::unexpected(n.error());
  if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error_here(kLoneSurrogate));
  if (*n < 0xD800 || *n > 0xDBFF) {
    append_utf8(out, *n);
    return {};
  }
  for (char expected : {'\\', 'u'}) {
    auto p = peek();
    if (!p) return std::unexpected(error_here(kEofString));
    eat();
    if (*p != static_cast<unsigned char>(expected)) return std::unexpected(error_here(kEndOfHexEscape));
  }
  auto n2 = decode_hex_escape();
  if (!n2) return std::unexpected(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error_here(kLoneSurrogate));
  append_utf8(out, ((static_cast<std::uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
  return {};
}

// Moves past the bytes of a string that need no attention: up to a quote, a backslash, a
// control character or the end of the input.
void JsonReader::skip_plain_string_bytes() {
  while (index_ < input_.size()) {
    unsigned char c = static_cast<unsigned char>(input_[index_]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++index_;
  }
}

// Called after the opening quote. Plain runs are copied in bulk from `start` when an escape or the
// closing quote is met. The whole decoded text is checked as UTF-8 once, so a fault anywhere is
// reported just after the closing quote. Escapes always append valid UTF-8, so only raw bytes can
// fail.
JsonResult<std::string> JsonReader::parse_string_body() {
  std::string out;
  std::size_t start = index_;
  for (;;) {
    skip_plain_string_bytes();
    if (index_ == input_.size()) return std::unexpected(error_here(kEofString));
    unsigned char c = static_cast<unsigned char>(input_[index_]);
    if (c == '"') {
      out.append(input_.substr(start, index_ - start));
      ++index_;
      if (!valid_utf8(out)) return std::unexpected(error_here(kInvalidCodePoint));
      return out;
    }
    if (c == '\\') {
      out.append(input_.substr(start, index_ - start));
      ++index_;
      if (auto r = parse_escape(out); !r) return std::unexpected(r.error());
      start = index_;
      continue;
    }
    // JSON requires a raw byte below 0x20 to be escaped; the error is placed just after that byte.
    ++index_;
    return std::unexpected(error_here(kControlCharacter));
  }
}

JsonResult<void> JsonReader::skip_string_body() {
  // Strings must be valid UTF-8 where they are skipped too. The plain runs are checked one by
  // one (a run ends only at an ASCII byte, which no valid sequence holds), and a fault is
  // reported where parse_string_body reports it: at the closing quote, after any other fault.
  bool valid = true;
  for (;;) {
    const std::size_t run = index_;
    skip_plain_string_bytes();
    // Once a run has failed, later runs are not checked, since the result is already decided.
    if (valid) valid = valid_utf8(input_.substr(run, index_ - run));
    if (index_ == input_.size()) return std::unexpected(error_here(kEofString));
    unsigned char c = static_cast<unsigned char>(input_[index_]);
    if (c == '"') {
      ++index_;
      if (!valid) return std::unexpected(error_here(kInvalidCodePoint));
      return {};
    }
    // skip_plain_string_bytes stops only at a quote, a backslash, a control byte or the end, so
    // any other byte here is a control byte.
    if (c != '\\') return std::unexpected(error_here(kControlCharacter));
    ++index_;
    auto e = next_char();
    if (!e) return std::unexpected(error_here(kEofString));
    switch (*e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u':
        // Only the four hex digits are checked, and the decoded value is dropped.
        if (auto r = decode_hex_escape(); !r) return std::unexpected(r.error());
        break;
      default: return std::unexpected(error_here(kInvalidEscape));
    }
  }
}

// ---- type errors ----

// Consumes the value that is not of the expected kind (scalars only) and names it; an error
// while consuming it is returned as is.
JsonResult<std::string> JsonReader::invalid_type_here() {
  // Scalars are read in full, so the error can quote them and is placed just after them. For '['
  // and '{' only the word is given and nothing is consumed.
  switch (peek_or_null()) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
      return std::string("null");
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
      return std::string("boolean `true`");
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
      return std::string("boolean `false`");
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      bool positive = peek_or_null() != '-';
      if (!positive) eat();
      auto n = parse_integer(positive);
      if (!n) return std::unexpected(n.error());
      if (n->kind == Number::Kind::Unsigned) return found_integer(n->u);
      if (n->kind == Number::Kind::Signed) return found_integer(n->i);
      if (n->kind == Number::Kind::BigInteger) return found_big_integer(number_text(*n));
      return found_float(n->f);
    }
    case '"': {
      eat();
      auto s = parse_string_body();
      if (!s) return std::unexpected(s.error());
      return "string " + quote_found_text(*s);
    }
    case '[': return std::string("sequence");
    case '{': return std::string("map");
    default: return std::unexpected(error_at_peek(kExpectedValue));
  }
}

JsonError JsonReader::peek_invalid_type(std::string_view expecting) {
  auto found = invalid_type_here();
  if (!found) return found.error();
  return place(invalid_type_error(*found, expecting));
}

// ---- typed reads ----

JsonResult<std::string> JsonReader::read_string(std::string_view expecting) {
  // Any value that does not start with a quote is named by peek_invalid_type under the caller's
  // `expecting`.
  auto c = skip_whitespace();
  if (!c) return std::unexpected(error_at_peek(kEofValue));
  if (*c != '"') return std::unexpected(peek_invalid_type(expecting));
  eat();
  return parse_string_body();
}

JsonResult<bool> JsonReader::read_bool() {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(error_at_peek(kEofValue));
  if (*c == 't' || *c == 'f') {
    eat();
    if (auto r = parse_ident(*c == 't' ? "rue" : "alse"); !r) return std::unexpected(r.error());
    return *c == 't';
  }
  return std::unexpected(peek_invalid_type("a boolean"));
}

// Only '-' or a digit can start a number. The '-' is eaten here and parse_integer is told the
// sign.
JsonResult<JsonReader::Number> JsonReader::read_number(std::string_view expecting) {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(error_at_peek(kEofValue));
  if (*c == '-') {
    eat();
    return parse_integer(false);
  }
  if (is_digit(*c)) return parse_integer(true);
  return std::unexpected(peek_invalid_type(expecting));
}

// A negative or too-large integer has the right type but a wrong value, while a float has the
// wrong type. Reading a u8 from 256 gives "invalid value: integer `256`, expected u8", and reading
// it from 1.5 gives an invalid type error.
JsonResult<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view expecting) {
  auto n = read_number(expecting);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u > max) return std::unexpected(place(invalid_value_error(found_integer(n->u), expecting)));
      return n->u;
    case Number::Kind::Signed:
      return std::unexpected(place(invalid_value_error(found_integer(n->i), expecting)));
    case Number::Kind::BigInteger:
      return std::unexpected(place(invalid_value_error(found_big_integer(number_text(*n)), expecting)));
    case Number::Kind::Float:
      return std::unexpected(place(invalid_type_error(found_float(n->f), expecting)));
  }
  // Reached only for a kind outside the enum.
  return 0;
}

namespace {
template <class Narrow>
JsonResult<Narrow> narrow(JsonResult<std::uint64_t> value) {
  // The cast keeps every value, because read_unsigned has already refused anything above the
  // narrow type's maximum.
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<Narrow>(*value);
}
}  // namespace

JsonResult<std::uint8_t> JsonReader::read_u8() { return narrow<std::uint8_t>(read_unsigned(0xFF, "u8")); }
JsonResult<std::uint16_t> JsonReader::read_u16() { return narrow<std::uint16_t>(read_unsigned(0xFFFF, "u16")); }
JsonResult<std::uint32_t> JsonReader::read_u32() { return narrow<std::uint32_t>(read_unsigned(0xFFFFFFFF, "u32")); }
JsonResult<std::uint64_t> JsonReader::read_u64() { return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64"); }

JsonResult<std::int64_t> JsonReader::read_i64() {
  auto n = read_number("i64");
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::Unsigned:
      // A positive value above INT64_MAX is an invalid value rather than being wrapped to a
      // negative one.
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(place(invalid_value_error(found_integer(n->u), "i64")));
      return static_cast<std::int64_t>(n->u);
    case Number::Kind::Signed: return n->i;
    case Number::Kind::BigInteger:
      return std::unexpected(place(invalid_value_error(found_big_integer(number_text(*n)), "i64")));
    case Number::Kind::Float: return std::unexpected(place(invalid_type_error(found_float(n->f), "i64")));
  }
  return 0;
}

JsonResult<float> JsonReader::read_f32() {
  auto n = read_number("f32");
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    // Integer kinds are converted directly and may round: 16777217 becomes 16777216.
    case Number::Kind::Unsigned: return static_cast<float>(n->u);
    case Number::Kind::Signed: return static_cast<float>(n->i);
    case Number::Kind::BigInteger:
    case Number::Kind::Float: {
      // Straight from the text, so the value is the nearest float and not a rounded double.
      std::string text(input_.substr(n->start, n->end - n->start));
      return std::strtof(text.c_str(), nullptr);
    }
  }
  return 0.0f;
}

JsonResult<UtcTime> JsonReader::read_timestamp() {
  // The expecting text is what the type error names when the value is not a string. A string that
  // parse_rfc3339 refuses gets that function's own message, placed just after the closing quote.
  auto text = read_string("an RFC 3339 formatted date and time string");
  if (!text) return std::unexpected(text.error());
  auto time = parse_rfc3339(*text);
  if (!time) return std::unexpected(error_here(time.error()));
  return *time;
}

JsonResult<IpAddr> JsonReader::read_ip() {
  auto text = read_string("IP address");
  if (!text) return std::unexpected(text.error());
  auto ip = parse_ip(*text);
  // A bad address gets parse_ip's single syntax message, placed just after the closing quote.
  if (!ip) return std::unexpected(error_here(ip.error()));
  return *ip;
}

JsonResult<void> JsonReader::read_unit() {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(error_at_peek(kEofValue));
  if (*c == 'n') {
    eat();
    return parse_ident("ull");
  }
  return std::unexpected(peek_invalid_type("unit"));
}

JsonResult<bool> JsonReader::take_null() {
  // Consumes nothing unless the next value starts with 'n', so on false the caller reads the value
  // itself. The end of the input also gives false, which leaves the EOF error to that read.
  if (skip_whitespace() != 'n') return false;
  eat();
  if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
  return true;
}

// ---- arrays and objects ----

JsonResult<bool> JsonReader::SeqAccess::next() {
  // Call before each element: true means an element follows and the caller must read it, false
  // means ']' is next. The ']' is left for end_seq. first_ lets the first element come without a
  // comma; later ones need one, and "[1,]" fails with a trailing comma error.
  JsonReader& r = reader_;
  auto c = r.skip_whitespace();
  if (c == ']') return false;
  if (c == ',' && !first_) {
    r.eat();
    c = r.skip_whitespace();
  } else if (c) {
    if (!first_) return std::unexpected(r.error_at_peek(kExpectedListCommaOrEnd));
    first_ = false;
  } else {
    return std::unexpected(r.error_at_peek(kEofList));
  }
  if (c == ']') return std::unexpected(r.error_at_peek(kTrailingComma));
  if (!c) return std::unexpected(r.error_at_peek(kEofValue));
  return true;
}

// Follows the same rules as SeqAccess::next for commas and '}', which is left for end_map. A key
// must be a string and is decoded in full, escapes included. The caller then calls value() before
// reading the member.
JsonResult<std::optional<std::string>> JsonReader::MapAccess::next_key() {
  JsonReader& r = reader_;
  auto c = r.skip_whitespace();
  if (c == '}') return std::optional<std::string>();
  if (c == ',' && !first_) {
    r.eat();
    c = r.skip_whitespace();
  } else if (c) {
    if (!first_) return std::unexpected(r.error_at_peek(kExpectedObjectCommaOrEnd));
    first_ = false;
  } else {
    return std::unexpected(r.error_at_peek(kEofObject));
  }
  if (c == '"') {
    r.eat();
    auto key = r.parse_string_body();
    if (!key) return std::unexpected(key.error());
    return std::optional<std::string>(std::move(*key));
  }
  if (c == '}') return std::unexpected(r.error_at_peek(kTrailingComma));
  if (c) return std::unexpected(r.error_at_peek(kKeyMustBeString));
  return std::unexpected(r.error_at_peek(kEofValue));
}

// Consumes the ':' and hands back the same reader, now positioned at the member's value.
JsonResult<JsonReader*> JsonReader::MapAccess::value() {
  JsonReader& r = reader_;
  auto c = r.skip_whitespace();
  if (c == ':') {
    r.eat();
    return &r;
  }
  if (c) return std::unexpected(r.error_at_peek(kExpectedColon));
  return std::unexpected(r.error_at_peek(kEofObject));
}

// Runs after the visitor has returned. A visitor that read only the first element of "[1,2]"
// leaves ",2", which gives trailing characters, while "[1,]" gives a trailing comma.
JsonResult<void> JsonReader::end_seq() {
  auto c = skip_whitespace();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    return std::unexpected(error_at_peek(skip_whitespace() == ']' ? kTrailingComma : kTrailingCharacters));
  }
  return std::unexpected(error_at_peek(c ? kTrailingCharacters : kEofList));
}

JsonResult<void> JsonReader::end_map() {
  auto c = skip_whitespace();
  if (c == '}') {
    eat();
    return {};
  }
  // A comma here is always reported as a trailing comma, whatever follows it.
  if (c == ',') return std::unexpected(error_at_peek(kTrailingComma));
  return std::unexpected(error_at_peek(c ? kTrailingCharacters : kEofObject));
}

// Opens whichever bracket has a visitor; a bracket whose visitor is null counts as the wrong type.
// The depth is counted before the bracket is eaten, so the limit error points at the bracket, and
// it is released before the closing bracket is checked. The closing check runs even when the
// visitor has failed.
JsonResult<void> JsonReader::read_struct(std::string_view expecting, const SeqVisitor& visit_seq,
                                         const MapVisitor& visit_map) {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(error_at_peek(kEofValue));
  if ((*c == '[' && visit_seq) || (*c == '{' && visit_map)) {
    if (auto e = enter(); !e) return std::unexpected(e.error());
    eat();
    JsonResult<void> ret;
    JsonResult<void> end;
    if (*c == '[') {
      SeqAccess seq(*this);
      ret = visit_seq(seq);
      leave();
      end = end_seq();
    } else {
      MapAccess map(*this);
      ret = visit_map(map);
      leave();
      end = end_map();
    }
    // The visitor's own error wins; a record error is placed after the closing bracket.
    if (!ret) return std::unexpected(place(std::move(ret.error())));
    if (!end) return std::unexpected(end.error());
    return {};
  }
  // Names what was found, which is "sequence" or "map" for a bracket that has no visitor.
  return std::unexpected(peek_invalid_type(expecting));
}

JsonResult<void> JsonReader::read_seq(std::string_view expecting, const SeqVisitor& visit) {
  return read_struct(expecting, visit, nullptr);
}

JsonResult<void> JsonReader::read_map(std::string_view expecting, const MapVisitor& visit) {
  return read_struct(expecting, nullptr, visit);
}

// ---- enumerations ----

JsonResult<std::size_t> JsonReader::read_identifier(std::span<const std::string_view> variants) {
  // Returns the index of the matching name in `variants`. An unknown name is placed just after its
  // closing quote.
  auto name = read_string("variant identifier");
  if (!name) return std::unexpected(name.error());
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == *name) return i;
  return std::unexpected(place(unknown_variant_error(*name, variants)));
}

// Accepts either a bare name, for which read_payload gets no reader, or an object with one member
// whose key is the name and whose value read_payload reads through this reader. A second member
// fails at the '}' check. A value of any other kind is reported as "expected value", not as a type
// error.
JsonResult<std::size_t> JsonReader::read_enum(
    std::span<const std::string_view> variants,
    const std::function<JsonResult<void>(std::size_t, JsonReader*)>& read_payload) {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(error_at_peek(kEofValue));
  if (*c == '"') {
    auto index = read_identifier(variants);
    if (!index) return index;
    if (auto r = read_payload(*index, nullptr); !r) return std::unexpected(r.error());
    return index;
  }
  if (*c != '{') return std::unexpected(error_at_peek(kExpectedValue));
  if (auto e = enter(); !e) return std::unexpected(e.error());
  eat();
  auto index = read_identifier(variants);
  if (!index) return index;
  auto c2 = skip_whitespace();
  if (c2 != ':') return std::unexpected(error_at_peek(c2 ? kExpectedColon : kEofObject));
  eat();
  if (auto r = read_payload(*index, this); !r) return std::unexpected(r.error());
  leave();
  auto close = skip_whitespace();
  if (close == '}') {
    eat();
    return index;
  }
  return std::unexpected(error_here(close ? kExpectedValue : kEofObject));
}

// In object form the payload must be null, so "A" and {"A":null} both give A's index.
JsonResult<std::size_t> JsonReader::read_unit_enum(std::span<const std::string_view> variants) {
  return read_enum(variants, [](std::size_t, JsonReader* payload) -> JsonResult<void> {
    if (payload) return payload->read_unit();
    return {};
  });
}

// ---- any value ----

JsonResult<JsonValue> JsonReader::read_any() {
  // Builds a tree of the value. Nested arrays and objects go through read_seq and read_map, so
  // enter limits the depth here too. A BigInteger keeps both its text and its nearest double.
  auto c = skip_whitespace();
  if (!c) return std::unexpected(error_at_peek(kEofValue));
  JsonValue v;
  switch (*c) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
      return v;
    case 't':
    case 'f':
      eat();
      if (auto r = parse_ident(*c == 't' ? "rue" : "alse"); !r) return std::unexpected(r.error());
      v.kind = JsonValue::Kind::Bool;
      v.boolean = *c == 't';
      return v;
    case '"': {
      eat();
      auto s = parse_string_body();
      if (!s) return std::unexpected(s.error());
      v.kind = JsonValue::Kind::String;
      v.text = std::move(*s);
      return v;
    }
    case '[':
    case '{': {
      JsonResult<void> r;
      if (*c == '[') {
        v.kind = JsonValue::Kind::Array;
        // The visitor reads elements until next() reports ']', and read_seq then consumes that
        // bracket.
        r = read_seq("", [&](SeqAccess& seq) -> JsonResult<void> {
          for (;;) {
            auto more = seq.next();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            auto item = read_any();
            if (!item) return std::unexpected(item.error());
            v.items.push_back(std::move(*item));
          }
        });
      } else {
        v.kind = JsonValue::Kind::Object;
        r = read_map("", [&](MapAccess& map) -> JsonResult<void> {
          for (;;) {
            auto key = map.next_key();
            if (!key) return std::unexpected(key.error());
            if (!*key) return {};
            auto at = map.value();
            if (!at) return std::unexpected(at.error());
            auto item = read_any();
            if (!item) return std::unexpected(item.error());
            // Members are kept in text order, and a key that repeats is kept each time.
            v.members.emplace_back(std::move(**key), std::move(*item));
          }
        });
      }
      if (!r) return std::unexpected(r.error());
      return v;
    }
    default: break;
  }
  if (*c == '-' || is_digit(*c)) {
    bool positive = *c != '-';
    if (!positive) eat();
    auto n = parse_integer(positive);
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
      case Number::Kind::Unsigned: v.kind = JsonValue::Kind::Unsigned; v.unsigned_value = n->u; break;
      case Number::Kind::Signed: v.kind = JsonValue::Kind::Signed; v.signed_value = n->i; break;
      case Number::Kind::Float: v.kind = JsonValue::Kind::Float; v.float_value = n->f; break;
      case Number::Kind::BigInteger:
        v.kind = JsonValue::Kind::BigInteger;
        v.text = number_text(*n);
        v.float_value = n->f;
        break;
    }
    return v;
  }
  return std::unexpected(error_at_peek(kExpectedValue));
}

// Walks any value without recursion and checks its syntax, strings and numbers included. `outer`
// stacks the containers still open above the current one. `enclosing` holds the container whose
// element has just finished, and `frame` is set when a bracket has just been opened.
JsonResult<void> JsonReader::skip_value() {
  // Iterative, so a skipped value may nest as deep as it likes.
  std::vector<char> outer;
  std::optional<char> enclosing;
  for (;;) {
    auto c = skip_whitespace();
    if (!c) return std::unexpected(error_at_peek(kEofValue));
    std::optional<char> frame;
    switch (*c) {
      case 'n':
      case 't':
      case 'f':
        eat();
        if (auto r = parse_ident(*c == 'n' ? "ull" : *c == 't' ? "rue" : "alse"); !r) return r;
        break;
      case '-':
        eat();
        if (auto r = skip_integer(); !r) return r;
        break;
      case '"':
        eat();
        if (auto r = skip_string_body(); !r) return r;
        break;
      case '[':
      case '{':
        // Opening a new container pushes the one it sits in, so `outer` keeps every level that is
        // still open.
        if (enclosing) outer.push_back(*enclosing);
        enclosing.reset();
        eat();
        frame = static_cast<char>(*c);
        break;
      default:
        if (!is_digit(*c)) return std::unexpected(error_at_peek(kExpectedValue));
        if (auto r = skip_integer(); !r) return r;
    }

    // Right after an opening bracket no comma is allowed, since an element or the close must
    // follow. After an element, a comma or the close must follow. A top-level scalar ends the walk
    // at once.
    bool accept_comma;
    char current;
    if (frame) {
      accept_comma = false;
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!outer.empty()) {
      accept_comma = true;
      current = outer.back();
      outer.pop_back();
    } else {
      return {};
    }

    // A close pops to the container around it, which then expects a comma or its own close. For
    // "[1,{}]": after 1 the comma is eaten, '{' pushes '[', '}' closes back to '[', and ']' finds
    // `outer` empty and returns.
    for (;;) {
      auto p = skip_whitespace();
      if (p == ',' && accept_comma) {
        eat();
        break;
      }
      bool closes = (p == ']' && current == '[') || (p == '}' && current == '{');
      if (!closes) {
        if (!p) return std::unexpected(error_at_peek(current == '[' ? kEofList : kEofObject));
        if (accept_comma)
          return std::unexpected(error_at_peek(current == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
        // Just after an opening bracket, anything else is taken as the first element and read on
        // the next pass.
        break;
      }
      eat();
      if (outer.empty()) return {};
      current = outer.back();
      outer.pop_back();
      accept_comma = true;
    }

    // In an object, each element is a string key and a colon, checked here, before its value is
    // read on the next pass.
    if (current == '{') {
      auto k = skip_whitespace();
      if (k != '"') return std::unexpected(error_at_peek(k ? kKeyMustBeString : kEofObject));
      eat();
      if (auto r = skip_string_body(); !r) return r;
      auto colon = skip_whitespace();
      if (colon != ':') return std::unexpected(error_at_peek(colon ? kExpectedColon : kEofObject));
      eat();
    }
    enclosing = current;
  }
}

// Only whitespace may follow the top-level value.
JsonResult<void> JsonReader::end() {
  if (skip_whitespace()) return std::unexpected(error_at_peek(kTrailingCharacters));
  return {};
}

// ---- records ----

JsonResult<std::uint64_t> read_record(JsonReader& reader, std::string_view name, std::span<const RecordField> fields,
                                      const std::function<JsonResult<void>(std::size_t, JsonReader&)>& read_field) {
  // Bit i of `present` is set once field i has been read, so there may be at most 64 fields. The
  // mask is returned to the caller.
  std::uint64_t present = 0;
  const std::string expecting = "struct " + std::string(name);
  // In array form the elements fill the fields in order. Fewer elements are allowed only when
  // every missing field is optional; otherwise the error reads, for example, "invalid length 1,
  // expected struct P with 3 elements". Elements beyond the field count are left unread, and
  // end_seq reports them as trailing characters.
  auto visit_seq = [&](JsonReader::SeqAccess& seq) -> JsonResult<void> {
    std::size_t count = 0;
    for (; count < fields.size(); ++count) {
      auto more = seq.next();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto r = read_field(count, reader); !r) return r;
      present |= std::uint64_t{1} << count;
    }
    for (std::size_t i = count; i < fields.size(); ++i)
      if (fields[i].required)
        return std::unexpected(invalid_length_error(
            count, expecting + " with " + std::to_string(fields.size()) + " elements"));
    return {};
  };
  auto visit_map = [&](JsonReader::MapAccess& map) -> JsonResult<void> {
    for (;;) {
      auto key = map.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::size_t index = fields.size();
      // Keys are matched by linear search. A key seen twice is refused before its value is read,
      // and an unknown key has its value skipped. Missing required fields are found only after the
      // last member.
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].key == **key) index = i;
      if (index < fields.size() && (present >> index & 1)) return std::unexpected(duplicate_field_error(**key));
      auto at = map.value();
      if (!at) return std::unexpected(at.error());
      if (index == fields.size()) {
        if (auto r = reader.skip_value(); !r) return r;
        continue;
      }
      if (auto r = read_field(index, reader); !r) return r;
      present |= std::uint64_t{1} << index;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !(present >> i & 1)) return std::unexpected(missing_field_error(fields[i].key));
    return {};
  };
  auto r = reader.read_struct(expecting, visit_seq, visit_map);
  if (!r) return std::unexpected(r.error());
  return present;
}

}  // namespace hm
