#pragma once
// Access to data linked into the executable with hm_embed (cmake/embed.cmake).
#include <cstdint>
#include <span>

#define HM_EMBEDDED_BLOB(symbol)                                          \
  extern "C" const std::uint8_t symbol##_begin[];                         \
  extern "C" const std::uint8_t symbol##_end[];                           \
  inline std::span<const std::uint8_t> symbol##_bytes() {                 \
    return {symbol##_begin, static_cast<std::size_t>(symbol##_end - symbol##_begin)}; \
  }
