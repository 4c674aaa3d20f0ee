#pragma once
// The filtering engine that really blocks on Linux: the engine's contract (sessions,
// transactions, filter ids, enumeration, persistence) is kept in the engine's own record, the
// stand-in's bookkeeping on a file of its own; every change about to be committed is written to
// the record and then into nftables (tables of ours at the output hook) in one netlink batch,
// and the change is refused (and withdrawn from the record) when the kernel refuses the batch.
// Drops are read back from NFLOG; a report of drops the kernel could not deliver follows them.
// A drop names the process that sent it, as the flow owners recorded it, and its executable.
// The tables belong to the engine's netlink socket, so that no other program can change them; the
// persistent one outlives the engine where the kernel allows it (6.9 and later), and the next
// run takes it over. Where it is open to other programs, what they change in it is put back as
// the record says, by a checker of its own: on every announced change, after every write of
// ours that another commit raced, and every 20 s when the ruleset's generation moved; it tries
// again until a pass finds the tables as the record says, more slowly while another program
// keeps changing them.
//
// Application conditions match the packet mark that an `AppMarker` puts on the sockets of the
// executable: marks are 0x484D0001 and up ("HM" in the high half), one per executable path while
// a filter names it, and free again for another path once none does; the fixed high prefix keeps
// clear of the small marks routing tools and VPNs use. Which file a path's mark is on comes from
// the descriptors clients pass (`app_id_of_open_file`), never from the engine's own look at a path
// a client names: the engine's mount namespace and rights are not the client's. An app id the
// engine did not make from a descriptor is refused at the add. The mark follows the path: each new
// descriptor for it moves the mark to its file (the window's client sends one when the path's
// folder changes), and where the engine's own look at the path found the descriptor's file, the
// engine follows the path itself too (its folder is watched and it is looked at every commit), so
// a program an update replaces is marked again, and the file that was there before loses the mark
// at once. The file each mark is on is kept beside the record, so that persistent filters find it
// again after a restart; the marks themselves outlive the run while the persistent table has
// application rules (the marker keeps them after the process ends).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/nft/app_marker.hpp"
#include "service/nft/flow_owners.hpp"
#include "service/nft/nflog_reader.hpp"
#include "service/nft/nft_model.hpp"
#include "service/nft/nft_monitor.hpp"
#include "service/nft/nft_netlink.hpp"
#include "service/service_bounds.hpp"
#include "platform/linux/path_follower.hpp"
#include "platform/wfp_engine_sim.hpp"
#include "platform/wfp_engine.hpp"

namespace hm {

inline constexpr std::uint32_t APP_MARK_BASE = 0x484D0000;
// The NFLOG group our rules log to.
inline constexpr std::uint16_t NFT_LOG_GROUP = 0x484D;

// The app id of an executable on Linux: its absolute path in UTF-16LE with a terminating NUL
// (what a drop event carries as the application), then "HMK1" and the file's device and inode
// when the id was made, each as 8 bytes little-endian.
std::vector<std::uint8_t> make_linux_app_id(std::string_view absolute_path, ExecutableKey key);
struct LinuxAppId {
  std::vector<std::uint8_t> path_part;  // the UTF-16LE path with its NUL
  std::string path;                     // the same in UTF-8
  ExecutableKey key;
};
std::optional<LinuxAppId> parse_linux_app_id(std::span<const std::uint8_t> app_id);
// The app id of the file open as `fd` (any kind of descriptor, O_PATH included), named
// `absolute_path`, for the process `owner` that opened it (0: this one); status 2 when the
// descriptor cannot be looked at.
std::uint32_t linux_app_id_of_open_file(int fd, std::string_view absolute_path, pid_t owner,
                                        std::vector<std::uint8_t>& app_id);

class WfpEngineNft final : public WfpEngineApi {
 public:
  struct Setup {
    std::filesystem::path record_file = default_record_file();
    // Null: application conditions match no socket (their rules are installed all the same).
    std::unique_ptr<AppMarker> marker;
    // Null: a drop names its program only by the mark of an application rule.
    std::unique_ptr<FlowOwners> owners;
    std::uint16_t log_group = NFT_LOG_GROUP;
    // Application marks, remembered app ids, the record's size.
    ServiceBounds bounds;
    // The persistent table belongs to the engine's socket while it runs (no other program can
    // change it or flush it away) and is kept when the engine ends, where the kernel can do so.
    // False: it is open to every program, as on kernels before 6.9, and what they change is put
    // back.
    bool guard_persistent_table = true;
    // Receives the engine's lines for wfp-diag.log.
    std::function<void(std::string_view)> diag;
  };
  // $XDG_STATE_HOME/harrowmark/nft-record, like the stand-in's store.
  static std::filesystem::path default_record_file();

  // Opens the netlink socket, the drop reader and the watchers, reads the record and makes the
  // kernel hold the record's filters again (after a reboot or a flushed ruleset). A record that
  // cannot be read, or whose filters the kernel refuses, is set aside as
  // "<name>.bad-YYYYMMDD-HHMMSS" and the engine starts empty; the kernel then keeps its tables
  // until the first commit, as it does when the record is missing or holds no filter.
  static std::expected<std::unique_ptr<WfpEngineNft>, std::string> open(Setup setup);
  ~WfpEngineNft() override;

  std::uint32_t engine_open(std::uint32_t authn_service, const WfpSession& session, WfpSessionHandle& out) override;
  std::uint32_t engine_close(WfpSessionHandle session) override;
  std::uint32_t set_collect_net_events(WfpSessionHandle session, std::uint32_t value) override;
  std::uint32_t provider_add(WfpSessionHandle session, const WfpProvider& provider) override;
  std::uint32_t provider_delete_by_key(WfpSessionHandle session, const Guid& key) override;
  std::uint32_t sublayer_add(WfpSessionHandle session, const WfpSublayer& sublayer) override;
  std::uint32_t sublayer_delete_by_key(WfpSessionHandle session, const Guid& key) override;
  std::uint32_t transaction_begin(WfpSessionHandle session) override;
  std::uint32_t transaction_commit(WfpSessionHandle session) override;
  std::uint32_t transaction_abort(WfpSessionHandle session) override;
  // The id of `make_linux_app_id` with the key the marker sees, from the engine's own look at
  // `path` (for callers in its own process); a missing file gives status 2 (3 when its folder is
  // missing).
  std::uint32_t app_id_from_file_name(std::string_view path, std::vector<std::uint8_t>& app_id) override;
  // The app id of the file a client opened as `fd` and names `path` (`owner`: the client's
  // process, whose mounts tell the file's device). The engine remembers that it made it, so
  // filters may name it, and a path with filters is marked on this file from now on.
  std::uint32_t app_id_of_open_file(int fd, std::string_view path, pid_t owner, std::vector<std::uint8_t>& app_id);
  // Refuses (access denied) a filter that names an app id this engine did not make, and (no
  // system resources) one that needs a new application mark when none is free; both logged.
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

  // The record behind the engine calls, for a host of several clients (sessions in scopes, what
  // a transaction starts from): its own calls change no filter without passing the kernel.
  WfpEngineSim& record() { return *record_; }

  // Empty while the kernel's tables are as the record says (or being put back); else why they
  // are not: a repair that failed, or another program that keeps changing them.
  std::string not_filtering(WfpSessionHandle session) override;
  std::string not_filtering();
  std::uint64_t unlisted_filters_removed(WfpSessionHandle session) override;

  // Batches sent to the kernel so far, and the messages of the last one (0 when a commit sent
  // none), for tests and benches.
  std::uint64_t batches_sent();
  std::size_t last_batch_messages();
  std::uint64_t messages_sent();  // in every batch so far
  // Test hooks: a receive buffer too small for a batch's answers; one too small for a burst of
  // drops.
  void shrink_receive_buffer(int bytes);
  void shrink_drop_buffer(int bytes);
  // Test hook: runs `during` once, in the next write large enough to pause the monitor, after
  // its batch and before the monitor listens again (what another program commits then is
  // unheard).
  void run_during_next_quiet_write(std::function<void()> during);

 private:
  explicit WfpEngineNft(Setup setup);
  // The commit gate of the record: makes the kernel hold `filters`.
  std::uint32_t mirror(std::span<const WfpEngineSim::CommittedFilter> filters);
  // Writes what makes the kernel's tables `wanted` (only the damaged parts, with `repair`) in one
  // batch; its size in bytes into `batch_bytes`. Under the state lock.
  std::uint32_t write_tables(const NftRuleset& wanted, const NftForeignChange* repair, std::size_t& batch_bytes);
  // Sends `batch`; whether the kernel applied it (nothing when that cannot be told). Under the
  // state lock.
  std::expected<bool, std::string> send_batch(NftBatch& batch, const std::vector<std::string>& stamped,
                                              std::uint64_t stamp);
  // Sends the table `want`, which the kernel does not hold, and its sets' elements in parts;
  // counts the batches the kernel applied into `applied`. Under the state lock.
  bool fill_new_table(const NftTable& want, std::uint32_t& applied);
  // What another program changed in our tables: handed to the checker.
  void on_foreign_change(const NftForeignChange& change);
  // The checker's thread: passes until the tables are as the record says.
  void run_checker();
  struct Pass {
    bool damaged = false;  // something was found and written back
    bool failed = false;   // ... and the kernel refused it, or a query failed
    bool raced = false;    // another program committed while this pass wrote, unheard
    std::string found;
  };
  // Looks at our tables (the announced `change`, and their structure) and puts back what
  // differs from the record. `whole_sets`: element changes are put back by filling their sets.
  Pass check_tables(std::optional<NftForeignChange> change, bool whole_sets);
  // Whether the kernel moved on since the tables were last found as the record says: its
  // generation, then our tables' stamps. Under the state lock.
  bool tables_may_differ();
  void set_not_filtering(std::string why);
  // The ranges the kernel's persistent table holds, each one filter's as this engine writes
  // them. Under the state lock.
  std::uint64_t unlisted_kernel_filters();
  // Our tables as the kernel holds them against `wanted`: what is missing or too much (not the
  // elements of the sets). Under the state lock.
  std::optional<NftForeignChange> structure_damage(const NftRuleset& wanted);
  void set_record_aside(std::string_view why);
  void take_over_marks();
  // The mark of `app`'s path, given when the path has none yet; 0 when no mark is free.
  std::uint32_t mark_of(const LinuxAppId& app);
  // A mark no path, earlier run or the marker holds, from `next_mark_` on, round; `take` gives it
  // (else it is only looked for).
  std::optional<std::uint32_t> free_mark(bool take);
  // Whether the engine made `app` from a descriptor (here or in an earlier run), or a committed
  // filter names it. Under the state lock.
  bool made_here(const LinuxAppId& app) const;
  // Remembers that `key` was shown for `path`; the oldest paths no filter names are forgotten
  // past a bound. Under the state lock.
  void remember_made(const std::string& path, ExecutableKey key);
  // A refused add, logged at most once per interval with how many were not.
  void note_refusal(std::string_view line);
  // The file each followed path is marked on, kept beside the record for the next run; read back
  // as made here. Under the state lock.
  std::filesystem::path app_keys_file() const;
  void save_app_keys();
  void read_app_keys();
  // Looks at the files of `paths` again and moves their marks to the files there now. Under the
  // state lock.
  void refresh_keys(const std::vector<std::string>& paths);
  // Makes the marker hold the mark of every followed path's file; with `clear`, also takes the
  // marks off the files no followed path names any more. Under the state lock.
  std::uint32_t sync_marks(bool clear);
  // Whether a table the kernel should hold is gone (or cannot be asked for). Under the state lock.
  bool tables_lost();
  std::uint32_t keep_marks_after_exit();
  void on_packet(const NflogPacket& packet);
  void on_drops_lost(std::uint64_t count);
  struct DropLookup;
  // Names the process and program that sent `packet` in `h`, as far as they are known.
  void name_sender(const NflogPacket& packet, const DropLookup& lookup, WfpNetEventHeader& h);
  void note(std::string_view line);

  Setup setup_;
  std::unique_ptr<WfpEngineSim> record_;
  std::unique_ptr<NftSocket> socket_;
  bool guarded_ = false;  // the persistent table is owned by `socket_` and outlives it

  // The state of the kernel side, under `state_` (taken inside the record's lock by the gate).
  struct Followed {
    std::vector<std::uint8_t> utf16_path;  // as drop events carry it
    std::uint32_t mark = 0;
    std::optional<ExecutableKey> key;  // the file the path names now; none: no file there
    // The engine's own look at the path found the file a descriptor showed: it follows the path
    // itself as well.
    bool self_followed = false;
  };
  std::mutex state_;
  std::shared_ptr<const NftRuleset> kernel_;  // what the kernel holds; null: unknown
  NftModelBuilder model_;  // the model of each commit, built from the last one
  std::map<std::string, Followed> followed_;  // the executable paths filters name, by path
  std::map<ExecutableKey, std::uint32_t> taken_over_;  // marks of an earlier run no path has claimed yet
  std::map<ExecutableKey, std::uint32_t> marked_;      // what the marker holds
  std::uint32_t next_mark_ = 1;
  std::optional<std::vector<bool>> busy_marks_;  // during a mirror: marks taken, by number
  // The files descriptors showed for each path, newest last, and the paths in the order first seen.
  std::map<std::string, std::vector<ExecutableKey>> made_;
  std::deque<std::string> made_order_;
  std::set<std::pair<std::string, ExecutableKey>> committed_apps_;  // the app ids committed filters name
  std::chrono::steady_clock::time_point refusal_logged_at_{};
  std::uint64_t refusals_unlogged_ = 0;
  std::string app_keys_saved_;  // what the file of the marks' files holds
  std::uint64_t next_stamp_ = 0;
  bool told_marks_end_with_run_ = false;
  bool blind_commit_ = false;  // another program committed while we did, unheard
  // What the record says the kernel should hold (null before the first write: the kernel keeps
  // what it holds until then); the stamp each table got last; the ruleset's generation when
  // the tables were last found as the record says.
  std::shared_ptr<const NftRuleset> wanted_;
  std::map<std::string, std::uint64_t> stamps_;
  std::optional<std::uint32_t> verified_generation_;
  // The messages that wrote a lost persistent table back whole, for the wanted ruleset they
  // were built from: a table lost again is put back without building them again.
  std::shared_ptr<const NftRuleset> whole_persistent_for_;
  NftMessages whole_persistent_;
  std::atomic<bool> quiet_{false};  // the monitor is paused around a large write
  std::function<void()> during_quiet_write_;
  // The kernel's tables are what an earlier run left, which the record (set aside) does not
  // hold: what a write takes out of them is counted, for the session whose commit it was.
  bool unlisted_in_kernel_ = false;
  std::uint64_t unlisted_removed_ = 0;
  std::map<std::uint64_t, std::uint64_t> unlisted_removed_by_session_;

  // The checker: changes and races waiting for it, under `checker_mutex_`.
  std::mutex checker_mutex_;
  std::condition_variable checker_wake_;
  std::optional<NftForeignChange> pending_change_;
  bool check_due_ = false;
  bool checker_ends_ = false;
  std::thread checker_;
  std::mutex health_mutex_;
  std::string not_filtering_;
  // Lines of the diag log in the current minute, and those left out.
  std::mutex note_mutex_;
  std::chrono::steady_clock::time_point note_minute_{};
  std::size_t notes_in_minute_ = 0;
  std::size_t notes_left_out_ = 0;
  std::atomic<std::uint64_t> batches_{0};
  std::atomic<std::size_t> last_messages_{0};
  std::atomic<std::uint64_t> messages_{0};

  // What the drop reader needs to name a drop's filter and application.
  struct DropLookup {
    std::shared_ptr<const NftRuleset> ruleset;
    std::map<std::uint64_t, const NftGroup*> groups;
    std::map<std::uint32_t, std::vector<std::uint8_t>> apps;  // mark → UTF-16LE path
  };
  std::mutex drop_mutex_;
  std::shared_ptr<const DropLookup> drop_lookup_;

  // Threads of their own, ended first when the engine goes.
  std::unique_ptr<PathFollower> follower_;
  std::unique_ptr<NftMonitor> monitor_;
  std::unique_ptr<NflogReader> drops_;
};

}  // namespace hm
