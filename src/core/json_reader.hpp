#pragma once
// Pull reader for the JSON state files. The error texts and their positions are part of the
// file format the users see (an import shows them), so the reader is ours: every read states
// what it expects, and every error carries " at line {} column {}" with the column counted in
// bytes.
//
// Position rule: an error about a character not yet consumed names that character (1-based
// column); an error found after consuming a value names the last byte consumed. Errors raised
// by a record (a missing or repeated field, a short positional form) are placed where the
// reader stands once the record's closing bracket is taken, or at the next token when the
// record stopped early.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ip_addr.hpp"
#include "core/utc_time.hpp"

namespace hm {

struct JsonError {
  std::string message;
  std::size_t line = 0;  // 0 until the error is placed
  std::size_t column = 0;

  // "{message} at line {line} column {column}"
  std::string text() const;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// A whole JSON value, for the few readers that must look at a value before deciding what it
// is (the tagged watch policy).
struct JsonValue {
  // BigInteger: an integer beyond the 64-bit ranges, its text in `text` (and its nearest double
  // in `float_value`).
  enum class Kind { Null, Bool, Unsigned, Signed, Float, BigInteger, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;
};

// What a value was found to be, as the error texts name it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_found(const JsonValue& value);

// Error texts of the record rules.
JsonError invalid_type_error(std::string_view found, std::string_view expecting);
JsonError invalid_value_error(std::string_view found, std::string_view expecting);
JsonError invalid_length_error(std::size_t length, std::string_view expecting);
JsonError missing_field_error(std::string_view key);
JsonError duplicate_field_error(std::string_view key);
JsonError unknown_variant_error(std::string_view name, std::span<const std::string_view> variants);

class JsonReader {
 public:
  explicit JsonReader(std::string_view input);

  // Walks the elements of an array being read: next() is true while an element follows, with
  // the reader at that element, which the caller must then read.
  class SeqAccess {
   public:
    JsonResult<bool> next();
    JsonReader& reader() { return reader_; }

   private:
    friend class JsonReader;
    explicit SeqAccess(JsonReader& reader) : reader_(reader) {}
    JsonReader& reader_;
    bool first_ = true;
  };

  // Walks the members of an object: next_key() gives each key (nothing at the closing brace);
  // value() then takes the colon and leaves the reader at the value, which the caller must read.
  class MapAccess {
   public:
    JsonResult<std::optional<std::string>> next_key();
    JsonResult<JsonReader*> value();
    JsonReader& reader() { return reader_; }

   private:
    friend class JsonReader;
    explicit MapAccess(JsonReader& reader) : reader_(reader) {}
    JsonReader& reader_;
    bool first_ = true;
  };

  using SeqVisitor = std::function<JsonResult<void>(SeqAccess&)>;
  using MapVisitor = std::function<JsonResult<void>(MapAccess&)>;

  JsonResult<std::string> read_string(std::string_view expecting = "a string");
  JsonResult<bool> read_bool();
  // An unsigned integer up to `max`; `expecting` names the type ("u8", "u16", "u32", "u64").
  JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expecting);
  JsonResult<std::uint8_t> read_u8();
  JsonResult<std::uint16_t> read_u16();
  JsonResult<std::uint32_t> read_u32();
  JsonResult<std::uint64_t> read_u64();
  JsonResult<std::int64_t> read_i64();
  // Any JSON number, converted to the nearest 32-bit float.
  JsonResult<float> read_f32();
  JsonResult<UtcTime> read_timestamp();
  JsonResult<IpAddr> read_ip();
  // JSON null only ("unit").
  JsonResult<void> read_unit();
  // Takes a null when one comes next and says so; otherwise reads nothing (optional values).
  JsonResult<bool> take_null();

  // An array only (lists and sets); `expecting` is the text when something else comes.
  JsonResult<void> read_seq(std::string_view expecting, const SeqVisitor& visit);
  // An object only (maps keyed by text).
  JsonResult<void> read_map(std::string_view expecting, const MapVisitor& visit);
  // An object or an array (records and tagged enumerations).
  JsonResult<void> read_struct(std::string_view expecting, const SeqVisitor& visit_seq,
                               const MapVisitor& visit_map);

  // An enumeration stored as its variant name, or as an object holding the name as its only
  // key. `read_payload(index, reader)` reads the object's value (null for a variant without
  // data); when the name comes as a bare string it is called with no reader.
  JsonResult<std::size_t> read_enum(std::span<const std::string_view> variants,
                                    const std::function<JsonResult<void>(std::size_t, JsonReader*)>& read_payload);
  // An enumeration whose variants carry no data.
  JsonResult<std::size_t> read_unit_enum(std::span<const std::string_view> variants);

  // A value of any kind (nesting limited like every other read).
  JsonResult<JsonValue> read_any();
  // A well-formed value of any kind, thrown away, at any depth.
  JsonResult<void> skip_value();
  // Only whitespace may follow the top-level value.
  JsonResult<void> end();

  // Places an error that has no position yet at the reader's current position.
  JsonError place(JsonError error) const;

 private:
  struct Number {
    // BigInteger: written as an integer but beyond the 64-bit ranges (`f` holds its nearest
    // double); every integer field fails it as a value out of its range.
    enum class Kind { Unsigned, Signed, BigInteger, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::size_t start = 0, end = 0;  // the number's text, for reading it as a 32-bit float
  };

  std::optional<unsigned char> peek() const;
  unsigned char peek_or_null() const;
  void eat() { ++index_; }
  std::optional<unsigned char> next_char();
  std::optional<unsigned char> skip_whitespace();
  JsonError error_here(std::string_view message) const;
  JsonError error_at_peek(std::string_view message) const;
  JsonError position_of(std::size_t index, std::string_view message) const;

  JsonResult<void> parse_ident(std::string_view rest);
  JsonResult<Number> parse_integer(bool positive);
  JsonResult<Number> parse_number_tail(std::size_t start, bool positive, std::uint64_t significand, bool overflowed);
  JsonResult<void> scan_fraction_digits();
  JsonResult<void> scan_exponent();
  void skip_plain_string_bytes();
  JsonResult<std::string> parse_string_body();
  JsonResult<void> parse_escape(std::string& out);
  JsonResult<std::uint16_t> decode_hex_escape();
  JsonResult<void> skip_string_body();
  JsonResult<void> skip_integer();
  JsonResult<std::string> invalid_type_here();
  JsonError peek_invalid_type(std::string_view expecting);
  JsonResult<Number> read_number(std::string_view expecting);
  std::string_view number_text(const Number& n) const { return input_.substr(n.start, n.end - n.start); }
  JsonResult<void> end_seq();
  JsonResult<void> end_map();
  JsonResult<bool> enter();
  void leave() { ++remaining_depth_; }
  JsonResult<std::size_t> read_identifier(std::span<const std::string_view> variants);

  std::string_view input_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
};

// One key of a record: its name and whether a file must give it.
struct RecordField {
  std::string_view key;
  bool required = false;
};

// Reads a record in its object form or its positional array form. `name` is the record's name
// ("Config" gives "struct Config" and "struct Config with 20 elements"). `read_field(i, reader)`
// reads the value of field i; fields that are absent keep what the record already holds, so
// the caller starts from the record's absent-key defaults. Returns the set of fields present
// (bit i for field i).
JsonResult<std::uint64_t> read_record(JsonReader& reader, std::string_view name, std::span<const RecordField> fields,
                                      const std::function<JsonResult<void>(std::size_t, JsonReader&)>& read_field);

// Reads the whole input as one value with `read` and checks that only whitespace follows;
// errors come back placed.
template <class T, class Read>
JsonResult<T> parse_json_document(std::string_view input, Read&& read) {
  JsonReader reader(input);
  JsonResult<T> value = read(reader);
  if (!value) return std::unexpected(reader.place(std::move(value.error())));
  if (auto end = reader.end(); !end) return std::unexpected(end.error());
  return value;
}

}  // namespace hm
