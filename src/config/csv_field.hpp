#pragma once
#include <string>
#include <string_view>

namespace hm {

// One free text as a CSV field: quoted (with inner double quotes doubled) only when it holds a
// comma, a double quote, a line feed or a carriage return (a bare carriage return ends a record
// for RFC 4180 readers); every other text is returned unchanged.
std::string csv_field(std::string_view text);

}  // namespace hm
