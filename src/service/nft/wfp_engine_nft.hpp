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
// executable: marks are 0x484D0001 and up ("HM" in the high half), one per program file while a
// filter names a path whose file it is, and free again for another file once none does; the fixed
// high prefix keeps clear of the small marks routing tools and VPNs use. Which file a path's mark
// is on comes from the descriptors clients pass (`app_id_of_open_file`), never from the engine's
// own look at a path a client names: the engine's mount namespace and rights are not the client's.
// An app id is made for the user who asked, and only that user's sessions may name it: an app id
// the engine did not make from a descriptor, or made for another user, is refused at the add.
// What a path's filters match is followed for each user apart: each new descriptor a user sends
// for a path moves that user's rules to its file (the window's client sends one when the path's
// folder changes), never another user's. Where the engine's own look at the path finds another
// file than the descriptor's, the descriptor is refused; where it finds the same file, the engine
// follows the path itself too (its folder is watched), for every user whose rules name it, so a
// program an update replaces is marked again, and the file that was there before loses the mark
// at once. Users whose rules name one file share its mark; one user's rules that move to another
// file get that file's mark, and their rules are written again. What each user may hold (marks,
// paths, the paths the engine follows itself) is bounded, and root keeps marks no other user may
// take. The file each mark is on is kept beside the record, so that persistent filters find it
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
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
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

// The user of app ids made before ids named one: only the record's filters may name them.
inline constexpr uid_t APP_ID_NO_USER = static_cast<uid_t>(-1);

// The app id of an executable on Linux: its absolute path in UTF-16LE with a terminating NUL
// (what a drop event carries as the application), then "HMK2", the file's device and inode when
// the id was made, each as 8 bytes little-endian, and the user it was made for, 4 bytes
// little-endian. Ids tagged "HMK1" (an earlier version's) end after the inode and have no user.
std::vector<std::uint8_t> make_linux_app_id(std::string_view absolute_path, ExecutableKey key, uid_t user);
struct LinuxAppId {
  std::vector<std::uint8_t> path_part;  // the UTF-16LE path with its NUL
  std::string path;                     // the same in UTF-8
  ExecutableKey key;
  uid_t user = APP_ID_NO_USER;
};
std::optional<LinuxAppId> parse_linux_app_id(std::span<const std::uint8_t> app_id);
// The app id of the file open as `fd` (any kind of descriptor, O_PATH included), named
// `absolute_path`, for the process `owner` of the user `user` that opened it (0: this one);
// status 2 when the descriptor cannot be looked at.
std::uint32_t linux_app_id_of_open_file(int fd, std::string_view absolute_path, pid_t owner, uid_t user,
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
    // What the record holds for the sessions, its size, application marks, remembered app ids.
    ServiceBounds bounds;
    // The persistent table belongs to the engine's socket while it runs (no other program can
    // change it or flush it away) and is kept when the engine ends, where the kernel can do so.
    // False: it is open to every program, as on kernels before 6.9, and what they change is put
    // back.
    bool guard_persistent_table = true;
    // Receives the engine's lines, each with the kind of event it tells (the same for every line
    // of it), by which the receiver may limit how many of each it keeps.
    std::function<void(std::string_view kind, std::string_view line)> diag;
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
  // The app id of the file a client of `user` opened as `fd` and names `path` (`owner`: the
  // client's process, whose mounts tell the file's device). The engine remembers that it made
  // it, so that user's filters may name it, and the user's rules for the path are marked on this
  // file from now on. Refused (access denied, logged) when the engine's own look at the path finds
  // another file there; refused (not enough quota, logged) past the user's bound of paths.
  std::uint32_t app_id_of_open_file(int fd, std::string_view path, pid_t owner, uid_t user,
                                    std::vector<std::uint8_t>& app_id);
  // The user whose session `session` is (a session not told of is this process's user's): the
  // app ids its filters name must have been made for that user.
  void set_session_user(WfpSessionHandle session, uid_t user);
  // Refuses (access denied) a filter that names an app id this engine did not make for the
  // session's user, and (no system resources) one that needs a new application mark when none is
  // free; both logged. A commit whose rules would need more marks or paths than a user may hold
  // is refused likewise, with the status of the bound.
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
  // The longest a commit held the engine's lock (its change in the record and the kernel's
  // tables written) since the last call, in milliseconds.
  double take_longest_commit_lock_ms();
  // Test hooks: a receive buffer too small for a batch's answers; one too small for a burst of
  // drops.
  void shrink_receive_buffer(int bytes);
  void shrink_drop_buffer(int bytes);
  // Test hook: runs `during` once, in the next write large enough to pause the monitor, after
  // its batch and before the monitor listens again (what another program commits then is
  // unheard).
  void run_during_next_quiet_write(std::function<void()> during);
  // What the users hold: the marks and paths of a user's rules, and the folders watched.
  struct UserHolding {
    std::size_t marks = 0;
    std::size_t paths = 0;
  };
  UserHolding holding_of(uid_t user);
  std::size_t watched_folders();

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
  // Stops listening to the kernel's announcements until the write ends (see write_tables).
  void quiet();
  // Makes and fills, in batches of their own, the sets of `want` that the kernel's table in force
  // lacks (`had` as recorded, or else the kernel's `kernel_sets`), naming them in `filled`.
  std::uint32_t fill_lacking_sets(const NftTable& want, const NftTable* had, bool present,
                                  const std::vector<std::string>& kernel_sets, std::set<std::string>& filled,
                                  std::uint32_t& applied);
  // Sends the elements of `groups`, sets of table `table` the kernel holds empty, in parts.
  bool fill_sets(const std::string& table, const std::vector<const NftGroup*>& groups, std::uint32_t& applied);
  // Sends one batch of such a fill, counted into `applied` when the kernel took it.
  bool send_part(NftBatch& part, std::uint32_t& applied);
  // Takes the table of `want`, left by an engine that ended, for this engine's socket as it is,
  // in a batch of its own. Under the state lock.
  std::uint32_t take_back(const NftTable& want, std::uint32_t& applied);
  // Deletes the kernel's table of `want` (held with other ownership flags) once a copy of
  // `want` under another name blocks what it blocks; the copy stays until the table is written
  // again. Under the state lock.
  std::uint32_t switch_table(const NftTable& want, std::uint32_t& applied);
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
  // The record on `setup_.record_file`, within the bounds.
  std::unique_ptr<WfpEngineSim> new_record() const;
  void take_over_marks();

  // ---- Application rules: what each user's rules for a path match ----
  struct FollowId {
    std::string path;
    uid_t user = 0;
    auto operator<=>(const FollowId&) const = default;
  };
  struct Followed {
    std::vector<std::uint8_t> utf16_path;  // as drop events carry it
    std::uint32_t mark = 0;                // what the rules look for
    std::optional<ExecutableKey> key;      // the file the path names now; none: no file there
    // The engine's own look at the path found the file a descriptor showed: it follows the path
    // itself as well.
    bool own_look = false;
  };
  using Follow = std::map<FollowId, Followed>::iterator;
  struct MarkUse {
    std::optional<ExecutableKey> file;      // the file that carries it; none while that is gone
    std::map<uid_t, std::uint32_t> users;  // the follows of each user that look for it
    std::uint32_t follows = 0;
  };
  struct Made {
    std::vector<ExecutableKey> keys;  // the files descriptors showed, newest last
    bool followed = false;            // else in its user's list of what may be forgotten
    std::list<std::string>::iterator unfollowed;
  };
  struct UserHolds {
    std::size_t follows = 0;
    std::size_t own_look = 0;
    std::size_t marks = 0;
    std::size_t made_bytes = 0;
    std::list<std::string> unfollowed;  // made paths no follow needs, oldest first
  };
  // Why a user may not have a mark.
  enum class MarkRefusal { None, NoneFree, UserShare, KeptForRoot };
  static bool limited(uid_t user) { return user != 0 && user != APP_ID_NO_USER; }
  MarkRefusal may_hold(uid_t user, const MarkUse* use);
  std::string refusal_text(MarkRefusal why, uid_t user) const;
  // Adds `user`'s follow of a mark, and takes it back; a mark no follow looks for is free again
  // once the marker and the rules caught up.
  void hold_mark(std::uint32_t mark, uid_t user);
  void release_mark(std::uint32_t mark, uid_t user);
  // The mark `user` gets for the file `key`: the file's own, the one an earlier run gave it, or a
  // free one, held; 0 when the user may not have it (`refusal` says why).
  std::uint32_t attach_mark(uid_t user, const ExecutableKey& key, MarkRefusal& refusal);
  // A mark no follow, earlier run or the marker holds, nor one given up since the rules were last
  // written, from `next_mark_` on, round; `take` gives it (else it is only looked for).
  std::optional<std::uint32_t> free_mark(bool take);
  // Makes `follows` (of one path) look for the file `now`: with its mark when it has one, else
  // with theirs when they are all that look for it, else with a free one. Rules whose mark
  // changed are written again soon. Under the state lock.
  void move_follows(const std::vector<Follow>& follows, const std::optional<ExecutableKey>& now);
  // Starts and ends a follow, with the user's counts.
  Follow add_follow(FollowId id, Followed f);
  void end_follow(Follow f);
  // The follows of `path`, every user's.
  std::vector<Follow> follows_of(const std::string& path);
  // Whether the engine made `app` from a descriptor for its user (here or in an earlier run), or
  // a committed filter names it. Under the state lock.
  bool made_here(const LinuxAppId& app);
  // Remembers that `key` was shown to `user` for `path`; the oldest paths no filter names are
  // forgotten past the user's bound. False when the path cannot be remembered. Under the state
  // lock.
  bool remember_made(uid_t user, const std::string& path, ExecutableKey key);
  void set_made_followed(const FollowId& id, bool followed);
  // The file each followed path is marked on, kept beside the record for the next run; read back
  // as made here. What it is to hold is made under the state lock, after a change of the
  // follows, and written by `write_app_keys` once the locks are let go: so the file follows the
  // kernel's rules, and a crash between them leaves the file of the commit before, whose marks
  // the next run takes over all the same.
  std::filesystem::path app_keys_file() const;
  void note_app_keys();
  // Writes what `note_app_keys` made last, unless written already; neither under the state lock
  // nor the record's. After a commit, the checker writes it, so that the next transaction does
  // not wait for the file.
  void write_app_keys();
  void ask_app_keys_written();
  void read_app_keys();
  // Looks at the files of `paths` again and moves the rules of every user the engine follows
  // them for to the files there now. Under the state lock.
  void refresh_keys(const std::vector<std::string>& paths);
  // Makes the marker hold the mark of every file a mark is on; with `clear`, also takes the marks
  // off the files none is on any more. Under the state lock.
  std::uint32_t sync_marks(bool clear);
  // Has the rules written again with the marks the follows have now: by the checker when no
  // transaction is open, else by that transaction's commit.
  void ask_remark();
  bool remark_now();
  uid_t user_of(WfpSessionHandle session);
  // Whether a table the kernel should hold is gone (or cannot be asked for). Under the state lock.
  bool tables_lost();
  std::uint32_t keep_marks_after_exit();
  void on_packet(const NflogPacket& packet);
  void on_drops_lost(std::uint64_t count);
  struct DropLookup;
  // Names the process and program that sent `packet` in `h`, as far as they are known.
  void name_sender(const NflogPacket& packet, const DropLookup& lookup, WfpNetEventHeader& h);
  void note(std::string_view kind, std::string_view line);

  Setup setup_;
  std::unique_ptr<WfpEngineSim> record_;
  std::unique_ptr<NftSocket> socket_;
  bool guarded_ = false;  // the persistent table is owned by `socket_` and outlives it

  // The state of the kernel side, under `state_` (taken inside the record's lock by the gate).
  std::mutex state_;
  std::shared_ptr<const NftRuleset> kernel_;  // what the kernel holds; null: unknown
  NftModelBuilder model_;  // the model of each commit, built from the last one
  std::map<FollowId, Followed> followed_;  // the program paths filters name, by path and user
  std::map<std::uint32_t, MarkUse> marks_;
  std::map<ExecutableKey, std::uint32_t> file_marks_;  // the file each mark is on
  std::size_t limited_marks_ = 0;  // marks a user other than root looks for
  std::map<uid_t, UserHolds> users_;
  std::map<ExecutableKey, std::uint32_t> taken_over_;  // marks of an earlier run no path has claimed yet
  std::map<ExecutableKey, std::uint32_t> marked_;      // what the marker holds
  std::set<ExecutableKey> marks_dirty_;  // files whose mark the marker may not hold as it should
  std::set<std::uint32_t> released_marks_;  // given up since the rules were last written
  bool remark_due_ = false;  // a follow's mark changed since the rules were last written
  std::uint32_t next_mark_ = 1;
  std::optional<std::vector<bool>> busy_marks_;  // during a mirror: marks taken, by number
  std::map<FollowId, Made> made_;
  // The shapes with application conditions of the last commit that went through, in the order
  // of its filters, held. While the follows are what they name (no commit refused since), a
  // commit with the same ones names the same paths, which are followed already, and its rules
  // find each app id's follow here, by where the shape keeps the id, without reading it again.
  std::vector<std::shared_ptr<const FilterShape>> app_shapes_;
  bool app_shapes_followed_ = false;
  std::unordered_map<const std::uint8_t*, Follow> app_follows_;
  // The app ids committed filters name: user, path, file; read from `app_shapes_` when first
  // asked after a commit changed them, not while a commit holds the engine's lock.
  std::set<std::tuple<uid_t, std::string, ExecutableKey>> committed_apps_;
  bool committed_apps_due_ = false;
  std::map<std::uint64_t, uid_t> session_users_;
  std::string app_keys_saved_;  // what the file of the marks' files holds, or is about to
  std::optional<std::string> app_keys_due_;  // ... not written yet
  std::atomic<bool> app_keys_pending_{false};
  std::mutex app_keys_writing_;  // one writer at a time, the newest text last
  // Counts the follows started, ended or moved: what is made of all of them (the file of the
  // marks' files, the drop lookup's programs) is made again only after they changed.
  std::uint64_t follow_changes_ = 0;
  std::uint64_t app_keys_at_ = UINT64_MAX;
  std::uint64_t next_stamp_ = 0;
  bool told_marks_end_with_run_ = false;
  bool switch_table_left_ = false;  // the copy that blocks while the persistent table changes hands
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
  bool remark_asked_ = false;
  bool app_keys_asked_ = false;
  bool checker_ends_ = false;
  std::thread checker_;
  std::mutex health_mutex_;
  std::string not_filtering_;
  std::atomic<std::uint64_t> batches_{0};
  std::atomic<std::size_t> last_messages_{0};
  std::atomic<std::uint64_t> messages_{0};
  std::mutex commit_lock_times_;
  double longest_commit_lock_ms_ = 0;

  // What the drop reader needs to name a drop's filter and application.
  struct DropLookup {
    std::shared_ptr<const NftRuleset> ruleset;
    std::map<std::uint64_t, const NftGroup*> groups;
    std::shared_ptr<const std::map<std::uint32_t, std::vector<std::uint8_t>>> apps;  // mark → UTF-16LE path
  };
  std::shared_ptr<const std::map<std::uint32_t, std::vector<std::uint8_t>>> drop_apps_;  // under the state lock
  std::uint64_t drop_apps_at_ = UINT64_MAX;
  std::mutex drop_mutex_;
  std::shared_ptr<const DropLookup> drop_lookup_;

  // Threads of their own, ended first when the engine goes.
  std::unique_ptr<PathFollower> follower_;
  std::unique_ptr<NftMonitor> monitor_;
  std::unique_ptr<NflogReader> drops_;
};

}  // namespace hm
