#pragma once
// Reading a whole file without trusting its size: the size the system reports is only a hint
// (files of /proc show 0, a file may grow while it is read), so the limit holds for what is
// read, with one byte more to see a file that went past it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace hm {

enum class BoundedReadFailure { TooLarge, CannotRead };

// `read_some(into, room)` reads at most `room` bytes into `into` and gives how many (0 at the
// end of the file), or nothing on an error.
template <class ReadSome>
std::expected<std::string, BoundedReadFailure> read_bounded(std::uint64_t size_hint, std::size_t max_bytes,
                                                            ReadSome read_some) {
  if (size_hint > max_bytes) return std::unexpected(BoundedReadFailure::TooLarge);
  const std::size_t limit = std::min(max_bytes, std::size_t{SIZE_MAX - 1}) + 1;
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(size_hint + 1, limit)), '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == out.size()) out.resize(std::min(std::max(out.size() * 2, std::size_t{4096}), limit));
    const std::optional<std::size_t> got = read_some(out.data() + size, out.size() - size);
    if (!got) return std::unexpected(BoundedReadFailure::CannotRead);
    if (*got == 0) break;
    size += *got;
    if (size > max_bytes) return std::unexpected(BoundedReadFailure::TooLarge);
  }
  out.resize(size);
  return out;
}

}  // namespace hm
