#pragma once
// The filtering engine of Windows: every WfpEngineApi call is one call of fwpuclnt, through a
// table of its functions (the real one from the import library; tests put in a recording one, so
// that the exact structures handed to each call can be checked where the engine cannot run).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/wfp_engine.hpp"
#include "platform/windows/wfp_compat.hpp"

namespace hm {

struct FwpuclntFunctions {
  DWORD(WINAPI* engine_open)(const wchar_t*, UINT32, SEC_WINNT_AUTH_IDENTITY_W*, const FWPM_SESSION0*, HANDLE*);
  DWORD(WINAPI* engine_close)(HANDLE);
  DWORD(WINAPI* engine_set_option)(HANDLE, FWPM_ENGINE_OPTION, const FWP_VALUE0*);
  DWORD(WINAPI* provider_add)(HANDLE, const FWPM_PROVIDER0*, PSECURITY_DESCRIPTOR);
  DWORD(WINAPI* provider_delete_by_key)(HANDLE, const GUID*);
  DWORD(WINAPI* sublayer_add)(HANDLE, const FWPM_SUBLAYER0*, PSECURITY_DESCRIPTOR);
  DWORD(WINAPI* sublayer_delete_by_key)(HANDLE, const GUID*);
  DWORD(WINAPI* transaction_begin)(HANDLE, UINT32);
  DWORD(WINAPI* transaction_commit)(HANDLE);
  DWORD(WINAPI* transaction_abort)(HANDLE);
  DWORD(WINAPI* get_app_id_from_file_name)(const wchar_t*, FWP_BYTE_BLOB**);
  DWORD(WINAPI* filter_add)(HANDLE, const FWPM_FILTER0*, PSECURITY_DESCRIPTOR, UINT64*);
  DWORD(WINAPI* filter_delete_by_id)(HANDLE, UINT64);
  DWORD(WINAPI* filter_create_enum_handle)(HANDLE, const FWPM_FILTER_ENUM_TEMPLATE0*, HANDLE*);
  DWORD(WINAPI* filter_enum)(HANDLE, HANDLE, UINT32, FWPM_FILTER0***, UINT32*);
  DWORD(WINAPI* filter_destroy_enum_handle)(HANDLE, HANDLE);
  void(WINAPI* free_memory)(void**);
  DWORD(WINAPI* net_event_subscribe)(HANDLE, const FWPM_NET_EVENT_SUBSCRIPTION0*, FWPM_NET_EVENT_CALLBACK0, void*,
                                     HANDLE*);
  DWORD(WINAPI* net_event_unsubscribe)(HANDLE, HANDLE);
};

// The functions of fwpuclnt.dll, bound through its import library.
FwpuclntFunctions system_fwpuclnt();

// The engine's filter record as the program's one: what an enumeration returns.
WfpFilter from_fwpm_filter(const FWPM_FILTER0& filter);

class WfpEngineFwpm final : public WfpEngineApi {
 public:
  explicit WfpEngineFwpm(FwpuclntFunctions functions = system_fwpuclnt());
  ~WfpEngineFwpm() override;
  WfpEngineFwpm(const WfpEngineFwpm&) = delete;
  WfpEngineFwpm& operator=(const WfpEngineFwpm&) = delete;

  std::uint32_t engine_open(std::uint32_t authn_service, const WfpSession& session, WfpSessionHandle& out) override;
  std::uint32_t engine_close(WfpSessionHandle session) override;
  // Any failure is reported as 0x6BA (the session lost): see the definition.
  std::uint32_t set_collect_net_events(WfpSessionHandle session, std::uint32_t value) override;
  std::uint32_t provider_add(WfpSessionHandle session, const WfpProvider& provider) override;
  std::uint32_t provider_delete_by_key(WfpSessionHandle session, const Guid& key) override;
  std::uint32_t sublayer_add(WfpSessionHandle session, const WfpSublayer& sublayer) override;
  std::uint32_t sublayer_delete_by_key(WfpSessionHandle session, const Guid& key) override;
  std::uint32_t transaction_begin(WfpSessionHandle session) override;
  std::uint32_t transaction_commit(WfpSessionHandle session) override;
  std::uint32_t transaction_abort(WfpSessionHandle session) override;
  std::uint32_t app_id_from_file_name(std::string_view path, std::vector<std::uint8_t>& app_id) override;
  std::uint32_t filter_add(WfpSessionHandle session, const WfpFilter& filter, std::uint64_t& id) override;
  std::uint32_t filter_delete_by_id(WfpSessionHandle session, std::uint64_t id) override;
  std::uint32_t filter_create_enum_handle(WfpSessionHandle session, const WfpFilterEnumTemplate& tmpl,
                                          WfpEnumHandle& out) override;
  std::uint32_t filter_enum(WfpSessionHandle session, WfpEnumHandle handle, std::uint32_t max_entries,
                            std::vector<WfpFilterEntry>& page) override;
  std::uint32_t filter_destroy_enum_handle(WfpSessionHandle session, WfpEnumHandle handle) override;
  std::uint32_t net_event_subscribe(WfpSessionHandle session, WfpNetEventCallback callback, void* context,
                                    WfpSubscriptionHandle& out) override;
  std::uint32_t net_event_unsubscribe(WfpSessionHandle session, WfpSubscriptionHandle subscription) override;

  // What fwpuclnt calls back with: the interface's callback and its context.
  struct Subscriber {
    WfpNetEventCallback callback = nullptr;
    void* context = nullptr;
  };

 private:
  FwpuclntFunctions fn_;
  std::mutex mutex_;
  // By subscription handle; each lives until its unsubscribe has returned.
  std::unordered_map<std::uint64_t, std::unique_ptr<Subscriber>> subscribers_;
};

}  // namespace hm
