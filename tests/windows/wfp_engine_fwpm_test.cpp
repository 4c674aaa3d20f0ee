// The engine over fwpuclnt cannot filter here (Wine has no filtering engine), so a recording
// table of fwpuclnt functions stands in for the DLL: each call is written down with the exact
// structures it was handed, rendered as text, and answers with a scripted status.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../filterset/filterset_tables.hpp"
#include "../support/under_wine.hpp"
#include "core/utf16.hpp"
#include "platform/wfp_engine_sim.hpp"
#include "platform/windows/filter_engine_choice.hpp"
#include "platform/windows/process_elevation.hpp"
#include "platform/windows/wfp_engine_fwpm.hpp"
#include "wfp/drop_events.hpp"
#include "wfp/filter_build.hpp"
#include "wfp/filter_install.hpp"
#include "wfp/filter_removal.hpp"
#include "wfp/wfp_session.hpp"

namespace hm {
namespace {

// ---- Rendering what fwpuclnt was handed ----

std::string guid_text(const GUID& g) {
  // Same rendering as the compatibility tests; 38 characters and the terminator fit in 40.
  char text[40];
  std::snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Known keys by name, compared with their documented text (not with the code's constants).
std::string key(const GUID& g) {
  // Known GUIDs render as short names and any other GUID as its full lower-case text, so an
  // unexpected key still shows readably in a failure message.
  static const std::map<std::string, std::string> names = {
      {"{00000000-0000-0000-0000-000000000000}", "0"},
      {"{6a1b2d57-7f1a-4f1a-b4ec-f9b2d6c54a01}", "PROVIDER"},
      {"{7c2d4e68-8f2b-4a2b-c5fd-0ac3e7d65b02}", "SUBLAYER"},
      {"{c38d57d1-05a7-4c33-904f-7fbceee60e82}", "CONNECT_V4"},
      {"{4a72393b-319f-44bc-84c3-ba54dcb3b6b4}", "CONNECT_V6"},
      {"{b235ae9a-1d64-49b8-a44c-5ff3d9095045}", "REMOTE_ADDRESS"},
      {"{d78e1e87-8644-4ea5-9437-d809ecefc971}", "APP_ID"},
  };
  std::string text = guid_text(g);
  auto it = names.find(text);
  return it == names.end() ? text : it->second;
}
// The enumeration template and the filter structures carry GUIDs by pointer; a null pointer
// renders as null rather than being dereferenced.
std::string key(const GUID* g) { return g ? key(*g) : "null"; }

// Each wchar_t is taken as one UTF-16 unit and converted to UTF-8, so a name like "Zoë ☂" compares
// as UTF-8 text; the quotes tell an empty string from a null one.
std::string text(const wchar_t* s) {
  if (!s) return "null";
  std::u16string units;
  for (; *s; ++s) units.push_back(static_cast<char16_t>(*s));
  return "\"" + utf16_to_utf8(units) + "\"";
}

// Lower case with a 0x prefix and no padding, so zero renders as 0x0 and 4096 as 0x1000.
std::string hex(std::uint64_t v) {
  char out[24];
  std::snprintf(out, sizeof out, "0x%llx", static_cast<unsigned long long>(v));
  return out;
}

// A non-empty run of printable ASCII renders quoted; anything else renders as hex pairs, so {'c',
// ':'} gives "c:" and {0x2a, 0} gives 2a00. An empty run gives an empty string, and a null pointer
// gives null.
std::string bytes(const UINT8* data, std::size_t size) {
  if (!data) return "null";
  bool printable = size > 0;
  for (std::size_t i = 0; i < size; ++i) printable = printable && data[i] >= 0x20 && data[i] < 0x7f;
  if (printable) return "\"" + std::string(reinterpret_cast<const char*>(data), size) + "\"";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", data[i]);
    out += two;
  }
  return out;
}

// Only a zero size with a null pointer counts as empty; a zero size with data renders as an empty
// string through bytes().
std::string blob(const FWP_BYTE_BLOB& b) { return b.size == 0 && !b.data ? "empty" : bytes(b.data, b.size); }

// Pointer-typed members are followed only when non-null. An unlisted type renders as TYPE plus its
// number in hex, so an unexpected type still shows in the text.
std::string value(FWP_DATA_TYPE type, const void* any) {
  // The layout assertions give both structures the type at 0 and the union at 8, which is what
  // makes this cast read the right members.
  const auto& v = *static_cast<const FWP_VALUE0*>(any);  // FWP_CONDITION_VALUE0 starts the same way
  switch (type) {
    case FWP_EMPTY: return "EMPTY";
    case FWP_UINT8: return "UINT8:" + hex(v.uint8);
    case FWP_UINT32: return "UINT32:" + hex(v.uint32);
    case FWP_UINT64: return v.uint64 ? "UINT64:" + hex(*v.uint64) : "UINT64:null";
    case FWP_BYTE_ARRAY16_TYPE: return v.byteArray16 ? "BYTES16:" + bytes(v.byteArray16->byteArray16, 16) : "BYTES16:null";
    case FWP_BYTE_BLOB_TYPE: return v.byteBlob ? "BLOB:" + blob(*v.byteBlob) : "BLOB:null";
    default: return "TYPE" + hex(type);
  }
}
std::string value(const FWP_VALUE0& v) { return value(v.type, &v); }

std::string condition(const FWPM_FILTER_CONDITION0& c) {
  static const char* matches[] = {"EQUAL", "GREATER", "LESS", "GREATER_OR_EQUAL", "LESS_OR_EQUAL", "RANGE"};
  // The six names follow the match types' numbering from FWP_MATCH_EQUAL at 0 to FWP_MATCH_RANGE
  // at 5, and any larger value renders in hex instead of indexing past the array.
  std::string out = key(c.fieldKey) + " " + (c.matchType <= FWP_MATCH_RANGE ? matches[c.matchType] : hex(c.matchType));
  const FWP_CONDITION_VALUE0& v = c.conditionValue;
  // A range renders as low..high, each end through value(), so a v4 range shows as
  // UINT32:0x1000000..UINT32:0x10000ff.
  if (v.type == FWP_RANGE_TYPE)
    return out + " " +
           (v.rangeValue ? value(v.rangeValue->valueLow) + ".." + value(v.rangeValue->valueHigh) : "RANGE:null");
  return out + " " + value(v.type, &v);
}

std::string display(const FWPM_DISPLAY_DATA0& d) { return "name=" + text(d.name) + " desc=" + text(d.description); }

// Every field of FWPM_FILTER0 goes into the text, so a change to any field the code sets, or a
// value left in one it should not set, changes the compared string.
std::string filter_text(const FWPM_FILTER0& f) {
  std::string conditions;
  for (UINT32 i = 0; i < f.numFilterConditions; ++i)
    conditions += (i ? "; " : "") + (f.filterCondition ? condition(f.filterCondition[i]) : "null");
  return "key=" + key(f.filterKey) + " " + display(f.displayData) + " flags=" + hex(f.flags) +
         " provider=" + key(f.providerKey) + " data=" + blob(f.providerData) + " layer=" + key(f.layerKey) +
         " sublayer=" + key(f.subLayerKey) + " weight=" + value(f.weight) + " conditions=[" + conditions +
         "] action=" + hex(f.action.type) + " filterType=" + key(f.action.filterType) +
         " context=" + hex(f.rawContext) + " reserved=" + key(f.reserved) + " id=" + hex(f.filterId) +
         " effective=" + value(f.effectiveWeight);
}

// ---- The recording table ----

// One enumerated filter the fake engine holds.
struct Held {
  UINT64 id = 0;
  bool persistent = false;
};

struct Recorder {
  std::vector<std::string> calls;
  // A scripted queue {0, 0x80320027} lets the first call succeed and the second fail; once a queue
  // is empty, calls succeed.
  std::map<std::string, std::deque<DWORD>> statuses;  // scripted by function, one per call; then 0
  std::vector<Held> v4_filters, v6_filters;
  // Handles 40 and 60 (ENUM_V4, ENUM_V6) pick which held list an enumeration reads; the index is
  // reset each time a handle is created.
  std::map<std::uintptr_t, std::size_t> enum_next;  // enumeration handle -> next index
  // fake_free removes an entry here, and TearDown expects the set empty, so every block must be
  // freed by the very pointer it was handed out as.
  std::set<void*> live;                             // memory handed out and not yet freed
  // Keeps every allocation alive, so memory marked freed is never released and a later read
  // through a stale pointer still finds it.
  std::vector<std::shared_ptr<void>> owned;         // what was handed out, kept until the test ends
  UINT64 next_filter_id = 1000;
  FWPM_NET_EVENT_CALLBACK0 callback = nullptr;
  void* callback_context = nullptr;
  // Runs inside fake_filter_add while the FWPM_FILTER0 and everything it points at still belong to
  // the call in progress.
  std::function<void(const FWPM_FILTER0&)> on_filter_add;  // sees the record while it is valid

  // operator[] creates an empty queue for a function never scripted, which then answers success.
  DWORD status(const std::string& fn) {
    auto& queue = statuses[fn];
    if (queue.empty()) return ERROR_SUCCESS;
    DWORD s = queue.front();
    queue.pop_front();
    return s;
  }
  // A call is recorded before its status is taken, so failed calls appear in the sequence too.
  DWORD record(const std::string& fn, const std::string& args) {
    calls.push_back(args.empty() ? fn : fn + " " + args);
    return status(fn);
  }
  // The name is everything before the first space; a call recorded without arguments is all name.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.substr(0, c.find(' ')));
    return out;
  }
  std::vector<std::string> calls_of(const std::string& fn) const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.substr(0, c.find(' ')) == fn) out.push_back(c);
    return out;
  }
};

// The fwpuclnt functions are plain function pointers with no context argument, so they reach the
// recorder through this global, which the Fwpm fixture sets in SetUp and clears in TearDown.
Recorder* rec = nullptr;

// Handles render as their integer value, so the engine opened below shows as h=7.
std::string h(HANDLE handle) { return "h=" + std::to_string(reinterpret_cast<std::uintptr_t>(handle)); }

DWORD WINAPI fake_engine_open(const wchar_t* server, UINT32 authn, SEC_WINNT_AUTH_IDENTITY_W* identity,
                              const FWPM_SESSION0* s, HANDLE* engine) {
  // Each session field is rendered, so the expected texts pin the name, description, flags and
  // wait limit of every session the program opens.
  DWORD st = rec->record(
      "FwpmEngineOpen0", "server=" + text(server) + " authn=" + std::to_string(authn) +
                             " identity=" + (identity ? "set" : "null") + " session={key=" + key(s->sessionKey) +
                             " " + display(s->displayData) + " flags=" + hex(s->flags) +
                             " txnWait=" + std::to_string(s->txnWaitTimeoutInMSec) +
                             " pid=" + std::to_string(s->processId) + " sid=" + (s->sid ? "set" : "null") +
                             " user=" + text(s->username) + " kernel=" + std::to_string(s->kernelMode) + "}");
  // Handle 7 is the value the fixture's session holds. On failure the out parameter is left as it
  // was.
  if (st == ERROR_SUCCESS) *engine = reinterpret_cast<HANDLE>(std::uintptr_t{7});
  return st;
}
DWORD WINAPI fake_engine_close(HANDLE e) { return rec->record("FwpmEngineClose0", h(e)); }
DWORD WINAPI fake_set_option(HANDLE e, FWPM_ENGINE_OPTION option, const FWP_VALUE0* v) {
  return rec->record("FwpmEngineSetOption0", h(e) + " option=" + std::to_string(option) + " value=" + value(*v));
}
DWORD WINAPI fake_provider_add(HANDLE e, const FWPM_PROVIDER0* p, PSECURITY_DESCRIPTOR sd) {
  return rec->record("FwpmProviderAdd0", h(e) + " provider={key=" + key(p->providerKey) + " " +
                                             display(p->displayData) + " flags=" + hex(p->flags) +
                                             " data=" + blob(p->providerData) + " service=" + text(p->serviceName) +
                                             "} sd=" + (sd ? "set" : "null"));
}
DWORD WINAPI fake_provider_delete(HANDLE e, const GUID* k) {
  return rec->record("FwpmProviderDeleteByKey0", h(e) + " key=" + key(k));
}
// The flags as the engine reads them: the documented UINT32 at their offset.
UINT32 documented_flags(const FWPM_SUBLAYER0& s) {
  UINT32 flags = 0;
  // offsetof gives 32 on 64-bit builds, as asserted in the compatibility tests.
  std::memcpy(&flags, reinterpret_cast<const unsigned char*>(&s) + offsetof(FWPM_SUBLAYER0, flags), sizeof flags);
  return flags;
}
DWORD WINAPI fake_sublayer_add(HANDLE e, const FWPM_SUBLAYER0* s, PSECURITY_DESCRIPTOR sd) {
  return rec->record("FwpmSubLayerAdd0", h(e) + " sublayer={key=" + key(s->subLayerKey) + " " +
                                             display(s->displayData) + " flags=" + hex(documented_flags(*s)) +
                                             " provider=" + key(s->providerKey) + " data=" + blob(s->providerData) +
                                             " weight=" + hex(s->weight) + "} sd=" + (sd ? "set" : "null"));
}
DWORD WINAPI fake_sublayer_delete(HANDLE e, const GUID* k) {
  return rec->record("FwpmSubLayerDeleteByKey0", h(e) + " key=" + key(k));
}
DWORD WINAPI fake_begin(HANDLE e, UINT32 flags) {
  return rec->record("FwpmTransactionBegin0", h(e) + " flags=" + hex(flags));
}
DWORD WINAPI fake_commit(HANDLE e) { return rec->record("FwpmTransactionCommit0", h(e)); }
DWORD WINAPI fake_abort(HANDLE e) { return rec->record("FwpmTransactionAbort0", h(e)); }

// The fake application id of a path: the path in UTF-8 with its ASCII letters in lower case.
struct AppIdBlob {
  FWP_BYTE_BLOB blob{};
  std::string bytes;
};

// The id is the path's UTF-8 text with only ASCII A–Z lowered, so "D:\Spiele\Über.exe" becomes
// "d:\spiele\Über.exe"; bytes above 0x7f are left unchanged.
DWORD WINAPI fake_app_id(const wchar_t* file, FWP_BYTE_BLOB** out) {
  DWORD st = rec->record("FwpmGetAppIdFromFileName0", text(file));
  if (st != ERROR_SUCCESS) return st;
  auto id = std::make_shared<AppIdBlob>();
  id->bytes = text(file);
  // text() wraps the path in quotes; this strips them.
  id->bytes = id->bytes.substr(1, id->bytes.size() - 2);
  for (char& c : id->bytes)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  id->blob.size = static_cast<UINT32>(id->bytes.size());
  // The blob points into the string held by the same AppIdBlob, which owned keeps alive.
  id->blob.data = reinterpret_cast<UINT8*>(id->bytes.data());
  // The code under test must hand back exactly this blob pointer to FwpmFreeMemory0 for the free
  // to count as handed-out.
  rec->live.insert(&id->blob);
  rec->owned.push_back(id);
  *out = &id->blob;
  return st;
}

// The filter is rendered and shown to on_filter_add even when the scripted status is a failure. An
// id is given only on success, counting up from next_filter_id.
DWORD WINAPI fake_filter_add(HANDLE e, const FWPM_FILTER0* f, PSECURITY_DESCRIPTOR sd, UINT64* id) {
  DWORD st = rec->record("FwpmFilterAdd0", h(e) + " filter={" + filter_text(*f) + "} sd=" + (sd ? "set" : "null"));
  if (rec->on_filter_add) rec->on_filter_add(*f);
  if (st == ERROR_SUCCESS) *id = rec->next_filter_id++;
  return st;
}
DWORD WINAPI fake_filter_delete(HANDLE e, UINT64 id) {
  return rec->record("FwpmFilterDeleteById0", h(e) + " id=" + std::to_string(id));
}

// Distinct values let the enumeration and destroy calls show which layer's handle they got.
constexpr std::uintptr_t ENUM_V4 = 40, ENUM_V6 = 60;

DWORD WINAPI fake_create_enum(HANDLE e, const FWPM_FILTER_ENUM_TEMPLATE0* t, HANDLE* out) {
  DWORD st = rec->record(
      "FwpmFilterCreateEnumHandle0",
      h(e) + " template={provider=" + key(t->providerKey) + " layer=" + key(t->layerKey) +
          " type=" + std::to_string(t->enumType) + " flags=" + hex(t->flags) +
          " contextTemplate=" + (t->providerContextTemplate ? "set" : "null") +
          " conditions=" + std::to_string(t->numFilterConditions) + "/" + (t->filterCondition ? "set" : "null") +
          " actions=" + hex(t->actionMask) + " callout=" + key(t->calloutKey) + "}");
  if (st != ERROR_SUCCESS) return st;
  // Any layer other than CONNECT_V6, including an unknown one, gets the v4 handle.
  const std::uintptr_t handle = key(t->layerKey) == "CONNECT_V6" ? ENUM_V6 : ENUM_V4;
  // Each new handle starts at the first held filter, so repeated listings each see the whole list.
  rec->enum_next[handle] = 0;
  *out = reinterpret_cast<HANDLE>(handle);
  return st;
}

// A page as the engine gives it: one block for the array, one per filter, all freed by the
// caller through FwpmFreeMemory0 of the array.
struct Page {
  std::vector<FWPM_FILTER0> filters;
  std::vector<FWPM_FILTER0*> pointers;
};

// Hands out up to `wanted` held filters from where the handle's index stands. For 300 held and 128
// wanted, successive calls return 128, 128 and 44.
DWORD WINAPI fake_enum(HANDLE e, HANDLE en, UINT32 wanted, FWPM_FILTER0*** entries, UINT32* returned) {
  DWORD st = rec->record("FwpmFilterEnum0", h(e) + " enum=" + h(en) + " wanted=" + std::to_string(wanted));
  if (st != ERROR_SUCCESS) return st;
  const auto handle = reinterpret_cast<std::uintptr_t>(en);
  const std::vector<Held>& held = handle == ENUM_V6 ? rec->v6_filters : rec->v4_filters;
  std::size_t& next = rec->enum_next[handle];
  // next never passes held.size(), because it only grows by n, so the subtraction cannot wrap.
  const std::size_t n = std::min<std::size_t>(wanted, held.size() - next);
  *returned = static_cast<UINT32>(n);
  // An exhausted handle returns no block at all, so there is nothing to free; the enumeration
  // tests count frees only for pages with entries.
  if (n == 0) {
    *entries = nullptr;
    return st;
  }
  auto page = std::make_shared<Page>();
  rec->owned.push_back(page);
  // resize value-initialises the records, so every field not set below is zero.
  page->filters.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    FWPM_FILTER0& f = page->filters[i];
    f.filterId = held[next + i].id;
    // Only id, persistence, layer and action are filled, which is what the listing and cleanup
    // code read.
    f.flags = held[next + i].persistent ? FWPM_FILTER_FLAG_PERSISTENT : 0;
    f.layerKey = handle == ENUM_V6 ? fwp::FWPM_LAYER_ALE_AUTH_CONNECT_V6 : fwp::FWPM_LAYER_ALE_AUTH_CONNECT_V4;
    f.action.type = FWP_ACTION_BLOCK;
    page->pointers.push_back(&f);
  }
  next += n;
  // Only the pointer array is registered, so freeing one filter record instead of the array shows
  // as UNKNOWN.
  rec->live.insert(page->pointers.data());
  *entries = page->pointers.data();
  return st;
}
DWORD WINAPI fake_destroy_enum(HANDLE e, HANDLE en) {
  return rec->record("FwpmFilterDestroyEnumHandle0", h(e) + " enum=" + h(en));
}

// A null, unknown or already freed pointer is recorded as UNKNOWN rather than failing, so a wrong
// free appears in the call sequence. Memory is never released here.
void WINAPI fake_free(void** p) {
  const bool known = p && *p && rec->live.erase(*p) == 1;
  rec->calls.push_back(std::string("FwpmFreeMemory0 ") + (known ? "handed-out" : "UNKNOWN"));
  // Clears the caller's pointer.
  if (p) *p = nullptr;
}

DWORD WINAPI fake_subscribe(HANDLE e, const FWPM_NET_EVENT_SUBSCRIPTION0* s, FWPM_NET_EVENT_CALLBACK0 callback,
                            void* context, HANDLE* out) {
  DWORD st = rec->record("FwpmNetEventSubscribe0", h(e) + " subscription={template=" +
                                                       (s->enumTemplate ? "set" : "null") + " flags=" + hex(s->flags) +
                                                       " session=" + key(s->sessionKey) + "}");
  if (st != ERROR_SUCCESS) return st;
  // Storing the callback and context lets the tests deliver events exactly as the engine would.
  rec->callback = callback;
  rec->callback_context = context;
  *out = reinterpret_cast<HANDLE>(std::uintptr_t{91});
  return st;
}
DWORD WINAPI fake_unsubscribe(HANDLE e, HANDLE events) {
  DWORD st = rec->record("FwpmNetEventUnsubscribe0", h(e) + " events=" + h(events));
  // A failed unsubscribe leaves the callback stored, and the subscription test below relies on
  // that.
  if (st == ERROR_SUCCESS) rec->callback = nullptr;
  return st;
}

// Positional initialisation must follow FwpuclntFunctions' member order; engine close, commit and
// abort share one signature, so swapping two of them would still compile.
FwpuclntFunctions recording_fwpuclnt() {
  return FwpuclntFunctions{fake_engine_open, fake_engine_close,  fake_set_option,      fake_provider_add,
                           fake_provider_delete, fake_sublayer_add, fake_sublayer_delete, fake_begin,
                           fake_commit,       fake_abort,         fake_app_id,          fake_filter_add,
                           fake_filter_delete, fake_create_enum,  fake_enum,            fake_destroy_enum,
                           fake_free,         fake_subscribe,     fake_unsubscribe};
}

class Fwpm : public ::testing::Test {
 protected:
  // The global must point at this fixture's recorder before api makes any call.
  void SetUp() override { rec = &recorder; }
  void TearDown() override {
    // Every block the recording table handed out must have come back through FwpmFreeMemory0.
    EXPECT_TRUE(recorder.live.empty()) << recorder.live.size() << " blocks handed out were never freed";
    rec = nullptr;
  }

  // The worker's session over the recording table, already open, with the calls of the opening
  // forgotten.
  std::unique_ptr<WfpEngine> open_worker_engine(bool persistent) {
    auto engine = std::make_unique<WfpEngine>(api, events.first, persistent);
    EXPECT_TRUE(open_engine(*engine).has_value());
    recorder.calls.clear();
    return engine;
  }

  Recorder recorder;
  // Built over the recording table, so every call it makes lands in `recorder` through the global.
  std::shared_ptr<WfpEngineFwpm> api = std::make_shared<WfpEngineFwpm>(recording_fwpuclnt());
  std::pair<Sender<BlockEvent>, Receiver<BlockEvent>> events = make_channel<BlockEvent>();
  // Matches the handle fake_engine_open returns, so calls made directly on api render as h=7 like
  // those of an opened engine.
  WfpSessionHandle session{7};
};

// ---- Each interface call: the structures handed to fwpuclnt ----

TEST_F(Fwpm, EachCallHandsTheDocumentedStructures) {
  struct Case {
    const char* what;
    std::function<std::uint32_t(WfpEngineApi&)> call;
    std::string expected;
  };
  // Out parameters for the open and enumeration cases; after the loop, opened must hold handle 7.
  WfpSessionHandle opened;
  WfpEnumHandle enum_handle;
  const Case cases[] = {
      {"dynamic session", [&](WfpEngineApi& a) { return a.engine_open(WFP_AUTHN_WINNT, worker_session(false), opened); },
       "FwpmEngineOpen0 server=null authn=10 identity=null session={key=0 name=\"Harrowmark\" "
       "desc=\"Harrowmark session\" flags=0x1 txnWait=1000 pid=0 sid=null user=null kernel=0}"},
      {"persistent session",
       [&](WfpEngineApi& a) { return a.engine_open(WFP_AUTHN_WINNT, worker_session(true), opened); },
       "FwpmEngineOpen0 server=null authn=10 identity=null session={key=0 name=\"Harrowmark\" "
       "desc=\"Harrowmark session\" flags=0x0 txnWait=1000 pid=0 sid=null user=null kernel=0}"},
      {"session with a wait limit",
       [&](WfpEngineApi& a) {
         // A non-ASCII name checks the UTF-8 to UTF-16 conversion, and 2500 checks that the wait
         // limit is handed on.
         return a.engine_open(WFP_AUTHN_WINNT, WfpSession{"Zoë ☂", "", false, 2500}, opened);
       },
       "FwpmEngineOpen0 server=null authn=10 identity=null session={key=0 name=\"Zoë ☂\" desc=\"\" flags=0x0 "
       "txnWait=2500 pid=0 sid=null user=null kernel=0}"},
      {"close", [&](WfpEngineApi& a) { return a.engine_close(session); }, "FwpmEngineClose0 h=7"},
      {"net events on", [&](WfpEngineApi& a) { return a.set_collect_net_events(session, 1); },
       "FwpmEngineSetOption0 h=7 option=0 value=UINT32:0x1"},
      {"dynamic provider", [&](WfpEngineApi& a) { return a.provider_add(session, program_provider(false)); },
       "FwpmProviderAdd0 h=7 provider={key=PROVIDER name=\"Harrowmark\" desc=\"Country-level outbound block\" "
       "flags=0x0 data=empty service=null} sd=null"},
      {"persistent provider", [&](WfpEngineApi& a) { return a.provider_add(session, program_provider(true)); },
       "FwpmProviderAdd0 h=7 provider={key=PROVIDER name=\"Harrowmark\" desc=\"Country-level outbound block\" "
       "flags=0x1 data=empty service=null} sd=null"},
      {"dynamic sublayer", [&](WfpEngineApi& a) { return a.sublayer_add(session, program_sublayer(false)); },
       "FwpmSubLayerAdd0 h=7 sublayer={key=SUBLAYER name=\"Harrowmark sublayer\" desc=\"Harrowmark sublayer\" "
       "flags=0x0 provider=PROVIDER data=empty weight=0xf000} sd=null"},
      {"persistent sublayer", [&](WfpEngineApi& a) { return a.sublayer_add(session, program_sublayer(true)); },
       "FwpmSubLayerAdd0 h=7 sublayer={key=SUBLAYER name=\"Harrowmark sublayer\" desc=\"Harrowmark sublayer\" "
       "flags=0x1 provider=PROVIDER data=empty weight=0xf000} sd=null"},
      {"sublayer without provider",
       [&](WfpEngineApi& a) { return a.sublayer_add(session, WfpSublayer{SUBLAYER_KEY, "s", "d", false, {}, 1}); },
       "FwpmSubLayerAdd0 h=7 sublayer={key=SUBLAYER name=\"s\" desc=\"d\" flags=0x0 provider=null data=empty "
       "weight=0x1} sd=null"},
      {"provider delete", [&](WfpEngineApi& a) { return a.provider_delete_by_key(session, PROVIDER_KEY); },
       "FwpmProviderDeleteByKey0 h=7 key=PROVIDER"},
      {"sublayer delete", [&](WfpEngineApi& a) { return a.sublayer_delete_by_key(session, SUBLAYER_KEY); },
       "FwpmSubLayerDeleteByKey0 h=7 key=SUBLAYER"},
      {"begin", [&](WfpEngineApi& a) { return a.transaction_begin(session); }, "FwpmTransactionBegin0 h=7 flags=0x0"},
      {"commit", [&](WfpEngineApi& a) { return a.transaction_commit(session); }, "FwpmTransactionCommit0 h=7"},
      {"abort", [&](WfpEngineApi& a) { return a.transaction_abort(session); }, "FwpmTransactionAbort0 h=7"},
      {"delete", [&](WfpEngineApi& a) { return a.filter_delete_by_id(session, 0x1234567890ull); },
       "FwpmFilterDeleteById0 h=7 id=78187493520"},
      {"own filters on IPv4",
       [&](WfpEngineApi& a) {
         // The program's own filters on a layer: its provider key and an action mask of
         // 0xffffffff.
         return a.filter_create_enum_handle(session, own_filters_template(LAYER_ALE_AUTH_CONNECT_V4), enum_handle);
       },
       "FwpmFilterCreateEnumHandle0 h=7 template={provider=PROVIDER layer=CONNECT_V4 type=1 flags=0x0 "
       "contextTemplate=null conditions=0/null actions=0xffffffff callout=null}"},
      {"own filters on IPv6",
       [&](WfpEngineApi& a) {
         return a.filter_create_enum_handle(session, own_filters_template(LAYER_ALE_AUTH_CONNECT_V6), enum_handle);
       },
       "FwpmFilterCreateEnumHandle0 h=7 template={provider=PROVIDER layer=CONNECT_V6 type=1 flags=0x0 "
       "contextTemplate=null conditions=0/null actions=0xffffffff callout=null}"},
      {"every provider's block filters",
       [&](WfpEngineApi& a) {
         // An empty provider renders as a null key pointer, and the action mask 0x1001 is
         // FWP_ACTION_BLOCK.
         return a.filter_create_enum_handle(session, WfpFilterEnumTemplate{{}, LAYER_ALE_AUTH_CONNECT_V4, 0x1001},
                                            enum_handle);
       },
       "FwpmFilterCreateEnumHandle0 h=7 template={provider=null layer=CONNECT_V4 type=1 flags=0x0 "
       "contextTemplate=null conditions=0/null actions=0x1001 callout=null}"},
      {"destroy enumeration", [&](WfpEngineApi& a) { return a.filter_destroy_enum_handle(session, WfpEnumHandle{60}); },
       "FwpmFilterDestroyEnumHandle0 h=7 enum=h=60"},
  };
  for (const Case& c : cases) {
    recorder.calls.clear();
    // No status is scripted, so each call answers success and must report 0.
    EXPECT_EQ(c.call(*api), 0u) << c.what;
    // Each interface method must map to exactly one fwpuclnt call.
    ASSERT_EQ(recorder.calls.size(), 1u) << c.what;
    EXPECT_EQ(recorder.calls[0], c.expected) << c.what;
  }
  EXPECT_EQ(opened, WfpSessionHandle{7});
}

TEST_F(Fwpm, StatusesComeBackAsTheEngineGaveThem) {
  struct Case {
    const char* fn;
    DWORD status;
    std::function<std::uint32_t(WfpEngineApi&)> call;
  };
  // Preset values reveal whether a failing call writes its out parameters.
  WfpSessionHandle opened{99};
  WfpEnumHandle enum_handle{98};
  std::uint64_t id = 97;
  std::vector<std::uint8_t> app_id{1, 2};
  const Case cases[] = {
      {"FwpmEngineOpen0", ERROR_ACCESS_DENIED,
       [&](WfpEngineApi& a) { return a.engine_open(WFP_AUTHN_WINNT, worker_session(false), opened); }},
      {"FwpmEngineOpen0", 0x6E4,
       [&](WfpEngineApi& a) { return a.engine_open(WFP_AUTHN_WINNT, worker_session(false), opened); }},
      {"FwpmProviderAdd0", 0x80320009, [&](WfpEngineApi& a) { return a.provider_add(session, program_provider(true)); }},
      {"FwpmSubLayerAdd0", 0x80320005, [&](WfpEngineApi& a) { return a.sublayer_add(session, program_sublayer(true)); }},
      {"FwpmTransactionBegin0", 0x8032000E, [&](WfpEngineApi& a) { return a.transaction_begin(session); }},
      {"FwpmTransactionCommit0", 0x80320012, [&](WfpEngineApi& a) { return a.transaction_commit(session); }},
      {"FwpmFilterAdd0", 0x80320027, [&](WfpEngineApi& a) { return a.filter_add(session, WfpFilter{}, id); }},
      {"FwpmFilterDeleteById0", 0x80320003, [&](WfpEngineApi& a) { return a.filter_delete_by_id(session, 5); }},
      {"FwpmGetAppIdFromFileName0", ERROR_FILE_NOT_FOUND,
       [&](WfpEngineApi& a) { return a.app_id_from_file_name("C:\\gone.exe", app_id); }},
      {"FwpmFilterCreateEnumHandle0", ERROR_INVALID_HANDLE,
       [&](WfpEngineApi& a) {
         return a.filter_create_enum_handle(session, own_filters_template(LAYER_ALE_AUTH_CONNECT_V4), enum_handle);
       }},
      {"FwpmNetEventUnsubscribe0", ERROR_INVALID_HANDLE,
       [&](WfpEngineApi& a) { return a.net_event_unsubscribe(session, WfpSubscriptionHandle{3}); }},
  };
  for (const Case& c : cases) {
    // One scripted status per case, consumed by that case's single call, which must return it
    // unchanged.
    recorder.statuses[c.fn] = {c.status};
    EXPECT_EQ(c.call(*api), c.status) << c.fn;
  }
  // A failed call leaves what it would have given untouched.
  EXPECT_EQ(opened, WfpSessionHandle{99});
  EXPECT_EQ(enum_handle, WfpEnumHandle{98});
  EXPECT_EQ(id, 97u);
  EXPECT_TRUE(app_id.empty());
}

TEST_F(Fwpm, ApplicationIdsAreAskedForByWidePathAndTheirBlobFreed) {
  struct Case {
    std::string path;
    std::string asked;
    std::string id;
  };
  const Case cases[] = {
      {"C:\\Program Files\\App\\app.exe", "\"C:\\Program Files\\App\\app.exe\"", "c:\\program files\\app\\app.exe"},
      {"D:\\Spiele\\Über.exe", "\"D:\\Spiele\\Über.exe\"", "d:\\spiele\\Über.exe"},
  };
  for (const Case& c : cases) {
    recorder.calls.clear();
    std::vector<std::uint8_t> id;
    ASSERT_EQ(api->app_id_from_file_name(c.path, id), 0u) << c.path;
    EXPECT_EQ(std::string(id.begin(), id.end()), c.id) << c.path;
    // Exactly one lookup, by wide path, followed by one free of the blob handed out.
    EXPECT_EQ(recorder.calls,
              (std::vector<std::string>{"FwpmGetAppIdFromFileName0 " + c.asked, "FwpmFreeMemory0 handed-out"}));
  }
}

// ---- Filters: the mapping of each family's record onto FWPM_FILTER0 ----

TEST_F(Fwpm, FiltersOfEveryKindAreHandedOverExactly) {
  using testing::ip;
  using testing::v4;
  using testing::v6;
  // Every added filter has a zero key and leaves the fields in `tail` unset, so only the middle
  // varies between cases.
  const std::string common = "key=0 ";
  const std::string tail = " filterType=0 context=0x0 reserved=null id=0x0 effective=EMPTY} sd=null";
  struct Case {
    FilterSpec spec;
    bool persistent;
    std::string expected;
  };
  auto spec = [](FilterKind kind, std::uint64_t weight, FilterAction action, std::string name,
                 std::optional<std::string> app = {}) {
    FilterSpec f;
    f.kind = kind;
    f.weight = weight;
    f.action = action;
    f.name = std::move(name);
    f.app_path = std::move(app);
    return f;
  };
  FilterSpec country_v4 = spec(FilterKind::V4Range, 0x1000, FilterAction::Block, "country AA v4");
  country_v4.v4_first = v4("1.0.0.0");
  country_v4.v4_last = v4("1.0.0.255");
  FilterSpec country_v6 = spec(FilterKind::V6Range, 0x1000, FilterAction::Block, "country AA v6");
  // v6 bounds go to the engine as 16 bytes in network order, as the expected BYTES16 text shows.
  country_v6.v6_first = v6("2a00::");
  country_v6.v6_last = v6("2a00:0:ffff:ffff:ffff:ffff:ffff:ffff");
  FilterSpec except = spec(FilterKind::V4Range, 0x3900, FilterAction::Permit, "app except v4: C:\\b.exe -> BB",
                           "C:\\b.exe");
  except.v4_first = v4("203.0.113.7");
  except.v4_last = v4("203.0.113.7");
  FilterSpec alert = spec(FilterKind::V6Range, 0x3c00, FilterAction::Block, "alert block: C:\\b.exe -> 2001:db8::1",
                          "C:\\b.exe");
  alert.v6_first = alert.v6_last = v6("2001:db8::1");

  // A filter with an application carries its address range first and the APP_ID condition second,
  // with the blob that fake_app_id made from the path.
  const Case cases[] = {
      {country_v4, false,
       "name=\"country AA v4\" desc=\"country AA v4\" flags=0x0 provider=PROVIDER data=empty layer=CONNECT_V4 "
       "sublayer=SUBLAYER weight=UINT64:0x1000 conditions=[REMOTE_ADDRESS RANGE UINT32:0x1000000..UINT32:0x10000ff] "
       "action=0x1001"},
      {country_v6, true,
       "name=\"country AA v6\" desc=\"country AA v6\" flags=0x1 provider=PROVIDER data=empty layer=CONNECT_V6 "
       "sublayer=SUBLAYER weight=UINT64:0x1000 conditions=[REMOTE_ADDRESS RANGE "
       "BYTES16:2a000000000000000000000000000000..BYTES16:2a000000ffffffffffffffffffffffff] action=0x1001"},
      {except, false,
       "name=\"app except v4: C:\\b.exe -> BB\" desc=\"app except v4: C:\\b.exe -> BB\" flags=0x0 provider=PROVIDER "
       "data=empty layer=CONNECT_V4 sublayer=SUBLAYER weight=UINT64:0x3900 conditions=[REMOTE_ADDRESS RANGE "
       "UINT32:0xcb007107..UINT32:0xcb007107; APP_ID EQUAL BLOB:\"c:\\b.exe\"] action=0x1002"},
      {alert, true,
       "name=\"alert block: C:\\b.exe -> 2001:db8::1\" desc=\"alert block: C:\\b.exe -> 2001:db8::1\" flags=0x1 "
       "provider=PROVIDER data=empty layer=CONNECT_V6 sublayer=SUBLAYER weight=UINT64:0x3c00 conditions=[REMOTE_ADDRESS "
       "RANGE BYTES16:20010db8000000000000000000000001..BYTES16:20010db8000000000000000000000001; APP_ID EQUAL "
       "BLOB:\"c:\\b.exe\"] action=0x1001"},
      {spec(FilterKind::V4Any, 0x3800, FilterAction::Block, "app no-internet v4: C:\\x.exe", "C:\\x.exe"), false,
       "name=\"app no-internet v4: C:\\x.exe\" desc=\"app no-internet v4: C:\\x.exe\" flags=0x0 provider=PROVIDER "
       "data=empty layer=CONNECT_V4 sublayer=SUBLAYER weight=UINT64:0x3800 conditions=[APP_ID EQUAL "
       "BLOB:\"c:\\x.exe\"] action=0x1001"},
      {spec(FilterKind::V6Any, 0x800, FilterAction::Block, "allowlist block-all v6"), true,
       "name=\"allowlist block-all v6\" desc=\"allowlist block-all v6\" flags=0x1 provider=PROVIDER data=empty "
       "layer=CONNECT_V6 sublayer=SUBLAYER weight=UINT64:0x800 conditions=[] action=0x1001"},
      {spec(FilterKind::V4Any, 0x3a00, FilterAction::Permit, "allowlist allow v4: C:\\a.exe", "C:\\a.exe"), false,
       "name=\"allowlist allow v4: C:\\a.exe\" desc=\"allowlist allow v4: C:\\a.exe\" flags=0x0 provider=PROVIDER "
       "data=empty layer=CONNECT_V4 sublayer=SUBLAYER weight=UINT64:0x3a00 conditions=[APP_ID EQUAL "
       "BLOB:\"c:\\a.exe\"] action=0x1002"},
  };
  for (const Case& c : cases) {
    auto engine = open_worker_engine(c.persistent);
    // A one-filter set through the whole install path, so exactly one FwpmFilterAdd0 comes out.
    ASSERT_TRUE(install_filter_set(*engine, FilterSet{{c.spec}}, "wfp-diag.log").has_value()) << c.spec.name;
    const auto adds = recorder.calls_of("FwpmFilterAdd0");
    ASSERT_EQ(adds.size(), 1u) << c.spec.name;
    EXPECT_EQ(adds[0], "FwpmFilterAdd0 h=7 filter={" + common + c.expected + tail) << c.spec.name;
  }
}

// What an enumeration returns is read back into the record that was added.
TEST_F(Fwpm, AnAddedFilterReadsBackAsItWas) {
  // Fills every field of WfpFilter, so the equality check below covers each one.
  auto filter = [](const Guid& layer, bool persistent, std::uint32_t action, std::vector<WfpCondition> conditions) {
    WfpFilter f;
    f.layer = layer;
    f.sublayer = SUBLAYER_KEY;
    f.provider_key = PROVIDER_KEY;
    f.display_name = "Zoë's filter";
    f.description = "a description";
    f.weight = 0x3f00;
    f.persistent = persistent;
    f.action = action;
    f.conditions = std::move(conditions);
    return f;
  };
  // The unlisted elements are zero, so low is 2a followed by fifteen zero bytes.
  std::array<std::uint8_t, 16> low{0x2a}, high{0x2a, 0, 0, 0, 0xff, 0xff};
  WfpFilter without_provider = filter(LAYER_ALE_AUTH_CONNECT_V4, false, WFP_ACTION_BLOCK, {});
  // Without a provider key and with a zero sublayer, the absent values must also read back as
  // absent.
  without_provider.provider_key.reset();
  without_provider.sublayer = Guid{};
  const WfpFilter cases[] = {
      filter(LAYER_ALE_AUTH_CONNECT_V4, false, WFP_ACTION_BLOCK, {}),
      filter(LAYER_ALE_AUTH_CONNECT_V4, true, WFP_ACTION_PERMIT,
             {WfpRemoteRangeV4{0x01000000, 0x010000ff}, WfpAppIdEquals{{'a', 0, 'b', 0, 0, 0}}}),
      filter(LAYER_ALE_AUTH_CONNECT_V6, false, WFP_ACTION_BLOCK, {WfpRemoteRangeV6{low, high}}),
      without_provider,
  };
  for (const WfpFilter& added : cases) {
    std::optional<WfpFilter> read;
    // The record is read back during the add, while its buffers still belong to the call.
    recorder.on_filter_add = [&](const FWPM_FILTER0& record) { read = from_fwpm_filter(record); };
    std::uint64_t id = 0;
    ASSERT_EQ(api->filter_add(session, added, id), 0u);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, added) << added.display_name;
  }
}

// The whole set of the rule-building tests' richest case reaches the engine filter by filter.
TEST_F(Fwpm, ABuiltSetIsAddedInOrderWithEveryFieldOfItsRecords) {
  Blocklist blocklist;
  blocklist.countries = {"AA"};
  blocklist.asns = {64500};
  blocklist.blocked_apps = {AppBlock{"C:\\b.exe", {"BB"}, {64501}, AppRuleKind::Exe}};
  blocklist.allowed_apps = {"C:\\allow.exe"};
  AppLists lists;
  lists.frozen_watch_apps = {"C:\\f.exe"};
  lists.snapshot_permits = {SnapshotPermit{"C:\\f.exe", testing::ip("9.9.9.9")}};
  std::vector<AlertBlock> alerts = {AlertBlock{"C:\\b.exe", testing::ip("2001:db8::1")}};
  testing::FakeFileSystem fs;
  // small_tables supplies the country and ASN ranges; the test needs more than 20 filters to be
  // meaningful.
  const FilterSet set = build_filter_set(blocklist, testing::small_tables(), true, alerts, lists, fs);
  ASSERT_GT(set.filters.size(), 20u);

  auto engine = open_worker_engine(false);
  auto installed = install_filter_set(*engine, set, "wfp-diag.log");
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->added, set.filters.size());

  const auto adds = recorder.calls_of("FwpmFilterAdd0");
  ASSERT_EQ(adds.size(), set.filters.size());
  // Comparing by index checks that filters reach the engine in the order the set lists them.
  for (std::size_t i = 0; i < set.filters.size(); ++i) {
    const FilterSpec& f = set.filters[i];
    const std::string& add = adds[i];
    auto has = [&](const std::string& part) { return add.find(part) != std::string::npos; };
    EXPECT_TRUE(has("name=\"" + f.name + "\" desc=\"" + f.name + "\"")) << add;
    EXPECT_TRUE(has(is_v6(f.kind) ? "layer=CONNECT_V6" : "layer=CONNECT_V4")) << add;
    // The trailing space makes the whole weight match, so 0x100 cannot pass by matching the start
    // of 0x1000.
    EXPECT_TRUE(has("weight=UINT64:" + hex(f.weight) + " ")) << add;
    EXPECT_TRUE(has(f.action == FilterAction::Block ? "action=0x1001" : "action=0x1002")) << add;
    // Only range kinds carry a remote-address condition, and every range kind carries one.
    EXPECT_EQ(has("REMOTE_ADDRESS RANGE"), is_range(f.kind)) << add;
    if (f.kind == FilterKind::V4Range) {
      EXPECT_TRUE(has("UINT32:" + hex(f.v4_first) + "..UINT32:" + hex(f.v4_last))) << add;
    }
    EXPECT_EQ(has("APP_ID EQUAL"), f.app_path.has_value()) << add;
  }
  // One application id per path and transaction, each blob freed.
  EXPECT_EQ(recorder.calls_of("FwpmGetAppIdFromFileName0").size(), 3u);
  // Ids count from next_filter_id, so the first filter added gets 1000.
  EXPECT_EQ(engine->last_added_ids.front(), 1000u);
}

// ---- Sequences: transactions, enumeration, deletion, memory ----

TEST_F(Fwpm, OpeningTheWorkerSessionMakesItsCallsInOrder) {
  WfpEngine engine(api, events.first, true);
  ASSERT_TRUE(open_engine(engine).has_value());
  // The net-events option is set before the provider and sublayer are added, and the subscription
  // comes last.
  EXPECT_EQ(recorder.names(), (std::vector<std::string>{"FwpmEngineOpen0", "FwpmEngineSetOption0", "FwpmProviderAdd0",
                                                        "FwpmSubLayerAdd0", "FwpmNetEventSubscribe0"}));
  EXPECT_EQ(recorder.calls_of("FwpmNetEventSubscribe0")[0],
            "FwpmNetEventSubscribe0 h=7 subscription={template=null flags=0x0 session=0}");
  recorder.calls.clear();
  close_engine(engine);
  // The subscription (handle 91) is ended before the session is closed.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"FwpmNetEventUnsubscribe0 h=7 events=h=91",
                                                      "FwpmEngineClose0 h=7"}));
}

TEST_F(Fwpm, ReplacingTheSetCommitsOrAbortsAsTheEngineAnswers) {
  // Every apply first adds provider and sublayer again (an existing one is success), so that a
  // removal by another session cannot leave later applies without them.
  struct Case {
    const char* what;
    std::map<std::string, std::deque<DWORD>> statuses;
    std::vector<std::string> sequence;
    std::string error;  // empty: success
  };
  // v4 holds two filters, so one short page is read and freed. v6 holds none, so its one page is
  // empty and nothing is freed.
  const std::vector<std::string> listing = {
      "FwpmFilterCreateEnumHandle0", "FwpmFilterEnum0", "FwpmFreeMemory0", "FwpmFilterDestroyEnumHandle0",
      "FwpmFilterCreateEnumHandle0", "FwpmFilterEnum0", "FwpmFilterDestroyEnumHandle0"};
  auto seq = [&](std::vector<std::string> head, std::vector<std::string> rest) {
    head.insert(head.end(), listing.begin(), listing.end());
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  };
  // The two held v4 filters, ids 11 and 12, are deleted before any add.
  const std::vector<std::string> deletes = {"FwpmFilterDeleteById0", "FwpmFilterDeleteById0"};
  auto with_deletes = [&](std::vector<std::string> rest) {
    rest.insert(rest.begin(), deletes.begin(), deletes.end());
    return rest;
  };
  // A failed begin ends the apply before any listing or abort. A failed listing destroys its
  // handle and aborts without reaching the v6 layer. A failed commit is reported without an abort.
  const Case cases[] = {
      {"success",
       {},
       seq({"FwpmProviderAdd0", "FwpmSubLayerAdd0", "FwpmTransactionBegin0"},
           with_deletes({"FwpmFilterAdd0", "FwpmGetAppIdFromFileName0", "FwpmFreeMemory0", "FwpmFilterAdd0",
                         "FwpmTransactionCommit0"})),
       ""},
      {"begin fails", {{"FwpmTransactionBegin0", {0x8032000E}}},
       {"FwpmProviderAdd0", "FwpmSubLayerAdd0", "FwpmTransactionBegin0"},
       "FwpmTransactionBegin0 failed: 0x8032000E"},
      {"listing fails",
       {{"FwpmFilterEnum0", {0x80320012}}},
       {"FwpmProviderAdd0", "FwpmSubLayerAdd0", "FwpmTransactionBegin0", "FwpmFilterCreateEnumHandle0",
        "FwpmFilterEnum0", "FwpmFilterDestroyEnumHandle0", "FwpmTransactionAbort0"},
       "FwpmFilterEnum0 failed: 0x80320012"},
      {"a delete fails, the rest goes on",
       {{"FwpmFilterDeleteById0", {0x80320003}}},
       seq({"FwpmProviderAdd0", "FwpmSubLayerAdd0", "FwpmTransactionBegin0"},
           with_deletes({"FwpmFilterAdd0", "FwpmGetAppIdFromFileName0", "FwpmFreeMemory0", "FwpmFilterAdd0",
                         "FwpmTransactionCommit0"})),
       ""},
      {"the last add fails",
       {{"FwpmFilterAdd0", {0, 0x80320027}}},
       seq({"FwpmProviderAdd0", "FwpmSubLayerAdd0", "FwpmTransactionBegin0"}, with_deletes({"FwpmFilterAdd0", "FwpmGetAppIdFromFileName0", "FwpmFreeMemory0",
                                                    "FwpmFilterAdd0", "FwpmTransactionAbort0"})),
       "FwpmFilterAdd0 failed: 0x80320027"},
      {"commit fails, without abort",
       {{"FwpmTransactionCommit0", {0x80320012}}},
       seq({"FwpmProviderAdd0", "FwpmSubLayerAdd0", "FwpmTransactionBegin0"},
           with_deletes({"FwpmFilterAdd0", "FwpmGetAppIdFromFileName0", "FwpmFreeMemory0", "FwpmFilterAdd0",
                         "FwpmTransactionCommit0"})),
       "FwpmTransactionCommit0 failed: 0x80320012"},
  };
  FilterSpec any_v4;
  any_v4.kind = FilterKind::V4Any;
  any_v4.name = "allowlist block-all v4";
  FilterSpec app_v6;
  app_v6.kind = FilterKind::V6Any;
  app_v6.name = "app no-internet v6: C:\\x.exe";
  app_v6.app_path = "C:\\x.exe";
  const FilterSet set{{any_v4, app_v6}};
  for (const Case& c : cases) {
    // Set before each case so every listing finds the same two filters.
    recorder.v4_filters = {{11, false}, {12, false}};
    auto engine = open_worker_engine(false);
    // Scripted only after the engine is open, so the opening calls cannot consume a queued status.
    recorder.statuses = c.statuses;
    auto result = install_filter_set(*engine, set, "wfp-diag.log");
    EXPECT_EQ(recorder.names(), c.sequence) << c.what;
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.what;
      EXPECT_EQ(result->added, 2u) << c.what;
      // The scripted delete status fails the first of the two deletes, leaving one counted
      // removal; the second delete is still made.
      EXPECT_EQ(result->removed, c.statuses.contains("FwpmFilterDeleteById0") ? 1u : 2u) << c.what;
      EXPECT_EQ(recorder.calls_of("FwpmFilterDeleteById0"),
                (std::vector<std::string>{"FwpmFilterDeleteById0 h=7 id=11", "FwpmFilterDeleteById0 h=7 id=12"}));
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(to_string(result.error()), c.error) << c.what;
    }
    // Each case's adds then get ids from 1000 again.
    recorder.next_filter_id = 1000;
  }
}

TEST_F(Fwpm, EnumerationReadsFullPagesAndFreesEachOne) {
  struct Case {
    std::size_t v4, v6;
  };
  // 0 gives one empty page per layer; 128 gives a full page then an empty one; 300 gives 128, 128
  // and 44.
  const Case cases[] = {{0, 0}, {5, 3}, {128, 0}, {300, 1}};
  for (const Case& c : cases) {
    recorder.v4_filters.clear();
    recorder.v6_filters.clear();
    for (std::size_t i = 0; i < c.v4; ++i) recorder.v4_filters.push_back({100 + i, false});
    for (std::size_t i = 0; i < c.v6; ++i) recorder.v6_filters.push_back({5000 + i, false});
    recorder.calls.clear();
    auto ids = list_own_filter_ids(*api, session);
    ASSERT_TRUE(ids.has_value());
    ASSERT_EQ(ids->size(), c.v4 + c.v6);
    if (c.v4) {
      // v4 ids come first and v6 ids last.
      EXPECT_EQ(ids->front(), 100u);
    }
    if (c.v6) {
      EXPECT_EQ(ids->back(), 5000 + c.v6 - 1);
    }
    // Pages of 128 until one is short; every page with entries freed right after it is read.
    const std::size_t v4_pages = c.v4 / 128 + 1, v6_pages = c.v6 / 128 + 1;
    EXPECT_EQ(recorder.calls_of("FwpmFilterEnum0").size(), v4_pages + v6_pages) << c.v4 << "+" << c.v6;
    for (const auto& call : recorder.calls_of("FwpmFilterEnum0")) EXPECT_NE(call.find("wanted=128"), std::string::npos);
    // Pages with entries: 300 gives 3, 128 gives 1, 5 gives 1, 0 gives none.
    const std::size_t pages_with_entries = (c.v4 + 127) / 128 + (c.v6 + 127) / 128;
    EXPECT_EQ(recorder.calls_of("FwpmFreeMemory0"),
              std::vector<std::string>(pages_with_entries, "FwpmFreeMemory0 handed-out"));
    // Both handles are destroyed even when their layer held nothing.
    EXPECT_EQ(recorder.calls_of("FwpmFilterDestroyEnumHandle0"),
              (std::vector<std::string>{"FwpmFilterDestroyEnumHandle0 h=7 enum=h=40",
                                        "FwpmFilterDestroyEnumHandle0 h=7 enum=h=60"}));
  }
}

TEST_F(Fwpm, EnumeratedFiltersCarryTheirPersistenceAndCleanupRemovesEverything) {
  recorder.v4_filters = {{1, true}, {2, false}, {3, true}};
  recorder.v6_filters = {{4, true}};
  // Three of the four held filters are persistent; the count opens its own session, with wait
  // limit 0 and flags 0.
  EXPECT_EQ(count_leftover_persistent(api.get()), 3u);
  EXPECT_EQ(recorder.calls_of("FwpmEngineOpen0")[0],
            "FwpmEngineOpen0 server=null authn=10 identity=null session={key=0 name=\"Harrowmark\" "
            "desc=\"Harrowmark probe\" flags=0x0 txnWait=0 pid=0 sid=null user=null kernel=0}");

  recorder.calls.clear();
  // Deletes go in listing order 1, 2, 3, 4, so the second fails; the removal continues and counts
  // the other three.
  recorder.statuses["FwpmFilterDeleteById0"] = {0, 0x80320003};  // another session took filter 2 away
  auto removed = remove_all_rules(api.get());
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 3u);
  EXPECT_EQ(recorder.calls_of("FwpmEngineOpen0")[0],
            "FwpmEngineOpen0 server=null authn=10 identity=null session={key=0 name=\"Harrowmark\" "
            "desc=\"Harrowmark cleanup\" flags=0x0 txnWait=0 pid=0 sid=null user=null kernel=0}");
  const auto names = recorder.names();
  // Sublayer, then provider, are deleted inside the same transaction before it commits and the
  // session closes.
  const std::vector<std::string> tail(names.end() - 4, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"FwpmSubLayerDeleteByKey0", "FwpmProviderDeleteByKey0",
                                            "FwpmTransactionCommit0", "FwpmEngineClose0"}));
}

// ---- Drop events: what the engine calls back with, as the interface hands it on ----

FWPM_NET_EVENT1 drop_v4(UINT64 filter_id, FWPM_NET_EVENT_CLASSIFY_DROP1& drop) {
  // The event points at the caller's drop record, so the record must outlive the returned event.
  FWPM_NET_EVENT1 event{};
  event.header.ipVersion = FWP_IP_VERSION_V4;
  event.header.ipProtocol = 6;
  event.header.localAddrV4 = 0xC0A80002;   // 192.168.0.2, host order
  event.header.remoteAddrV4 = 0xCB007107;  // 203.0.113.7, host order
  event.header.localPort = 50123;
  event.header.remotePort = 443;
  event.type = FWPM_NET_EVENT_TYPE_CLASSIFY_DROP;
  drop.filterId = filter_id;
  drop.layerId = 48;
  event.classifyDrop = &drop;
  return event;
}

TEST_F(Fwpm, ClassifyDropsOfOwnFiltersBecomeBlockEvents) {
  auto engine = open_worker_engine(false);
  ASSERT_NE(recorder.callback, nullptr);
  const std::uint64_t own[] = {1001, 1002};
  // Only drops by these ids may become block events.
  engine->own_filter_ids->replace(own);

  // The application id as the engine gives it: the path in UTF-16 with its terminating NUL.
  std::vector<UINT8> app;
  // Little-endian UTF-16 bytes, the layout the expected path is decoded from.
  for (char16_t unit : std::u16string(u"\\device\\harddiskvolume3\\apps\\bröwser.exe")) {
    app.push_back(static_cast<UINT8>(unit & 0xFF));
    app.push_back(static_cast<UINT8>(unit >> 8));
  }
  app.push_back(0);
  app.push_back(0);

  struct Case {
    const char* what;
    std::function<void(FWPM_NET_EVENT1&)> change;
    std::optional<std::string> expected;  // "remote port protocol local_port filter app"
  };
  const Case cases[] = {
      {"IPv4 drop by an own filter", [](FWPM_NET_EVENT1&) {}, "203.0.113.7 443 6 50123 1001 "},
      {"with its application",
       [&](FWPM_NET_EVENT1& e) {
         e.header.appId.size = static_cast<UINT32>(app.size());
         e.header.appId.data = app.data();
       },
       "203.0.113.7 443 6 50123 1001 \\device\\harddiskvolume3\\apps\\bröwser.exe"},
      {"IPv6 UDP drop",
       [](FWPM_NET_EVENT1& e) {
         e.header.ipVersion = FWP_IP_VERSION_V6;
         e.header.ipProtocol = 17;
         // Network-order bytes that render as 2001:db8::35.
         const UINT8 remote[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x35};
         std::memcpy(e.header.remoteAddrV6.byteArray16, remote, 16);
         e.header.remotePort = 53;
         e.classifyDrop->filterId = 1002;
       },
       "2001:db8::35 53 17 50123 1002 "},
      {"drop by another product's filter", [](FWPM_NET_EVENT1& e) { e.classifyDrop->filterId = 77; }, std::nullopt},
      {"another kind of event", [](FWPM_NET_EVENT1& e) { e.type = FWPM_NET_EVENT_TYPE_IPSEC_KERNEL_DROP; },
       std::nullopt},
      {"classify drop without its record", [](FWPM_NET_EVENT1& e) { e.classifyDrop = nullptr; }, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh drop record per case, since a case may change the one it is given.
    FWPM_NET_EVENT_CLASSIFY_DROP1 drop{};
    FWPM_NET_EVENT1 event = drop_v4(1001, drop);
    c.change(event);
    // Delivers the event synchronously, as the engine's callback would, so try_recv sees the
    // result without waiting.
    recorder.callback(recorder.callback_context, &event);
    auto got = events.second.try_recv();
    if (!c.expected) {
      EXPECT_FALSE(got.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(to_string(got->remote) + " " + std::to_string(got->remote_port) + " " + std::to_string(got->protocol) + " " +
                  std::to_string(got->local_port) + " " + std::to_string(got->filter_id) + " " + got->app_path,
              *c.expected)
        << c.what;
    // Every case expects a process id of 0.
    EXPECT_EQ(got->pid, 0u) << c.what;
  }
  recorder.callback(recorder.callback_context, nullptr);  // a missing event is ignored
  EXPECT_FALSE(events.second.try_recv().has_value());
}

TEST_F(Fwpm, ASubscriptionTheEngineWouldNotEndKeepsItsCallbackAlive) {
  int calls = 0;
  // Counts only non-null events through the context pointer, which must still be valid when the
  // late event arrives.
  auto count = [](void* context, const WfpNetEvent* event) {
    if (event) ++*static_cast<int*>(context);
  };
  WfpSubscriptionHandle subscription;
  ASSERT_EQ(api->net_event_subscribe(session, count, &calls, subscription), 0u);
  EXPECT_EQ(subscription, WfpSubscriptionHandle{91});
  FWPM_NET_EVENT_CLASSIFY_DROP1 drop{};
  FWPM_NET_EVENT1 event = drop_v4(5, drop);
  // The unsubscribe is scripted to fail, so the callback the recorder holds stays in use.
  recorder.statuses["FwpmNetEventUnsubscribe0"] = {ERROR_INVALID_HANDLE};
  ASSERT_EQ(api->net_event_unsubscribe(session, subscription), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  // The interface must not have released what the callback's context depends on.
  recorder.callback(recorder.callback_context, &event);  // still delivered, to a live subscriber
  EXPECT_EQ(calls, 1);
}

// ---- The engine choice ----

// Only a refusal for want of rights selects the stand-in. Any other failure keeps the real
// engine, which opens its session again at the worker's next command, with the reason it does
// not filter yet.
TEST_F(Fwpm, OnlyAccessDeniedSelectsTheStandIn) {
  struct Case {
    DWORD status;
    std::string name;
    std::string not_filtering;
    std::string diag;
  };
  const Case cases[] = {
      {ERROR_SUCCESS, "WFP", "", "[wfp] engine: Windows Filtering Platform"},
      {ERROR_ACCESS_DENIED, "stand-in", "no rights to filter (stand-in engine)",
       "[wfp] engine: stand-in, not filtering: no rights to filter (stand-in engine)"},
      {0x6E4, "WFP", "the filtering engine did not open: FwpmEngineOpen0 failed: 0x000006E4",
       "[wfp] engine: Windows Filtering Platform, not filtering yet: the filtering engine did not open: "
       "FwpmEngineOpen0 failed: 0x000006E4"},
      {EPT_S_NOT_REGISTERED, "WFP", "the filtering engine did not open: FwpmEngineOpen0 failed: 0x000006D9",
       "[wfp] engine: Windows Filtering Platform, not filtering yet: the filtering engine did not open: "
       "FwpmEngineOpen0 failed: 0x000006D9"},
      {0x80320002, "WFP", "the filtering engine did not open: FwpmEngineOpen0 failed: 0x80320002",
       "[wfp] engine: Windows Filtering Platform, not filtering yet: the filtering engine did not open: "
       "FwpmEngineOpen0 failed: 0x80320002"},
  };
  // Identity comparison against this instance shows whether the choice took the factory's engine.
  auto stand_in_engine = std::make_shared<WfpEngineFwpm>(recording_fwpuclnt());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    recorder.calls.clear();
    // Scripts only the check's own open; the close after a successful open answers success.
    recorder.statuses["FwpmEngineOpen0"] = {c.status};
    std::vector<std::string> diag;
    // The arguments are the recording table, the factory for the other engine, and a sink for the
    // diagnostic line.
    FilterEngineChoice choice = choose_wfp_engine(
        recording_fwpuclnt(), [&] { return stand_in_engine; },
        [&](std::string_view line) { diag.emplace_back(line); });
    EXPECT_EQ(choice.name, c.name);
    EXPECT_EQ(choice.not_filtering, c.not_filtering);
    ASSERT_NE(choice.api, nullptr);
    // Only ERROR_ACCESS_DENIED may make the choice use the factory's engine.
    EXPECT_EQ(choice.api == stand_in_engine, c.status == ERROR_ACCESS_DENIED);
    EXPECT_EQ(diag, std::vector<std::string>{c.diag});
    // The check opens a session and, when it opened, closes it again.
    EXPECT_EQ(recorder.calls[0],
              "FwpmEngineOpen0 server=null authn=10 identity=null session={key=0 name=\"Harrowmark\" "
              "desc=\"Harrowmark engine check\" flags=0x1 txnWait=0 pid=0 sid=null user=null kernel=0}");
    const std::vector<std::string> opened_and_closed = {"FwpmEngineOpen0", "FwpmEngineClose0"};
    const std::vector<std::string> only_opened = {"FwpmEngineOpen0"};
    // The check closes its session only after an open that succeeded.
    EXPECT_EQ(recorder.names(), c.status == ERROR_SUCCESS ? opened_and_closed : only_opened);
  }
}

// After the filtering service restarts, an old session fails its check with one of several
// codes, not only "server unavailable": every failure reads as the session lost, which makes the
// worker open a new session and put the filters back.
TEST_F(Fwpm, EveryFailedSessionCheckReadsAsTheSessionLost) {
  struct Case {
    DWORD status;
    std::uint32_t reported;
  };
  const Case cases[] = {
      {ERROR_SUCCESS, wfp_code::ok},
      {RPC_S_SERVER_UNAVAILABLE, wfp_code::rpc_server_unavailable},
      {RPC_S_CALL_FAILED, wfp_code::rpc_server_unavailable},
      {RPC_S_CALL_FAILED_DNE, wfp_code::rpc_server_unavailable},
      {ERROR_INVALID_HANDLE, wfp_code::rpc_server_unavailable},  // a context handle the new server does not know
      {ERROR_ACCESS_DENIED, wfp_code::rpc_server_unavailable},
      {0x80320001, wfp_code::rpc_server_unavailable},
  };
  for (const Case& c : cases) {
    // One status per case, consumed by that case's single call.
    recorder.statuses["FwpmEngineSetOption0"] = {c.status};
    // Success maps to ok and every failure to rpc_server_unavailable, whatever the status.
    EXPECT_EQ(api->set_collect_net_events(session, 1), c.reported) << std::hex << c.status;
  }
  // One call per case, so a failure is reported without a retry.
  EXPECT_EQ(recorder.calls_of("FwpmEngineSetOption0").size(), std::size(cases));
}

// The real engine that did not open at the check is the worker's: the first apply fails with
// the engine's status and the next one opens the session and filters.
TEST_F(Fwpm, ARealEngineThatDidNotOpenFiltersOnceItsSessionOpens) {
  // The first failure is consumed by the choice's check and the second by the worker's first open;
  // after that, opens succeed.
  recorder.statuses["FwpmEngineOpen0"] = {EPT_S_NOT_REGISTERED, EPT_S_NOT_REGISTERED};
  // The factory returns no engine, and the choice must not take it, since the status is not
  // ERROR_ACCESS_DENIED.
  FilterEngineChoice choice =
      choose_wfp_engine(recording_fwpuclnt(), [] { return std::shared_ptr<WfpEngineApi>(); }, {});
  ASSERT_EQ(choice.name, "WFP");
  WfpEngine engine(choice.api, make_channel<BlockEvent>().first, false);
  auto first = open_engine(engine);
  ASSERT_FALSE(first.has_value());
  // The status renders as eight hex digits.
  EXPECT_EQ(to_string(first.error()), "FwpmEngineOpen0 failed: 0x000006D9");
  recorder.calls.clear();
  ASSERT_TRUE(open_engine(engine).has_value());
  const std::vector<std::string> calls = recorder.names();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "FwpmEngineOpen0");
  // The second open goes on to the sublayer, which the first open never reached.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "FwpmSubLayerAdd0"), calls.end());
}

// The real engine for removals: never the stand-in unless the environment of a process that is
// not elevated asks for it.
TEST(FwpmRemoval, TheRealEngineIsTheFilteringPlatformUnlessTheStandInIsAskedFor) {
  // The checks below assume the variable starts unset.
  ASSERT_EQ(GetEnvironmentVariableW(L"HARROWMARK_ENGINE", nullptr, 0), 0u) << "run without HARROWMARK_ENGINE";
  // Only the type of the engine returned is checked; no call is made through it.
  EXPECT_NE(dynamic_cast<WfpEngineFwpm*>(real_filter_engine(FilterEngineRequest{}).get()), nullptr);
  _putenv_s("HARROWMARK_ENGINE", "stand-in");
  WfpEngineApi* asked = real_filter_engine(FilterEngineRequest{}).get();
  // An elevated process ignores the variable and keeps the filtering-platform engine.
  if (process_is_elevated()) {
    EXPECT_NE(dynamic_cast<WfpEngineFwpm*>(asked), nullptr);
  } else {
    EXPECT_NE(dynamic_cast<WfpEngineSim*>(asked), nullptr);
  }
  // An empty value removes the variable again for later tests.
  _putenv_s("HARROWMARK_ENGINE", "");
}

// The environment of an elevated process is the user's, which any of that user's programs may
// change: it cannot switch filtering off there.
TEST(FwpmEngineVariable, OnlyAProcessThatIsNotElevatedTakesTheStandInFromItsEnvironment) {
  struct Case {
    const char* value;
    bool elevated;
    EngineVariableEffect effect;
  };
  // The match is exact: a different case or a trailing space has no effect, and an elevated
  // process reports the value as ignored.
  const Case cases[] = {
      {nullptr, false, EngineVariableEffect::None},
      {nullptr, true, EngineVariableEffect::None},
      {"stand-in", false, EngineVariableEffect::StandIn},
      {"stand-in", true, EngineVariableEffect::IgnoredElevated},
      {"", false, EngineVariableEffect::None},
      {"Stand-In", false, EngineVariableEffect::None},
      {"stand-in ", true, EngineVariableEffect::None},
  };
  for (const Case& c : cases)
    EXPECT_EQ(engine_variable_effect(c.value, c.elevated), c.effect)
        << (c.value ? c.value : "(unset)") << (c.elevated ? " elevated" : "");
}

// Wine has no filtering engine: the program keeps the real one and says it does not filter, and
// a removal reports the engine's failure rather than a count.
TEST(FwpmUnderWine, TheRealEngineStaysWithTheReasonAndRemovalReportsItsFailure) {
  // Runs only where running_under_wine() says so, since the expected failure status depends on
  // that environment.
  if (!test::running_under_wine()) GTEST_SKIP() << "only Wine is known to have no filtering engine";
  FilterEngineChoice choice = choose_filter_engine(FilterEngineRequest{});
  EXPECT_EQ(choice.name, "WFP");
  EXPECT_EQ(choice.not_filtering, "the filtering engine did not open: FwpmEngineOpen0 failed: 0x000006E4");
  ASSERT_NE(choice.api, nullptr);
  // The report keeps the count at 0 and appends the engine's failure.
  EXPECT_EQ(remove_all_rules_report(remove_all_rules(real_filter_engine(FilterEngineRequest{}).get())),
            "removed 0 persistent WFP filters (err: FwpmEngineOpen0 failed: 0x000006E4)");
}

}  // namespace
}  // namespace hm
