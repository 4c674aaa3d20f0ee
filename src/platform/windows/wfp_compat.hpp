#pragma once
// The parts of the Windows Filtering Platform's user-mode API that mingw-w64's headers lack,
// written from Microsoft's documentation of fwpmtypes.h, fwptypes.h and fwpmu.h: the object
// flags and the layer and condition identifiers the program uses. Everything else (structures,
// enumerations, the fwpuclnt functions) comes from mingw-w64's <fwpmu.h>; the Windows-layer tests
// hold mingw-w64's layouts to the documented x64 ones.
#include <windows.h>
#include <fwpmu.h>

#include <cstddef>
#include <cstring>

// Object flags (fwpmtypes.h).
#ifndef FWPM_SESSION_FLAG_DYNAMIC
#define FWPM_SESSION_FLAG_DYNAMIC (0x00000001)
#endif
#ifndef FWPM_PROVIDER_FLAG_PERSISTENT
#define FWPM_PROVIDER_FLAG_PERSISTENT (0x00000001)
#endif
#ifndef FWPM_SUBLAYER_FLAG_PERSISTENT
#define FWPM_SUBLAYER_FLAG_PERSISTENT (0x00000001)
#endif
#ifndef FWPM_FILTER_FLAG_PERSISTENT
#define FWPM_FILTER_FLAG_PERSISTENT (0x00000001)
#endif

namespace hm::fwp {

// mingw-w64 declares FWPM_SUBLAYER0::flags as UINT16 where the documentation has a UINT32 at the
// same offset: to the compiler the field's upper two bytes are padding, which no initialiser is
// bound to clear. The flags are written as the documented 32-bit value, upper half included, so
// the engine never reads whatever those two bytes held.
inline void set_sublayer_flags(FWPM_SUBLAYER0& record, UINT32 flags) {
  static_assert(offsetof(FWPM_SUBLAYER0, providerKey) >= offsetof(FWPM_SUBLAYER0, flags) + sizeof(UINT32));
  std::memcpy(reinterpret_cast<unsigned char*>(&record) + offsetof(FWPM_SUBLAYER0, flags), &flags, sizeof flags);
}

// Filtering layer identifiers (fwpmu.h).
inline constexpr GUID FWPM_LAYER_ALE_AUTH_CONNECT_V4 = {
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_CONNECT_V6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};

// Filtering condition identifiers (fwpmu.h).
inline constexpr GUID FWPM_CONDITION_IP_REMOTE_ADDRESS = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
inline constexpr GUID FWPM_CONDITION_ALE_APP_ID = {
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};

}  // namespace hm::fwp
