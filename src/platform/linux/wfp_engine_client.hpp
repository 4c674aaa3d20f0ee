#pragma once
// The filtering engine as the program sees it on Linux: a client of the engine service
// (harrowmark-engine), which holds the kernel's filters. Each session is a connection of its own
// and ends with it, so a dynamic session's filters go when the program does, however it ends.
// Every call answers with the status the engine gives:
// - the service not running: engine_open gives 0x6D9 (the engine is not there);
// - no rights to filter (the socket refuses the connection, or the service the peer): 5;
// - a connection lost under a session: every later call of it gives 0x6BA.
//
// Inside a transaction the additions and deletions of filters do not wait for the service: the
// client tells their outcome itself from what the transaction started from (no other session
// changes the engine while it is open) and streams them; the service checks each against the
// engine's answer, and a difference makes the commit fail with that status. Where the client
// cannot tell (a filter it has not seen in this transaction), the call waits for the service.
// A deletion and the add that takes its filter back (a replace by the same filter, which keeps
// its id) leave the engine as it was: neither is sent. Each session keeps the filters it saw and
// made; while the engine's filters are those its last commit left (the engine tells a
// generation), its enumerations are read from there. So a replace of unchanged rules costs the
// service little more than a commit.
//
// An app id is asked for with the file opened here and handed over as a descriptor: the service
// knows files only as far as the program itself could open them. Filters naming an app id the
// service made for this client stream as the others do; one the service then refuses (no mark
// left for it) makes the commit fail with that status. The paths app ids were asked for
// are followed here, and when one may name another file (an update renamed a new program over
// it) the file is handed over again, so the service's rules move to it: the service's own look at
// a path may not reach it (a folder of this user alone, a private /tmp).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/wfp_engine.hpp"

namespace hm {

class PathFollower;

class WfpEngineClient final : public WfpEngineApi {
 public:
  explicit WfpEngineClient(std::filesystem::path socket);
  ~WfpEngineClient() override;
  WfpEngineClient(const WfpEngineClient&) = delete;
  WfpEngineClient& operator=(const WfpEngineClient&) = delete;

  std::uint32_t engine_open(std::uint32_t authn_service, const WfpSession& session, WfpSessionHandle& out) override;
  std::uint32_t engine_close(WfpSessionHandle session) override;
  std::uint32_t set_collect_net_events(WfpSessionHandle session, std::uint32_t value) override;
  std::string not_filtering(WfpSessionHandle session) override;
  std::uint64_t unlisted_filters_removed(WfpSessionHandle session) override;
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

  // The service not running (0x6D9) and a connection lost under a session (0x6BA), naming the
  // service and its socket; a bound of the service reached (0x718).
  std::string failure_text(std::uint32_t status) const override;

  // Requests that waited for the service so far, for tests and benchmarks.
  std::uint64_t round_trips() const;

 private:
  class Link;
  struct Session;
  Session* find(WfpSessionHandle handle);

  const std::filesystem::path socket_;
  std::shared_ptr<std::atomic<std::uint64_t>> round_trips_;
  std::uint64_t id_ = 0;  // tells clients apart in the threads' memory of the last session found
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions_;
  std::atomic<std::uint64_t> closes_{0};  // sessions closed so far
  std::uint64_t next_session_ = 1;
  // Asks for the app id of the file at the absolute path `full`.
  std::uint32_t ask_app_id(const std::filesystem::path& full, std::vector<std::uint8_t>& app_id);
  // Hands the files at `paths` over again (the follower's thread).
  void files_changed(const std::vector<std::string>& paths);
  // Whether every app id `filter` names was made by the service for this client.
  bool made_for_this_client(const WfpFilter& filter);

  std::shared_ptr<Link> app_ids_;  // the connection app ids are asked on, made on first use
  std::mutex app_ids_mutex_;
  std::set<std::string> app_paths_;  // the paths app ids were given for, under the mutex above
  std::set<std::vector<std::uint8_t>> app_ids_made_;  // what the service answered them, likewise
  std::unique_ptr<PathFollower> follower_;  // made with the first app id; ends first
};

}  // namespace hm
