/*
 * Guards the program's reliance on the mingw-w64 filtering-platform headers. One test compares the
 * GUID constants the program uses with their published text; the other checks that
 * set_sublayer_flags writes all 32 bits that a sublayer's flags occupy. Static assertions then pin
 * the enumeration values the program passes. On 64-bit builds they also pin the sizes and field
 * offsets of every structure exchanged with fwpuclnt.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/windows/wfp_compat.hpp"

namespace hm {
namespace {

// A GUID in its registry text form, lower case.
std::string guid_text(const GUID& g) {
  // Braces, 32 hex digits and four dashes make 38 characters, so with the terminator the text fits
  // in 40.
  char text[40];
  // Data1 is cast to unsigned long to match %lx; the zero-padded widths keep every field's leading
  // zeros.
  std::snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Comparing with literal text, not with other constants, catches a mistyped constant that a
// constant-to-constant comparison would pass.
TEST(WfpCompat, IdentifiersMatchTheirDocumentedText) {
  struct Case {
    const char* name;
    GUID guid;
    const char* documented;
  };
  const Case cases[] = {
      {"FWPM_LAYER_ALE_AUTH_CONNECT_V4", fwp::FWPM_LAYER_ALE_AUTH_CONNECT_V4, "{c38d57d1-05a7-4c33-904f-7fbceee60e82}"},
      {"FWPM_LAYER_ALE_AUTH_CONNECT_V6", fwp::FWPM_LAYER_ALE_AUTH_CONNECT_V6, "{4a72393b-319f-44bc-84c3-ba54dcb3b6b4}"},
      {"FWPM_CONDITION_IP_REMOTE_ADDRESS", fwp::FWPM_CONDITION_IP_REMOTE_ADDRESS,
       "{b235ae9a-1d64-49b8-a44c-5ff3d9095045}"},
      {"FWPM_CONDITION_ALE_APP_ID", fwp::FWPM_CONDITION_ALE_APP_ID, "{d78e1e87-8644-4ea5-9437-d809ecefc971}"},
  };
  for (const Case& c : cases) EXPECT_EQ(guid_text(c.guid), c.documented) << c.name;
}

// The engine reads a sublayer's flags as the documented 32 bits: the upper half, padding to
// mingw-w64's 16-bit field, must not carry what the memory held before.
TEST(WfpCompat, SublayerFlagsAreWrittenAsTheDocumented32Bits) {
  // With zero, any byte left over from the fill would make the value read back nonzero.
  for (UINT32 flags : {0u, 1u}) {
    FWPM_SUBLAYER0 record;
    // Filling every byte with 0xA5 first means any of the four bytes that set_sublayer_flags
    // leaves alone reads back as 0xA5, not zero.
    std::memset(&record, 0xA5, sizeof record);
    fwp::set_sublayer_flags(record, flags);
    UINT32 documented = 0;
    // Offset 32 is where the layout assertions below place FWPM_SUBLAYER0::flags; memcpy reads
    // four bytes whatever width the field is declared with.
    std::memcpy(&documented, reinterpret_cast<const unsigned char*>(&record) + 32, sizeof documented);
    EXPECT_EQ(documented, flags);
  }
}

}  // namespace
}  // namespace hm

// Values mingw-w64 declares that the program relies on, as documented.
static_assert(FWP_ACTION_BLOCK == 0x1001 && FWP_ACTION_PERMIT == 0x1002);
static_assert(FWP_UINT32 == 3 && FWP_UINT64 == 4 && FWP_BYTE_ARRAY16_TYPE == 11 && FWP_BYTE_BLOB_TYPE == 12 &&
              FWP_RANGE_TYPE == 0x102);
static_assert(FWP_MATCH_EQUAL == 0 && FWP_MATCH_RANGE == 5);
// The engine tests expect enumeration templates rendered as type=1, this value.
static_assert(FWP_FILTER_ENUM_OVERLAPPING == 1);
static_assert(FWP_IP_VERSION_V4 == 0 && FWP_IP_VERSION_V6 == 1);
static_assert(FWPM_ENGINE_COLLECT_NET_EVENTS == 0);
static_assert(FWPM_NET_EVENT_TYPE_CLASSIFY_DROP == 3);
// The engine tests expect every session opened with authn=10, this value.
static_assert(RPC_C_AUTHN_WINNT == 10);
static_assert(FWPM_SESSION_FLAG_DYNAMIC == 1 && FWPM_PROVIDER_FLAG_PERSISTENT == 1 && FWPM_SUBLAYER_FLAG_PERSISTENT == 1 &&
              FWPM_FILTER_FLAG_PERSISTENT == 1);

// mingw-w64's structures against the documented x64 layouts of everything handed to or received
// from fwpuclnt: a disagreement would corrupt a call, so it fails the build.
#ifdef _WIN64
#define HM_FWP_LAYOUT(type, size) \
  static_assert(sizeof(type) == (size), #type " has the wrong size")
// Both macros exist only on 64-bit builds, because the sizes and offsets below assume eight-byte
// pointers; other builds skip the layout checks.
#define HM_FWP_AT(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "::" #field " is at the wrong offset")

HM_FWP_LAYOUT(GUID, 16);
HM_FWP_LAYOUT(FWP_BYTE_ARRAY16, 16);

// A UINT32 size, four bytes of padding, then the eight-byte data pointer.
HM_FWP_LAYOUT(FWP_BYTE_BLOB, 16);
HM_FWP_AT(FWP_BYTE_BLOB, size, 0);
HM_FWP_AT(FWP_BYTE_BLOB, data, 8);

HM_FWP_LAYOUT(FWPM_DISPLAY_DATA0, 16);
HM_FWP_AT(FWPM_DISPLAY_DATA0, name, 0);
HM_FWP_AT(FWPM_DISPLAY_DATA0, description, 8);

// The type sits at 0 and every union member at 8. The engine tests read a FWP_CONDITION_VALUE0
// through this type, and the matching offsets asserted for FWP_CONDITION_VALUE0 below keep that
// reading sound.
HM_FWP_LAYOUT(FWP_VALUE0, 16);
HM_FWP_AT(FWP_VALUE0, type, 0);
HM_FWP_AT(FWP_VALUE0, uint32, 8);
HM_FWP_AT(FWP_VALUE0, uint64, 8);
HM_FWP_AT(FWP_VALUE0, byteArray16, 8);

HM_FWP_LAYOUT(FWP_V4_ADDR_AND_MASK, 8);
HM_FWP_AT(FWP_V4_ADDR_AND_MASK, mask, 4);
HM_FWP_LAYOUT(FWP_V6_ADDR_AND_MASK, 17);
HM_FWP_AT(FWP_V6_ADDR_AND_MASK, prefixLength, 16);

HM_FWP_LAYOUT(FWP_RANGE0, 32);
HM_FWP_AT(FWP_RANGE0, valueLow, 0);
HM_FWP_AT(FWP_RANGE0, valueHigh, 16);

HM_FWP_LAYOUT(FWP_CONDITION_VALUE0, 16);
HM_FWP_AT(FWP_CONDITION_VALUE0, type, 0);
HM_FWP_AT(FWP_CONDITION_VALUE0, byteBlob, 8);
HM_FWP_AT(FWP_CONDITION_VALUE0, rangeValue, 8);

// The GUID is at 0 and the four-byte match type at 16; after four bytes of padding the 16-byte
// value starts at 24.
HM_FWP_LAYOUT(FWPM_FILTER_CONDITION0, 40);
HM_FWP_AT(FWPM_FILTER_CONDITION0, fieldKey, 0);
HM_FWP_AT(FWPM_FILTER_CONDITION0, matchType, 16);
HM_FWP_AT(FWPM_FILTER_CONDITION0, conditionValue, 24);

HM_FWP_LAYOUT(FWPM_SESSION0, 72);
HM_FWP_AT(FWPM_SESSION0, sessionKey, 0);
HM_FWP_AT(FWPM_SESSION0, displayData, 16);
HM_FWP_AT(FWPM_SESSION0, flags, 32);
HM_FWP_AT(FWPM_SESSION0, txnWaitTimeoutInMSec, 36);
HM_FWP_AT(FWPM_SESSION0, processId, 40);
HM_FWP_AT(FWPM_SESSION0, sid, 48);
HM_FWP_AT(FWPM_SESSION0, username, 56);
HM_FWP_AT(FWPM_SESSION0, kernelMode, 64);

HM_FWP_LAYOUT(FWPM_PROVIDER0, 64);
HM_FWP_AT(FWPM_PROVIDER0, providerKey, 0);
HM_FWP_AT(FWPM_PROVIDER0, displayData, 16);
HM_FWP_AT(FWPM_PROVIDER0, flags, 32);
HM_FWP_AT(FWPM_PROVIDER0, providerData, 40);
HM_FWP_AT(FWPM_PROVIDER0, serviceName, 56);

HM_FWP_LAYOUT(FWPM_SUBLAYER0, 72);
HM_FWP_AT(FWPM_SUBLAYER0, subLayerKey, 0);
HM_FWP_AT(FWPM_SUBLAYER0, displayData, 16);
// Only where flags starts is checked, not how wide it is; the bytes up to providerKey at 40 are
// covered by the set_sublayer_flags test above.
HM_FWP_AT(FWPM_SUBLAYER0, flags, 32);
HM_FWP_AT(FWPM_SUBLAYER0, providerKey, 40);
HM_FWP_AT(FWPM_SUBLAYER0, providerData, 48);
HM_FWP_AT(FWPM_SUBLAYER0, weight, 64);

HM_FWP_LAYOUT(FWPM_ACTION0, 20);
HM_FWP_AT(FWPM_ACTION0, type, 0);
HM_FWP_AT(FWPM_ACTION0, filterType, 4);

HM_FWP_LAYOUT(FWPM_FILTER0, 200);
HM_FWP_AT(FWPM_FILTER0, filterKey, 0);
HM_FWP_AT(FWPM_FILTER0, displayData, 16);
HM_FWP_AT(FWPM_FILTER0, flags, 32);
HM_FWP_AT(FWPM_FILTER0, providerKey, 40);
HM_FWP_AT(FWPM_FILTER0, providerData, 48);
HM_FWP_AT(FWPM_FILTER0, layerKey, 64);
HM_FWP_AT(FWPM_FILTER0, subLayerKey, 80);
HM_FWP_AT(FWPM_FILTER0, weight, 96);
HM_FWP_AT(FWPM_FILTER0, numFilterConditions, 112);
HM_FWP_AT(FWPM_FILTER0, filterCondition, 120);
// The 20-byte action ends at 148, so four bytes of padding bring rawContext to 152.
HM_FWP_AT(FWPM_FILTER0, action, 128);
HM_FWP_AT(FWPM_FILTER0, rawContext, 152);
HM_FWP_AT(FWPM_FILTER0, reserved, 168);
HM_FWP_AT(FWPM_FILTER0, filterId, 176);
HM_FWP_AT(FWPM_FILTER0, effectiveWeight, 184);

HM_FWP_LAYOUT(FWPM_FILTER_ENUM_TEMPLATE0, 72);
HM_FWP_AT(FWPM_FILTER_ENUM_TEMPLATE0, providerKey, 0);
HM_FWP_AT(FWPM_FILTER_ENUM_TEMPLATE0, layerKey, 8);
HM_FWP_AT(FWPM_FILTER_ENUM_TEMPLATE0, enumType, 24);
HM_FWP_AT(FWPM_FILTER_ENUM_TEMPLATE0, flags, 28);
HM_FWP_AT(FWPM_FILTER_ENUM_TEMPLATE0, providerContextTemplate, 32);
HM_FWP_AT(FWPM_FILTER_ENUM_TEMPLATE0, numFilterConditions, 40);
HM_FWP_AT(FWPM_FILTER_ENUM_TEMPLATE0, filterCondition, 48);
HM_FWP_AT(FWPM_FILTER_ENUM_TEMPLATE0, actionMask, 56);
HM_FWP_AT(FWPM_FILTER_ENUM_TEMPLATE0, calloutKey, 64);

HM_FWP_LAYOUT(FWPM_NET_EVENT_ENUM_TEMPLATE0, 32);
HM_FWP_AT(FWPM_NET_EVENT_ENUM_TEMPLATE0, startTime, 0);
HM_FWP_AT(FWPM_NET_EVENT_ENUM_TEMPLATE0, endTime, 8);
HM_FWP_AT(FWPM_NET_EVENT_ENUM_TEMPLATE0, numFilterConditions, 16);
HM_FWP_AT(FWPM_NET_EVENT_ENUM_TEMPLATE0, filterCondition, 24);

HM_FWP_LAYOUT(FWPM_NET_EVENT_SUBSCRIPTION0, 32);
HM_FWP_AT(FWPM_NET_EVENT_SUBSCRIPTION0, enumTemplate, 0);
HM_FWP_AT(FWPM_NET_EVENT_SUBSCRIPTION0, flags, 8);
// A GUID needs only four-byte alignment, so the session key follows flags directly at 12, and the
// size of 28 rounds up to 32.
HM_FWP_AT(FWPM_NET_EVENT_SUBSCRIPTION0, sessionKey, 12);

// What FwpmNetEventSubscribe0's callback receives.
HM_FWP_LAYOUT(FWPM_NET_EVENT_HEADER1, 144);
HM_FWP_AT(FWPM_NET_EVENT_HEADER1, timeStamp, 0);
HM_FWP_AT(FWPM_NET_EVENT_HEADER1, flags, 8);
HM_FWP_AT(FWPM_NET_EVENT_HEADER1, ipVersion, 12);
HM_FWP_AT(FWPM_NET_EVENT_HEADER1, ipProtocol, 16);
HM_FWP_AT(FWPM_NET_EVENT_HEADER1, localAddrV4, 20);
// The V4 and V6 addresses overlap as union members at the same offsets.
HM_FWP_AT(FWPM_NET_EVENT_HEADER1, localAddrV6, 20);
HM_FWP_AT(FWPM_NET_EVENT_HEADER1, remoteAddrV4, 36);
HM_FWP_AT(FWPM_NET_EVENT_HEADER1, remoteAddrV6, 36);
HM_FWP_AT(FWPM_NET_EVENT_HEADER1, localPort, 52);
HM_FWP_AT(FWPM_NET_EVENT_HEADER1, remotePort, 54);
HM_FWP_AT(FWPM_NET_EVENT_HEADER1, scopeId, 56);
HM_FWP_AT(FWPM_NET_EVENT_HEADER1, appId, 64);
HM_FWP_AT(FWPM_NET_EVENT_HEADER1, userId, 80);

HM_FWP_LAYOUT(FWPM_NET_EVENT_CLASSIFY_DROP1, 32);
HM_FWP_AT(FWPM_NET_EVENT_CLASSIFY_DROP1, filterId, 0);
HM_FWP_AT(FWPM_NET_EVENT_CLASSIFY_DROP1, layerId, 8);
HM_FWP_AT(FWPM_NET_EVENT_CLASSIFY_DROP1, isLoopback, 28);

HM_FWP_LAYOUT(FWPM_NET_EVENT1, 160);
HM_FWP_AT(FWPM_NET_EVENT1, header, 0);
// The event type follows the 144-byte header; after padding comes the pointer to the drop record.
HM_FWP_AT(FWPM_NET_EVENT1, type, 144);
HM_FWP_AT(FWPM_NET_EVENT1, classifyDrop, 152);

#undef HM_FWP_LAYOUT
#undef HM_FWP_AT
#endif
