#pragma once
// Streaming JSON writer for the state files (pretty, two-space indent) and for JSON-lines
// logs (compact, one line, no spaces). The caller is trusted to produce a well-formed sequence
// of calls: a key before every value inside an object, matching begin/end pairs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hm {

class JsonWriter {
 public:
  enum class Style { Pretty, Compact };

  explicit JsonWriter(Style style);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view text);
  void null();
  void boolean(bool value);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  // Shortest text that reads back to the same 32-bit value, ".0" on whole numbers; null when
  // the value is not finite.
  void f32(float value);

  // The text written so far; the writer is empty afterwards.
  std::string take();

 private:
  struct Level {
    bool is_object;
    bool empty = true;
  };

  void before_value();
  void close(char bracket);
  void newline_and_indent();

  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// The JSON string literal of `text`, quotes included, with the escapes of the state files.
void append_json_string(std::string& out, std::string_view text);

// The shortest round-trip text of a finite 32-bit float, with ".0" on whole numbers.
std::string format_f32(float value);
// The same for a 64-bit float (used in error texts that quote a number).
std::string format_f64(double value);

}  // namespace hm
