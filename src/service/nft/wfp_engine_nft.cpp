#include "service/nft/wfp_engine_nft.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include "core/utc_time.hpp"
#include "core/utf16.hpp"
#include "platform/engine_protocol.hpp"

namespace hm {

namespace {

constexpr std::uint8_t APP_ID_TAG[4] = {'H', 'M', 'K', '2'};
constexpr std::uint8_t USERLESS_APP_ID_TAG[4] = {'H', 'M', 'K', '1'};
// The longest path the file of the marks' files keeps, and the longest line it holds.
constexpr std::size_t APP_KEYS_PATH_BYTES = engine_protocol::MAX_PATH_BYTES;
constexpr std::size_t APP_KEYS_LINE_BYTES = 3 * 21 + APP_KEYS_PATH_BYTES;
constexpr std::uint16_t LAYER_ID_CONNECT_V4 = 48;
constexpr std::uint16_t LAYER_ID_CONNECT_V6 = 50;
// From a batch of this size on, a commit hands its scratch memory back to the system.
constexpr std::size_t LARGE_BATCH_BYTES = std::size_t{16} << 20;
// A new table of this many set elements or more is filled in parts of this many intervals each.
constexpr std::size_t FILL_IN_PARTS_ELEMENTS = 200'000;
constexpr std::size_t FILL_PART_INTERVALS = 50'000;
// A write this large commits with the monitor paused (its own announcements would flood it); a
// commit of another program meanwhile is told by the ruleset's generation instead.
constexpr std::size_t QUIET_BATCH_BYTES = std::size_t{1} << 20;
// The checker's backstop for changes it was not told of, while the generation moves.
constexpr auto CHECK_PERIOD = std::chrono::seconds(20);
// Pauses between passes that found the tables changed again: growing, so a loop of changes
// costs a few writes a second, and short enough that the tables are back well within a second
// of the last change. A pass the kernel refused is tried again more slowly.
constexpr auto FIRST_RETRY = std::chrono::milliseconds(10);
constexpr auto LONGEST_RACE_RETRY = std::chrono::milliseconds(200);
constexpr auto LONGEST_FAILED_RETRY = std::chrono::milliseconds(1000);
// Changes found pass after pass for this long count as not filtering. A pass that finds the
// tables as recorded ends such a run only once they stayed so this long after the last change:
// a loop of changes slower than the repairs leaves them whole for moments in between.
constexpr auto KEEPS_CHANGING = std::chrono::seconds(2);
constexpr auto SETTLED = std::chrono::seconds(1);
// The checker's nice value while it repairs: the kernel fills a table in the writer's time, and a
// busy machine would make a lost table's return slow. Not while a program keeps changing the
// tables: repairs it undoes at once must not take the machine from others.
constexpr int REPAIR_NICE = -10;
// A remark that found a transaction open is tried again after this while, unless the
// transaction's commit did it.
constexpr auto REMARK_RETRY = std::chrono::milliseconds(200);

std::size_t element_total(const NftTable& table) {
  std::size_t total = 0;
  for (const NftChain& chain : table.chains)
    for (const NftGroup& g : chain.groups) total += 2 * (g.v6 ? g.v6_ranges.size() : g.v4.size());
  return total;
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t get_u64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | in[i];
  return value;
}

std::uint64_t parse_hex(std::string_view text) {
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return 0;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// A path as drop events carry it: UTF-16LE with a terminating NUL.
std::vector<std::uint8_t> utf16le_with_nul(std::string_view path) {
  std::u16string units = utf8_to_utf16(path);
  units.push_back(u'\0');
  std::vector<std::uint8_t> out;
  out.reserve(units.size() * 2 + 20);  // and room for an app id's tag and key
  for (char16_t unit : units) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> make_linux_app_id(std::string_view absolute_path, ExecutableKey key, uid_t user) {
  std::vector<std::uint8_t> out = utf16le_with_nul(absolute_path);
  out.insert(out.end(), std::begin(APP_ID_TAG), std::end(APP_ID_TAG));
  put_u64(out, key.device);
  put_u64(out, key.inode);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(user >> (8 * i)));
  return out;
}

std::optional<LinuxAppId> parse_linux_app_id(std::span<const std::uint8_t> app_id) {
  if (app_id.size() % 2 != 0) return std::nullopt;
  // The tag follows the path's NUL, which no tag holds: the two forms cannot be taken for each
  // other.
  auto tagged = [&](std::size_t tail, const std::uint8_t (&tag)[4]) {
    return app_id.size() >= 2 + tail && app_id[app_id.size() - tail - 2] == 0 && app_id[app_id.size() - tail - 1] == 0 &&
           std::memcmp(app_id.data() + app_id.size() - tail, tag, 4) == 0;
  };
  std::size_t tail = 0;
  if (tagged(24, APP_ID_TAG)) tail = 24;
  else if (tagged(20, USERLESS_APP_ID_TAG)) tail = 20;
  else return std::nullopt;
  const std::size_t path_bytes = app_id.size() - tail;
  LinuxAppId out;
  out.path_part.assign(app_id.begin(), app_id.begin() + static_cast<std::ptrdiff_t>(path_bytes));
  std::u16string units;
  for (std::size_t i = 0; i + 2 < path_bytes; i += 2) units.push_back(static_cast<char16_t>(app_id[i] | app_id[i + 1] << 8));
  out.path = utf16_to_utf8(units);
  out.key.device = get_u64(app_id.data() + path_bytes + 4);
  out.key.inode = get_u64(app_id.data() + path_bytes + 12);
  if (tail == 24) {
    out.user = 0;
    for (int i = 3; i >= 0; --i) out.user = out.user << 8 | app_id[path_bytes + 20 + static_cast<std::size_t>(i)];
  }
  return out;
}

std::filesystem::path WfpEngineNft::default_record_file() {
  return WfpEngineSim::default_state_file().parent_path() / "nft-record";
}

WfpEngineNft::WfpEngineNft(Setup setup)
    : setup_(std::move(setup)) {
  next_stamp_ = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

WfpEngineNft::~WfpEngineNft() {
  // No drop, change or file event arrives while the rest goes.
  drops_.reset();
  if (checker_.joinable()) {
    {
      std::lock_guard lock(checker_mutex_);
      checker_ends_ = true;
    }
    checker_wake_.notify_all();
    checker_.join();
  }
  monitor_.reset();
  follower_.reset();
  if (record_) record_->set_commit_gate(nullptr);
  write_app_keys();
}

void WfpEngineNft::note(std::string_view kind, std::string_view line) {
  if (setup_.diag) setup_.diag(kind, line);
}

std::string WfpEngineNft::not_filtering() {
  std::lock_guard lock(health_mutex_);
  return not_filtering_;
}

void WfpEngineNft::set_not_filtering(std::string why) {
  std::lock_guard lock(health_mutex_);
  not_filtering_ = std::move(why);
}

void WfpEngineNft::set_record_aside(std::string_view why) {
  unlisted_in_kernel_ = true;
  std::filesystem::path aside = setup_.record_file;
  aside += format_utc(UtcTime::now(), ".bad-%Y%m%d-%H%M%S");
  std::error_code ec;
  std::filesystem::rename(setup_.record_file, aside, ec);
  if (ec) std::filesystem::remove(setup_.record_file, ec);  // a damaged record must not stop every apply
  note("record set aside", fmt::format("[wfp] filter record {}, kept as {}; starting from no filters, the kernel "
                                       "keeps its tables until the first commit",
                                       why, aside.string()));
  record_ = new_record();
  model_.forget();
}

std::unique_ptr<WfpEngineSim> WfpEngineNft::new_record() const {
  auto record = std::make_unique<WfpEngineSim>(setup_.record_file, setup_.bounds.service.record_bytes);
  record->set_quotas(setup_.bounds.record_quotas());
  return record;
}

std::expected<std::unique_ptr<WfpEngineNft>, std::string> WfpEngineNft::open(Setup setup) {
  auto engine = std::unique_ptr<WfpEngineNft>(new WfpEngineNft(std::move(setup)));
  WfpEngineNft& e = *engine;
  auto socket = NftSocket::open();
  if (!socket) return std::unexpected(socket.error());
  e.socket_ = std::move(*socket);

  // The persistent table is this engine's alone where the kernel can keep an owned table after
  // its owner (6.9 and later); elsewhere other programs can change it, and what they change is
  // put back.
  if (e.setup_.guard_persistent_table) {
    NftBatch probe;
    probe.add_and_delete_table(NftTable{std::string(NFT_PERSISTENT_TABLE) + "_flags_probe", true, true, {}});
    auto sent = e.socket_->send(probe);
    e.guarded_ = sent.has_value();
    if (!sent)
      e.note("table open", "[wfp] the persistent table stays open to other programs (what they change in it is put "
                           "back): the kernel refused a table only this engine may change and that outlives it: " +
                               sent.error().text);
  }
  {
    std::lock_guard lock(e.state_);
    // The table an earlier run left is this engine's from the start, whatever the record holds
    // (where the kernel lets it be taken as it is: else at its first write).
    const NftTable persistent{std::string(NFT_PERSISTENT_TABLE), e.guarded_, e.guarded_, {}};
    if (auto held = e.socket_->table_held(persistent.name);
        held && *held && e.guarded_ && !(*held)->owned && (*held)->outlives_owner) {
      std::uint32_t applied = 0;
      (void)e.take_back(persistent, applied);
    }
    e.switch_table_left_ = e.socket_->table_exists(std::string(NFT_SWITCH_TABLE)).value_or(true);
  }

  e.record_ = e.new_record();
  bool keep_kernel = e.record_->store_damaged();
  if (keep_kernel) e.set_record_aside("damaged");
  {
    std::lock_guard lock(e.state_);
    e.read_app_keys();
  }
  e.take_over_marks();

  // The record's filters into the kernel: a reboot or a flushed ruleset took them away, or an
  // earlier run left them and they are taken over. A record without filters (missing, or left
  // empty by a kill before its first change) takes nothing away: the kernel keeps what it holds
  // until the first commit, which makes it hold the record's filters.
  if (!keep_kernel) {
    auto at_start = [&e](std::span<const WfpEngineSim::CommittedFilter> f) {
      e.unlisted_in_kernel_ = f.empty();
      return f.empty() ? wfp_code::ok : e.mirror(f);
    };
    if (std::uint32_t status = e.record_->pass_committed(at_start))
      e.set_record_aside(fmt::format("refused (0x{:08X})", status));
  }

  // The threads, once the record is settled.
  auto follower = PathFollower::open(
      [&e](const std::vector<std::string>& paths) {
        {
          std::lock_guard lock(e.state_);
          e.refresh_keys(paths);
        }
        e.write_app_keys();
      },
      e.setup_.bounds.service.watched_folders);
  if (follower) {
    e.follower_ = std::move(*follower);
    std::lock_guard lock(e.state_);
    for (auto it = e.followed_.begin(); it != e.followed_.end(); ++it) {
      if (!it->second.own_look || e.follower_->add(it->first.path)) continue;
      it->second.own_look = false;
      --e.users_[it->first.user].own_look;
    }
  } else {
    e.note("no follower", "[wfp] replaced programs are marked again only when a client shows their new file: " + follower.error());
  }
  auto monitor = NftMonitor::open({std::string(NFT_PERSISTENT_TABLE), std::string(NFT_SESSION_TABLE)},
                                  e.socket_->port_id(), [&e](const NftForeignChange& c) { e.on_foreign_change(c); });
  if (monitor) e.monitor_ = std::move(*monitor);
  else e.note("no monitor", "[wfp] changes other programs make to the tables are found only by the checks every " +
              fmt::format("{} s: {}", CHECK_PERIOD.count(), monitor.error()));
  e.checker_ = std::thread([&e] { e.run_checker(); });
  auto drops = NflogReader::open(e.setup_.log_group, {[&e](const NflogPacket& p) { e.on_packet(p); },
                                                      [&e](std::uint64_t lost) { e.on_drops_lost(lost); }});
  if (drops) e.drops_ = std::move(*drops);
  else e.note("no drops", "[wfp] no drop events: " + drops.error());
  e.record_->set_commit_gate([&e](std::span<const WfpEngineSim::CommittedFilter> f) { return e.mirror(f); });
  e.write_app_keys();
  return engine;
}

// A persistent table an earlier run left matches the marks that run gave: they keep meaning the
// same executables here (the paths of the record's filters claim them), and new ones are numbered
// past them. Marks of another kind are not ours to keep. Those no path claims go after the first
// commit.
void WfpEngineNft::take_over_marks() {
  if (!setup_.marker) return;
  auto held = setup_.marker->marks();
  if (!held) {
    note("marks unread", "[wfp] the marks of an earlier run cannot be read: " + held.error());
    return;
  }
  std::lock_guard lock(state_);
  for (const auto& [key, mark] : *held) {
    const std::uint32_t number = mark & 0xFFFF;
    if ((mark & 0xFFFF0000u) != APP_MARK_BASE || number == 0) {
      (void)setup_.marker->clear_mark(key);
      continue;
    }
    taken_over_[key] = mark;
    marked_[key] = mark;
    next_mark_ = std::max(next_mark_, number + 1);
  }
}

std::filesystem::path WfpEngineNft::app_keys_file() const {
  std::filesystem::path file = setup_.record_file;
  file += ".app-keys";
  return file;
}

// One line per followed path and user: device, inode, user, path (an earlier version's lines
// have no user). A path with a line break, or longer than a path may be, is not kept (its filters find their file at the next
// descriptor for it).
void WfpEngineNft::note_app_keys() {
  if (app_keys_at_ == follow_changes_) return;
  app_keys_at_ = follow_changes_;
  std::string text;
  for (const auto& [id, f] : followed_)
    if (f.key && id.path.find('\n') == std::string::npos && id.path.size() <= APP_KEYS_PATH_BYTES)
      fmt::format_to(std::back_inserter(text), "{} {} {} {}\n", f.key->device, f.key->inode, id.user, id.path);
  if (text == app_keys_saved_) return;
  app_keys_saved_ = text;
  app_keys_due_ = std::move(text);
  app_keys_pending_ = true;
}

void WfpEngineNft::write_app_keys() {
  if (!app_keys_pending_) return;
  std::lock_guard writing(app_keys_writing_);
  std::string text;
  {
    std::lock_guard lock(state_);
    if (!app_keys_due_) return;  // another writer took it
    text = std::move(*app_keys_due_);
    app_keys_due_.reset();
    app_keys_pending_ = false;
  }
  const std::filesystem::path file = app_keys_file();
  std::filesystem::path temporary = file;
  temporary += ".new";
  std::error_code ec;
  if (text.empty()) {
    std::filesystem::remove(file, ec);
    return;
  }
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) ec = std::make_error_code(std::errc::io_error);
  }
  if (!ec) std::filesystem::rename(temporary, file, ec);
  if (ec)
    note("app keys unsaved",
         "[wfp] the files of the application marks were not saved for the next run: " + ec.message());
}

// Lines as `save_app_keys` writes them, as many as the engine remembers paths. Whatever else the
// file holds (binary bytes, a line longer than any written) is left out, told once, and never
// held: a line is read only as far as a written one may reach.
void WfpEngineNft::read_app_keys() {
  std::ifstream in(app_keys_file(), std::ios::binary);
  if (!in) return;
  std::vector<char> buffer(APP_KEYS_LINE_BYTES + 1);
  // What is read is bounded as root's own remembered paths are: more was never written.
  std::size_t read_bytes = 0, damaged = 0;
  while (true) {
    in.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.fail() && got == 0) break;  // the end
    if (in.fail()) {                   // longer than any line written
      in.clear();
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
      ++damaged;
      continue;
    }
    std::string_view line(buffer.data(), in.eof() ? got : got - 1);
    const char* end = line.data() + line.size();
    // A number and the space after it, from `at`; null past the line or when there is none.
    auto number = [end](const char* at, auto& value) -> const char* {
      if (!at) return nullptr;
      auto [ptr, ec] = std::from_chars(at, end, value);
      return ec == std::errc() && ptr != end && *ptr == ' ' ? ptr + 1 : nullptr;
    };
    ExecutableKey key;
    uid_t user = APP_ID_NO_USER;
    const char* at = number(number(line.data(), key.device), key.inode);
    if (at && at != end && *at != '/') at = number(at, user);  // an earlier version's lines have no user
    const std::string_view path = at ? std::string_view(at, static_cast<std::size_t>(end - at)) : std::string_view();
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) {
      ++damaged;
    } else if (read_bytes + path.size() <= setup_.bounds.service.root_app_id_path_bytes) {
      read_bytes += path.size();
      if (!remember_made(user, std::string(path), key)) ++damaged;
    } else {
      ++damaged;  // more than were ever written
    }
  }
  if (damaged != 0)
    note("app keys damaged", fmt::format("[wfp] {}: {} damaged lines left out; their programs are marked again at the "
                                         "next descriptor for them",
                                         app_keys_file().string(), damaged));
}

// ---- Application rules: follows, marks and what each user holds ----

WfpEngineNft::MarkRefusal WfpEngineNft::may_hold(uid_t user, const MarkUse* use) {
  if (use && use->users.contains(user)) return MarkRefusal::None;
  if (!limited(user)) return MarkRefusal::None;
  const ServiceBounds& bounds = setup_.bounds;
  if (users_[user].marks >= bounds.user.app_marks) return MarkRefusal::UserShare;
  const bool limited_already = use && std::ranges::any_of(use->users, [](const auto& u) { return limited(u.first); });
  const std::uint32_t marks = std::min<std::uint32_t>(bounds.service.app_marks, 0xFFFF);
  if (!limited_already && limited_marks_ + bounds.service.app_marks_kept_for_root >= marks)
    return MarkRefusal::KeptForRoot;
  return MarkRefusal::None;
}

std::string WfpEngineNft::refusal_text(MarkRefusal why, uid_t user) const {
  const ServiceBounds& bounds = setup_.bounds;
  switch (why) {
    case MarkRefusal::UserShare:
      return fmt::format("user {} holds its share of {} application marks", user, bounds.user.app_marks);
    case MarkRefusal::KeptForRoot:
      return fmt::format("the application marks other users may hold are in use (the last {} are root's)",
                         bounds.service.app_marks_kept_for_root);
    case MarkRefusal::NoneFree:
    case MarkRefusal::None: break;
  }
  return fmt::format("all {} application marks are in use", std::min<std::uint32_t>(bounds.service.app_marks, 0xFFFF));
}

void WfpEngineNft::hold_mark(std::uint32_t mark, uid_t user) {
  MarkUse& use = marks_[mark];
  const bool limited_before = std::ranges::any_of(use.users, [](const auto& u) { return limited(u.first); });
  if (use.users[user]++ == 0) {
    ++users_[user].marks;
    if (limited(user) && !limited_before) ++limited_marks_;
  }
  ++use.follows;
}

void WfpEngineNft::release_mark(std::uint32_t mark, uid_t user) {
  auto found = marks_.find(mark);
  if (found == marks_.end()) return;
  MarkUse& use = found->second;
  if (auto held = use.users.find(user); held != use.users.end() && --held->second == 0) {
    use.users.erase(held);
    --users_[user].marks;
    if (limited(user) && std::ranges::none_of(use.users, [](const auto& u) { return limited(u.first); }))
      --limited_marks_;
  }
  if (--use.follows > 0) return;
  if (use.file) {
    file_marks_.erase(*use.file);
    marks_dirty_.insert(*use.file);
  }
  released_marks_.insert(mark);
  marks_.erase(found);
}

std::optional<std::uint32_t> WfpEngineNft::free_mark(bool take) {
  const std::uint32_t count = std::min<std::uint32_t>(setup_.bounds.service.app_marks, 0xFFFF);
  // Built once per commit; a single add's check builds its own.
  std::vector<bool> scratch;
  std::vector<bool>& busy = busy_marks_ ? *busy_marks_ : scratch;
  if (busy.empty()) {
    busy.assign(std::size_t{0x10000}, false);
    auto take = [&](std::uint32_t mark) {
      if ((mark & 0xFFFF0000u) == APP_MARK_BASE) busy[mark & 0xFFFF] = true;
    };
    for (const auto& [mark, use] : marks_) take(mark);
    for (std::uint32_t mark : released_marks_) take(mark);
    for (const auto& [key, mark] : taken_over_) take(mark);
    for (const auto& [key, mark] : marked_) take(mark);
  }
  for (std::uint32_t tried = 0; tried < count; ++tried) {
    const std::uint32_t number = (next_mark_ - 1 + tried) % count + 1;
    if (busy[number]) continue;
    if (take) {
      busy[number] = true;
      next_mark_ = number % count + 1;
    }
    return APP_MARK_BASE | number;
  }
  return std::nullopt;
}

std::uint32_t WfpEngineNft::attach_mark(uid_t user, const ExecutableKey& key, MarkRefusal& refusal) {
  if (auto carried = file_marks_.find(key); carried != file_marks_.end()) {
    refusal = may_hold(user, &marks_[carried->second]);
    if (refusal != MarkRefusal::None) return 0;
    hold_mark(carried->second, user);
    return carried->second;
  }
  refusal = may_hold(user, nullptr);
  if (refusal != MarkRefusal::None) return 0;
  // The mark an earlier run gave that file (the rules of its record look for it), unless a file
  // of this run has it; else a free one.
  std::uint32_t mark = 0;
  if (auto earlier = taken_over_.find(key); earlier != taken_over_.end() && !marks_.contains(earlier->second)) {
    mark = earlier->second;
    taken_over_.erase(earlier);
  } else if (auto free = free_mark(true)) {
    mark = *free;
  } else {
    refusal = MarkRefusal::NoneFree;
    return 0;
  }
  marks_[mark].file = key;
  file_marks_[key] = mark;
  marks_dirty_.insert(key);
  hold_mark(mark, user);
  return mark;
}

std::vector<WfpEngineNft::Follow> WfpEngineNft::follows_of(const std::string& path) {
  std::vector<Follow> out;
  for (auto it = followed_.lower_bound(FollowId{path, 0}); it != followed_.end() && it->first.path == path; ++it)
    out.push_back(it);
  return out;
}

WfpEngineNft::Follow WfpEngineNft::add_follow(FollowId id, Followed f) {
  UserHolds& holds = users_[id.user];
  ++holds.follows;
  if (f.own_look) ++holds.own_look;
  ++follow_changes_;
  set_made_followed(id, true);
  return followed_.emplace(std::move(id), std::move(f)).first;
}

void WfpEngineNft::end_follow(Follow f) {
  UserHolds& holds = users_[f->first.user];
  ++follow_changes_;
  --holds.follows;
  if (f->second.own_look) --holds.own_look;
  release_mark(f->second.mark, f->first.user);
  set_made_followed(f->first, false);
  followed_.erase(f);
}

void WfpEngineNft::move_follows(const std::vector<Follow>& follows, const std::optional<ExecutableKey>& now) {
  ++follow_changes_;
  // By the mark each looks for now: those of one mark move together.
  std::map<std::uint32_t, std::vector<Follow>> by_mark;
  for (Follow f : follows)
    if (f->second.key != now) by_mark[f->second.mark].push_back(f);
  for (auto& [mark, group] : by_mark) {
    auto use = marks_.find(mark);
    const bool all = use != marks_.end() && use->second.follows == group.size();
    auto carried = now ? file_marks_.find(*now) : file_marks_.end();
    if (carried != file_marks_.end() && carried->second == mark) {
      // Back on the file their mark is on (they had lost theirs).
      for (Follow f : group) f->second.key = now;
      continue;
    }
    if (carried == file_marks_.end() && all) {
      // The mark moves with them: nobody else looks for it.
      if (use->second.file) {
        file_marks_.erase(*use->second.file);
        marks_dirty_.insert(*use->second.file);
      }
      use->second.file = now;
      if (now) {
        file_marks_[*now] = mark;
        marks_dirty_.insert(*now);
      }
      for (Follow f : group) f->second.key = now;
      continue;
    }
    if (!now) {
      // Their file is gone; others still look for theirs, which keeps the mark.
      for (Follow f : group) f->second.key = now;
      continue;
    }
    // Another file, or one others look for too: the mark of the file, or a new one for it.
    std::uint32_t target = carried != file_marks_.end() ? carried->second : 0;
    for (Follow f : group) {
      const uid_t user = f->first.user;
      MarkRefusal refusal = MarkRefusal::None;
      const std::uint32_t got = target ? (may_hold(user, &marks_[target]) == MarkRefusal::None
                                              ? (hold_mark(target, user), target)
                                              : 0)
                                       : attach_mark(user, *now, refusal);
      if (got == 0) {
        if (refusal == MarkRefusal::None) refusal = may_hold(user, target ? &marks_[target] : nullptr);
        note("marks kept back", fmt::format("[wfp] the rules of user {} for {} stay on the file before: {}", user,
                                            f->first.path, refusal_text(refusal, user)));
        continue;
      }
      target = got;
      release_mark(f->second.mark, user);
      f->second.mark = got;
      f->second.key = now;
      remark_due_ = true;
    }
  }
}

bool WfpEngineNft::made_here(const LinuxAppId& app) {
  auto made = made_.find(FollowId{app.path, app.user});
  if (made != made_.end() && std::ranges::find(made->second.keys, app.key) != made->second.keys.end()) return true;
  if (std::exchange(committed_apps_due_, false)) {
    committed_apps_.clear();
    for (const auto& shape : app_shapes_)
      for (const WfpCondition& c : shape->conditions)
        if (const auto* app_condition = std::get_if<WfpAppIdEquals>(&c))
          if (auto committed = parse_linux_app_id(app_condition->app_id))
            committed_apps_.emplace(committed->user, std::move(committed->path), committed->key);
  }
  return committed_apps_.contains({app.user, app.path, app.key});
}

void WfpEngineNft::set_made_followed(const FollowId& id, bool followed) {
  auto made = made_.find(id);
  if (made == made_.end() || made->second.followed == followed) return;
  UserHolds& holds = users_[id.user];
  made->second.followed = followed;
  if (followed) {
    holds.unfollowed.erase(made->second.unfollowed);
  } else {
    holds.unfollowed.push_back(id.path);
    made->second.unfollowed = std::prev(holds.unfollowed.end());
  }
}

bool WfpEngineNft::remember_made(uid_t user, const std::string& path, ExecutableKey key) {
  FollowId id{path, user};
  if (auto made = made_.find(id); made != made_.end()) {
    std::vector<ExecutableKey>& keys = made->second.keys;
    std::erase(keys, key);
    keys.push_back(key);
    if (keys.size() > setup_.bounds.service.made_keys_per_path) keys.erase(keys.begin());
    return true;
  }
  UserHolds& holds = users_[user];
  const std::size_t bound = limited(user) ? setup_.bounds.user.app_id_path_bytes : setup_.bounds.service.root_app_id_path_bytes;
  // Past the bound the oldest paths no filter names are forgotten; with none left, this one is
  // not remembered.
  while (holds.made_bytes + path.size() > bound && !holds.unfollowed.empty()) {
    const std::string oldest = std::move(holds.unfollowed.front());
    holds.unfollowed.pop_front();
    made_.erase(FollowId{oldest, user});
    holds.made_bytes -= oldest.size();
  }
  if (holds.made_bytes + path.size() > bound) return false;
  Made& made = made_[id];
  made.keys.push_back(key);
  holds.made_bytes += path.size();
  made.followed = followed_.contains(id);
  if (!made.followed) {
    holds.unfollowed.push_back(path);
    made.unfollowed = std::prev(holds.unfollowed.end());
  }
  return true;
}

std::uint32_t WfpEngineNft::sync_marks(bool clear) {
  if (!setup_.marker) {
    marks_dirty_.clear();
    return wfp_code::ok;
  }
  for (auto it = marks_dirty_.begin(); it != marks_dirty_.end();) {
    const ExecutableKey key = *it;
    std::optional<std::uint32_t> wanted;
    if (auto carried = file_marks_.find(key); carried != file_marks_.end()) wanted = carried->second;
    else if (auto earlier = taken_over_.find(key); earlier != taken_over_.end()) wanted = earlier->second;
    auto held = marked_.find(key);
    if (wanted && (held == marked_.end() || held->second != *wanted)) {
      if (auto set = setup_.marker->set_mark(key, *wanted); !set) {
        note("mark not set", "[wfp] application mark not set: " + set.error());
        return wfp_code::write_fault;
      }
      marked_[key] = *wanted;
    } else if (!wanted && held != marked_.end()) {
      // Taken off only after the rules that looked for it.
      if (!clear) {
        ++it;
        continue;
      }
      (void)setup_.marker->clear_mark(key);
      marked_.erase(held);
    }
    it = marks_dirty_.erase(it);
  }
  return wfp_code::ok;
}

void WfpEngineNft::refresh_keys(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::vector<Follow> looked;
    for (Follow f : follows_of(path))
      if (f->second.own_look) looked.push_back(f);
    if (looked.empty()) continue;
    const std::optional<ExecutableKey> now = executable_key_of(path);
    if (now)
      for (Follow f : looked) (void)remember_made(f->first.user, path, *now);
    move_follows(looked, now);
  }
  (void)sync_marks(true);
  note_app_keys();
  if (remark_due_) ask_remark();
}

void WfpEngineNft::ask_remark() {
  {
    std::lock_guard lock(checker_mutex_);
    remark_asked_ = true;
  }
  checker_wake_.notify_one();
}

void WfpEngineNft::ask_app_keys_written() {
  if (!app_keys_pending_) return;
  {
    std::lock_guard lock(checker_mutex_);
    app_keys_asked_ = true;
  }
  checker_wake_.notify_one();
}

bool WfpEngineNft::remark_now() {
  const bool passed = record_
                          ->pass_committed_now([this](std::span<const WfpEngineSim::CommittedFilter> f) { return mirror(f); },
                                               [this] {
                                                 std::lock_guard lock(state_);
                                                 return remark_due_;
                                               })
                          .has_value();
  write_app_keys();
  return passed;
}

uid_t WfpEngineNft::user_of(WfpSessionHandle session) {
  auto found = session_users_.find(session.value);
  return found != session_users_.end() ? found->second : ::geteuid();
}

void WfpEngineNft::set_session_user(WfpSessionHandle session, uid_t user) {
  std::lock_guard lock(state_);
  session_users_[session.value] = user;
}

WfpEngineNft::UserHolding WfpEngineNft::holding_of(uid_t user) {
  std::lock_guard lock(state_);
  auto found = users_.find(user);
  return found == users_.end() ? UserHolding{} : UserHolding{found->second.marks, found->second.follows};
}

std::size_t WfpEngineNft::watched_folders() { return follower_ ? follower_->watches() : 0; }

// Persistent application filters match only while the programs and marks are there: they are
// pinned so they outlive the process exactly while the persistent table has such a rule.
std::uint32_t WfpEngineNft::keep_marks_after_exit() {
  auto kept = setup_.marker->keep_after_exit(true);
  if (kept) return wfp_code::ok;
  if (kept.error().no_file_system) {
    if (!told_marks_end_with_run_)
      note("marks end with run",
           "[wfp] persistent application filters match nothing after this run ends: " + kept.error().text);
    told_marks_end_with_run_ = true;
    return wfp_code::ok;
  }
  note("marks not kept", "[wfp] application marks cannot be kept after the run: " + kept.error().text);
  return wfp_code::write_fault;
}

std::expected<bool, std::string> WfpEngineNft::send_batch(NftBatch& batch, const std::vector<std::string>& stamped,
                                                          std::uint64_t stamp) {
  auto sent = socket_->send(batch);
  messages_ += batch.messages();
  if (sent) return true;
  if (!sent.error().answers_lost) {
    note("kernel refused", "[wfp] kernel commit failed: " + sent.error().text);
    return false;
  }
  // The answers are lost, not the batch: the kernel applied it exactly when our tables carry its
  // stamp (or, when it only deleted, when they are gone).
  std::expected<bool, std::string> applied = std::unexpected(sent.error().text);
  if (!stamped.empty()) {
    auto held = socket_->stamp_of(stamped.front());
    if (held) applied = *held == stamp;
  } else if (kernel_) {
    bool gone = true;
    for (const NftTable* t : {&kernel_->persistent, &kernel_->session})
      if (auto present = socket_->table_exists(t->name); !present || *present) gone = false;
    if (gone) applied = true;
  }
  if (applied) note("answers lost", fmt::format("[wfp] the kernel's answers were lost; its tables say the batch was {}",
                                *applied ? "applied" : "not applied"));
  return applied;
}

void WfpEngineNft::quiet() {
  if (monitor_ && !quiet_.exchange(true)) monitor_->pause();
}

bool WfpEngineNft::send_part(NftBatch& part, std::uint32_t& applied) {
  auto sent = socket_->send(part);
  messages_ += part.messages();
  if (!sent) note("kernel refused", "[wfp] kernel commit failed: " + sent.error().text);
  else ++applied;
  return sent.has_value();
}

bool WfpEngineNft::fill_sets(const std::string& table, const std::vector<const NftGroup*>& groups,
                             std::uint32_t& applied) {
  for (const NftGroup* g : groups) {
    const std::size_t intervals = g->v6 ? g->v6_ranges.size() : g->v4.size();
    for (std::size_t at = 0; at < intervals; at += FILL_PART_INTERVALS) {
      NftBatch part;
      part.add_set_elements(table, *g, at, std::min(FILL_PART_INTERVALS, intervals - at));
      if (!send_part(part, applied)) return false;
    }
  }
  return true;
}

std::uint32_t WfpEngineNft::fill_lacking_sets(const NftTable& want, const NftTable* had, bool present,
                                              const std::vector<std::string>& kernel_sets, std::set<std::string>& filled,
                                              std::uint32_t& applied) {
  if (!present) return wfp_code::ok;  // a new table: nothing looks its sets up yet
  std::set<std::string> there;
  if (had) {
    for (const NftChain& chain : had->chains)
      for (const NftGroup& g : chain.groups)
        if (g.has_addresses) there.insert(g.set_name());
  } else {
    there.insert(kernel_sets.begin(), kernel_sets.end());
  }
  NftBatch sets;
  std::vector<const NftGroup*> groups;
  for (const NftChain& chain : want.chains)
    for (const NftGroup& g : chain.groups)
      if (g.has_addresses && !there.contains(g.set_name())) {
        sets.add_set(want.name, g);
        groups.push_back(&g);
      }
  if (groups.empty()) return wfp_code::ok;
  quiet();
  if (!send_part(sets, applied)) return wfp_code::write_fault;
  for (const NftGroup* g : groups) filled.insert(g->set_name());
  return fill_sets(want.name, groups, applied) ? wfp_code::ok : wfp_code::write_fault;
}

bool WfpEngineNft::fill_new_table(const NftTable& want, std::uint32_t& applied) {
  NftBatch first;
  first.create_table_and_sets(want);
  if (!send_part(first, applied)) return false;
  std::vector<const NftGroup*> groups;
  for (const NftChain& chain : want.chains)
    for (const NftGroup& g : chain.groups)
      if (g.has_addresses) groups.push_back(&g);
  return fill_sets(want.name, groups, applied);
}

std::uint32_t WfpEngineNft::mirror(std::span<const WfpEngineSim::CommittedFilter> filters) {
  std::lock_guard lock(state_);
  // The paths the filters name, each user's once, with the file of its first app id; the shapes
  // of a rule's filters are one, looked at once. A commit that leaves the shapes with application
  // conditions as the last one left them (another user's addresses, a change of a few ranges)
  // names the paths followed already: they are not read again, so its cost does not grow with
  // the paths that others' rules name.
  struct Named {
    std::vector<std::uint8_t> utf16_path;
    ExecutableKey key;
    std::optional<Follow> follow;  // once followed
  };
  std::vector<const CompactFilter*> app_filters;  // one of each shape with application conditions
  const FilterShape* last_shape = nullptr;
  for (const WfpEngineSim::CommittedFilter& committed : filters) {
    const FilterShape& shape = committed.filter->shape();
    if (&shape == last_shape) continue;
    last_shape = &shape;
    if (std::ranges::any_of(shape.conditions, [](const WfpCondition& c) { return std::holds_alternative<WfpAppIdEquals>(c); }))
      app_filters.push_back(committed.filter);
  }
  const bool same_apps = app_shapes_followed_ && std::ranges::equal(app_filters, app_shapes_, [](const CompactFilter* f, const auto& held) {
    return &f->shape() == held.get();
  });
  std::map<FollowId, Named> named;
  std::vector<std::pair<const std::uint8_t*, const Named*>> app_ids;  // where each shape keeps an id, and its path
  if (!same_apps) {
    app_shapes_followed_ = false;
    app_follows_.clear();
    for (const CompactFilter* filter : app_filters) {
      for (const WfpCondition& c : filter->shape().conditions) {
        const auto* app_condition = std::get_if<WfpAppIdEquals>(&c);
        if (!app_condition) continue;
        auto app = parse_linux_app_id(app_condition->app_id);
        if (!app) continue;
        auto [at, made] = named.try_emplace(FollowId{std::move(app->path), app->user}, Named{std::move(app->path_part), app->key});
        app_ids.emplace_back(app_condition->app_id.data(), &at->second);
      }
    }
  }

  // What the commit names no more goes first, so that what it names anew is held against what
  // each user keeps; a commit refused puts both back as they were.
  std::vector<std::pair<FollowId, Followed>> dropped;
  std::vector<FollowId> created;
  const std::set<std::uint32_t> released_before = released_marks_;
  for (auto it = followed_.begin(); !same_apps && it != followed_.end();) {
    auto next = std::next(it);
    if (auto kept = named.find(it->first); kept != named.end()) {
      kept->second.follow = it;
    } else {
      // The path goes; its follow's mark and own look stay for `end_follow`.
      dropped.emplace_back(it->first, std::move(it->second));
      end_follow(it);
    }
    it = next;
  }
  std::map<std::pair<uid_t, std::string>, std::vector<std::string>> refused;  // by user and why: paths
  std::optional<std::uint32_t> refused_status;
  busy_marks_.emplace();
  for (auto& [id, n] : named) {
    if (n.follow) continue;
    const uid_t user = id.user;
    const std::size_t most_paths = limited(user) ? setup_.bounds.user.program_paths : setup_.bounds.service.root_program_paths;
    std::string why;
    std::uint32_t status = wfp_code::ok;
    // The file a descriptor showed last for the path: the id's own, or a later one.
    auto made = made_.find(id);
    const ExecutableKey key = made != made_.end() && !made->second.keys.empty() ? made->second.keys.back() : n.key;
    MarkRefusal refusal = MarkRefusal::None;
    std::uint32_t mark = 0;
    if (users_[user].follows >= most_paths) {
      status = wfp_code::not_enough_quota;
      why = fmt::format("user {} has rules for its limit of {} program paths", user, most_paths);
    } else if ((mark = attach_mark(user, key, refusal)) == 0) {
      status = wfp_code::no_system_resources;
      why = refusal_text(refusal, user);
    }
    if (status != wfp_code::ok) {
      refused[{user, why}].push_back(id.path);
      if (!refused_status) refused_status = status;
      continue;
    }
    const bool own_look = users_[user].own_look < setup_.bounds.user.own_look_paths &&
                          executable_key_of(id.path) == key;
    n.follow = add_follow(id, Followed{std::move(n.utf16_path), mark, key, own_look});
    created.push_back(id);
  }
  busy_marks_.reset();
  auto put_back = [&] {
    for (const FollowId& id : created) end_follow(followed_.find(id));
    for (auto& [id, f] : dropped) {
      // A mark given up here is not given again before the rules are written: it is the same.
      MarkUse& use = marks_[f.mark];
      if (f.key && !use.file) {
        use.file = f.key;
        file_marks_[*f.key] = f.mark;
        marks_dirty_.insert(*f.key);
      }
      hold_mark(f.mark, id.user);
      add_follow(std::move(id), std::move(f));
    }
    released_marks_ = released_before;  // those of the follows made here never reached a rule
    app_shapes_followed_ = false;
    app_follows_.clear();
  };
  // A rule without its mark would match nothing, and say nothing: the commit is refused instead.
  if (refused_status) {
    put_back();
    for (const auto& [who, paths] : refused) {
      std::string programs;
      for (std::size_t i = 0; i < paths.size() && i < 3; ++i) programs += (i ? ", " : "") + paths[i];
      if (paths.size() > 3) programs += fmt::format(" and {} more", paths.size() - 3);
      note("commit " + who.second, fmt::format("[wfp] commit refused (0x{:08X}): {}, none left for {}",
                                               *refused_status, who.second, programs));
    }
    return *refused_status;
  }

  if (!same_apps)
    for (const auto& [where, n] : app_ids) app_follows_.try_emplace(where, *n->follow);
  auto mark = [&](std::span<const std::uint8_t> app_id) -> std::uint32_t {
    if (auto known = app_follows_.find(app_id.data()); !app_id.empty() && known != app_follows_.end())
      return known->second->second.mark;
    auto app = parse_linux_app_id(app_id);
    if (!app) return 0;
    auto f = followed_.find(FollowId{std::move(app->path), app->user});
    return f == followed_.end() ? 0 : f->second.mark;
  };
  NftRuleset built = model_.build(filters, mark);
  built.persistent.owned = built.persistent.outlives_owner = guarded_;
  if (kernel_) {
    name_sets_for_rule_switch(built.persistent, kernel_->persistent);
    name_sets_for_rule_switch(built.session, kernel_->session);
  }
  auto wanted = std::make_shared<const NftRuleset>(std::move(built));

  // A refused commit leaves the follows, the marks and the pins as they were.
  const bool keep_marks = setup_.marker && std::ranges::any_of(wanted->persistent.chains, [](const NftChain& chain) {
    return std::ranges::any_of(chain.groups, [](const NftGroup& g) { return g.mark != 0; });
  });
  const bool marks_were_kept = setup_.marker && setup_.marker->kept_after_exit();
  auto fail = [&](std::uint32_t status) {
    if (keep_marks && !marks_were_kept) (void)setup_.marker->keep_after_exit(false);
    put_back();
    (void)sync_marks(true);
    return status;
  };
  // Sockets are tagged before a rule looks for their mark.
  if (std::uint32_t status = sync_marks(false)) return fail(status);
  if (keep_marks)
    if (std::uint32_t status = keep_marks_after_exit()) return fail(status);

  // What a table of an earlier run held, which the first write replaces, is counted first.
  const std::uint64_t unlisted = unlisted_in_kernel_ ? unlisted_kernel_filters() : 0;
  std::size_t batch_bytes = 0;
  if (std::uint32_t status = write_tables(*wanted, nullptr, batch_bytes)) return fail(status);
  if (std::exchange(unlisted_in_kernel_, false)) unlisted_removed_ += unlisted;
  kernel_ = wanted;
  wanted_ = wanted;
  whole_persistent_for_.reset();
  whole_persistent_ = {};
  // Another program committed while ours did, unheard: the checker looks at our tables.
  if (blind_commit_) {
    {
      std::lock_guard checker(checker_mutex_);
      check_due_ = true;
    }
    checker_wake_.notify_one();
  }

  auto lookup = std::make_shared<DropLookup>();
  lookup->ruleset = wanted;
  for (const NftTable* table : {&wanted->persistent, &wanted->session})
    for (const NftChain& chain : table->chains)
      for (const NftGroup& g : chain.groups) lookup->groups.emplace(g.key, &g);
  if (!same_apps) {
    app_shapes_.clear();
    for (const CompactFilter* filter : app_filters) app_shapes_.push_back(filter->held_shape());
    app_shapes_followed_ = true;
    committed_apps_due_ = true;
  }
  // The rules look for the marks the follows have now: what was given up may go to another file.
  released_marks_.clear();
  remark_due_ = false;
  if (!drop_apps_ || drop_apps_at_ != follow_changes_) {
    auto apps = std::make_shared<std::map<std::uint32_t, std::vector<std::uint8_t>>>();
    for (const auto& [id, f] : followed_) apps->try_emplace(f.mark, f.utf16_path);
    drop_apps_ = std::move(apps);
    drop_apps_at_ = follow_changes_;
  }
  lookup->apps = drop_apps_;
  {
    std::lock_guard drops(drop_mutex_);
    drop_lookup_ = std::move(lookup);
  }
  // The engine's own look follows the paths it found the file of; a path whose folder would need
  // a watch past the bound is followed by its descriptors alone.
  if (follower_) {
    for (const auto& [id, f] : dropped)
      if (f.own_look && std::ranges::none_of(follows_of(id.path), [](Follow o) { return o->second.own_look; }))
        follower_->remove(id.path);
    for (const FollowId& id : created) {
      auto f = followed_.find(id);
      if (!f->second.own_look || follower_->add(id.path)) continue;
      f->second.own_look = false;
      --users_[id.user].own_look;
    }
  }
  note_app_keys();
  // Filling the kernel's sets took some hundred megabytes for a moment (the batch, the element
  // lists), which the heap keeps unless told to give it back. Smaller commits are left alone: their
  // scratch memory is used again by the next one, and handing it back costs every commit as
  // much again in page faults.
  if (batch_bytes >= LARGE_BATCH_BYTES) malloc_trim(0);
  // Marks no rule looks for any more are taken off after the rules that used them; so are those
  // of an earlier run that no path claimed.
  if (setup_.marker) {
    if (!keep_marks)
      if (auto released = setup_.marker->keep_after_exit(false); !released)
        note("pins left", "[wfp] the pins of the application marks were not removed: " + released.error().text);
    for (const auto& [key, mark] : taken_over_) marks_dirty_.insert(key);
    taken_over_.clear();
    (void)sync_marks(true);
  }
  return wfp_code::ok;
}

std::uint32_t WfpEngineNft::write_tables(const NftRuleset& wanted, const NftForeignChange* repair,
                                         std::size_t& batch_bytes) {
  NftBatch batch;
  const std::uint64_t stamp = next_stamp_++;
  std::vector<std::string> stamped;
  // Nothing is listened for while our own large batches commit; a commit of another program in
  // that while moves the kernel's generation by more than ours do, and our tables are looked at.
  const auto before = socket_->generation();
  std::uint32_t applied = 0;
  std::vector<const NftTable*> filled;  // new tables filled before the batch that adds their rules
  std::map<std::string, std::set<std::string>> filled_sets;  // likewise, new sets of tables in force
  bool switched = false;                // the persistent table was deleted to be written anew
  auto finish = [&](std::uint32_t status) {
    if (status != wfp_code::ok) {
      // What the kernel holds is not what it held: the next commit writes everything.
      if (switched) kernel_.reset();
      for (const NftTable* table : filled) {  // what was filled of them goes again
        NftBatch undo;
        undo.sync_table(nullptr, true, NftTable{table->name, table->owned, table->outlives_owner, {}}, {}, {},
                        setup_.log_group);
        if (socket_->send(undo)) ++applied;
      }
      for (const auto& [table, sets] : filled_sets) {
        if (sets.empty()) continue;
        NftBatch undo;
        for (const std::string& name : sets) undo.delete_set(table, name);
        if (socket_->send(undo)) ++applied;
      }
    }
    const bool was_quiet = quiet_.exchange(false);
    if (was_quiet && during_quiet_write_) std::exchange(during_quiet_write_, nullptr)();
    if (was_quiet) monitor_->resume();
    const auto after = socket_->generation();
    if (was_quiet && before && after && *after != *before + applied) blind_commit_ = true;
    return status;
  };
  for (bool persistent : {true, false}) {
    const NftTable& want = persistent ? wanted.persistent : wanted.session;
    const NftTable* had = kernel_ ? (persistent ? &kernel_->persistent : &kernel_->session) : nullptr;
    const NftTableDamage* damage = nullptr;
    if (repair && !repair->announcements_lost) {
      auto found = repair->tables.find(want.name);
      if (found == repair->tables.end()) continue;
      damage = &found->second;
    }
    auto held = socket_->table_held(want.name);
    if (!held) {
      note("kernel query", "[wfp] kernel query failed: " + held.error());
      return finish(wfp_code::write_fault);
    }
    // A persistent table an earlier run left open to every program cannot be made ours alone in
    // place, nor ours made open: it is deleted and written again, while a copy of what we want
    // blocks (deleted and written again in one batch, it let connections through).
    if (persistent && !repair && *held && !want.empty() && (*held)->outlives_owner != want.outlives_owner) {
      note("table switched", fmt::format("[wfp] table {} was {}; written again as {}", want.name,
                       want.owned ? "open to every program" : "another engine's alone",
                       want.owned ? "this engine's alone" : "open to every program"));
      quiet();
      if (std::uint32_t status = switch_table(want, applied)) return finish(status);
      switched = true;
      held = std::optional<NftTableHeld>();
    } else if (persistent && !repair && *held && want.owned && !(*held)->owned) {
      if (std::uint32_t status = take_back(want, applied)) return finish(status);
    }
    const bool present = held->has_value();
    if (!switched && !repair && had && !had->empty() && !present)
      note("table lost", fmt::format("[wfp] table {} was gone from the kernel; installed again", want.name));
    // A session table this engine does not hold belongs to another live process (it would be
    // gone with its owner otherwise): it is never ours to clear.
    if (!persistent && !(had && !had->empty()) && present && want.empty()) continue;
    // Contents not known, or changed by another program: the kernel's names are needed.
    const bool known = !repair && had && (had->empty() ? !present : present);
    std::vector<std::string> chains, sets;
    if (present && !known) {
      auto c = socket_->chain_names(want.name);
      auto s = socket_->set_names(want.name);
      if (!c || !s) {
        note("kernel query", "[wfp] kernel query failed: " + (c ? s.error() : c.error()));
        return finish(wfp_code::write_fault);
      }
      chains = std::move(*c);
      sets = std::move(*s);
    }
    // A large new table is filled in parts before the batch that adds its rules, which alone is
    // enforced at once: no batch holds all its elements.
    if (!present && !want.empty() && !damage && element_total(want) >= FILL_IN_PARTS_ELEMENTS) {
      quiet();
      if (!fill_new_table(want, applied)) return finish(wfp_code::write_fault);
      filled.push_back(&want);
      batch.add_chains(want, setup_.log_group);
      batch.stamp_table(want.name, stamp);
      stamped.push_back(want.name);
      continue;
    }
    const std::size_t messages_before = batch.messages();
    if (damage && present && !want.empty() && !damage->table_deleted) {
      batch.repair_table(want, damage->sets, damage->elements, damage->chains, chains, sets, setup_.log_group);
    } else if (damage && !present && persistent && !want.empty() && &wanted == wanted_.get()) {
      // A lost persistent table is written whole from the messages built for it the first time.
      if (whole_persistent_for_ != wanted_) {
        NftBatch whole;
        whole.sync_table(nullptr, false, want, {}, {}, setup_.log_group);
        whole_persistent_ = std::move(whole).take_messages();
        whole_persistent_for_ = wanted_;
      }
      batch.append(whole_persistent_);
    } else {
      std::set<std::string>& filling = filled_sets[want.name];
      if (std::uint32_t status = fill_lacking_sets(want, known ? had : nullptr, present, sets, filling, applied))
        return finish(status);
      batch.sync_table(known ? had : nullptr, present, want, chains, sets, setup_.log_group, filling);
    }
    if (batch.messages() != messages_before && !want.empty()) {
      batch.stamp_table(want.name, stamp);
      stamped.push_back(want.name);
    }
  }
  last_messages_ = 0;
  if (!batch.empty()) {
    if (batch.bytes() >= QUIET_BATCH_BYTES) quiet();
    auto took = send_batch(batch, stamped, stamp);
    if (!took) {
      // Not known what the kernel holds: the next commit writes everything.
      kernel_.reset();
      note("kernel refused", "[wfp] kernel commit failed: " + took.error());
      filled.clear();  // perhaps in force now: the next commit, which writes everything, cleans up
      filled_sets.clear();
      return finish(wfp_code::write_fault);
    }
    if (!*took) return finish(wfp_code::write_fault);
    for (const std::string& table : stamped) stamps_[table] = stamp;
    ++applied;
    ++batches_;
    last_messages_ = batch.messages();
    batch_bytes = batch.bytes();
  }
  // The copy that blocked while the persistent table changed hands goes once the table is in
  // force; one an earlier run left (it ended in the middle) goes with the first write.
  if (!repair && switch_table_left_) {
    NftBatch drop;
    drop.delete_table(std::string(NFT_SWITCH_TABLE));
    if (auto sent = socket_->send(drop); sent || !socket_->table_exists(std::string(NFT_SWITCH_TABLE)).value_or(true)) {
      applied += sent ? 1 : 0;
      switch_table_left_ = false;
    } else {
      note("switch copy left", "[wfp] the copy of table " + std::string(NFT_PERSISTENT_TABLE) + " that blocked while it changed hands " +
           "is still there; it goes with the next commit: " + sent.error().text);
    }
  }
  return finish(wfp_code::ok);
}

std::uint32_t WfpEngineNft::take_back(const NftTable& want, std::uint32_t& applied) {
  NftBatch batch;
  batch.take_back_table(NftTable{want.name, want.owned, want.outlives_owner, {}});
  auto sent = socket_->send(batch);
  if (!sent) {
    note("table not taken back", fmt::format("[wfp] table {} was not taken back: {}", want.name, sent.error().text));
    return wfp_code::write_fault;
  }
  ++applied;
  return wfp_code::ok;
}

std::uint32_t WfpEngineNft::switch_table(const NftTable& want, std::uint32_t& applied) {
  NftTable copy = want;
  copy.name = NFT_SWITCH_TABLE;
  auto send = [&](NftBatch& batch) {
    auto sent = socket_->send(batch);
    messages_ += batch.messages();
    if (!sent) note("kernel refused", "[wfp] kernel commit failed: " + sent.error().text);
    else ++applied;
    return sent.has_value();
  };
  auto fail = [&] {
    NftBatch undo;
    undo.delete_table(copy.name);
    if (socket_->send(undo)) ++applied;
    return wfp_code::write_fault;
  };
  // A copy left by an earlier switch goes first; the new one is filled before its rules come,
  // so that it blocks from the batch that adds them.
  if (auto left = socket_->table_exists(copy.name); !left || *left) {
    NftBatch drop;
    drop.delete_table(copy.name);
    if (!send(drop)) return wfp_code::write_fault;
  }
  if (!fill_new_table(copy, applied)) return fail();
  NftBatch rules;
  rules.add_chains(copy, setup_.log_group);
  if (!send(rules)) return fail();
  NftBatch old;
  old.delete_table(want.name);
  if (!send(old)) return fail();
  switch_table_left_ = true;
  return wfp_code::ok;
}

std::optional<NftForeignChange> WfpEngineNft::structure_damage(const NftRuleset& wanted) {
  NftForeignChange out;
  std::vector<std::string> found;
  for (const NftTable* table : {&wanted.persistent, &wanted.session}) {
    auto present = socket_->table_exists(table->name);
    if (!present) return std::nullopt;
    if (table->empty()) {
      if (*present && table == &wanted.persistent) {
        out.tables[table->name].table_deleted = true;
        found.push_back("table " + table->name + " is there");
      }
      continue;
    }
    if (!*present) {
      out.tables[table->name].table_deleted = true;
      found.push_back("table " + table->name + " is gone");
      continue;
    }
    auto chains = socket_->chain_names(table->name);
    auto sets = socket_->set_names(table->name);
    auto rules = socket_->rule_counts(table->name);
    if (!chains || !sets || !rules) return std::nullopt;
    std::set<std::string> wanted_chains, wanted_sets{std::string(NFT_STAMP_SET)};
    NftTableDamage damage;
    for (const NftChain& chain : table->chains) {
      wanted_chains.insert(chain.name);
      std::size_t expected = 1;  // the leading accept of established connections
      for (const NftGroup& g : chain.groups) {
        expected += g.block ? 2 : 1;
        if (g.has_addresses) wanted_sets.insert(g.set_name());
      }
      auto held = rules->find(chain.name);
      if (held == rules->end() || held->second != expected) damage.chains.insert(chain.name);
    }
    for (const std::string& name : *chains)
      if (!wanted_chains.contains(name)) damage.chains.insert(name);
    const std::set<std::string> sets_there(sets->begin(), sets->end());
    for (const std::string& name : wanted_sets)
      if (!sets_there.contains(name) && name != NFT_STAMP_SET) damage.sets.insert(name);
    for (const std::string& name : sets_there)
      if (!wanted_sets.contains(name) && !name.starts_with("__")) damage.sets.insert(name);
    if (damage.chains.empty() && damage.sets.empty()) continue;
    found.push_back(fmt::format("table {}: {} chains and {} sets differ", table->name, damage.chains.size(),
                                damage.sets.size()));
    out.tables[table->name] = std::move(damage);
  }
  if (out.tables.empty()) return std::nullopt;
  for (const std::string& f : found) out.found += (out.found.empty() ? "" : ", ") + f;
  return out;
}

void WfpEngineNft::on_foreign_change(const NftForeignChange& change) {
  {
    std::lock_guard lock(checker_mutex_);
    if (pending_change_) pending_change_->merge(change);
    else pending_change_ = change;
  }
  checker_wake_.notify_one();
}

std::uint64_t WfpEngineNft::unlisted_kernel_filters() {
  const std::string table(NFT_PERSISTENT_TABLE);
  auto sets = socket_->set_names(table);
  if (!sets) return 0;  // no table, or none to be asked: nothing to count
  std::uint64_t count = 0;
  for (const std::string& set : *sets)
    if (set != NFT_STAMP_SET && !set.starts_with("__"))
      if (auto intervals = socket_->interval_count(table, set)) count += *intervals;
  return count;
}

std::string WfpEngineNft::not_filtering(WfpSessionHandle) { return not_filtering(); }

std::uint64_t WfpEngineNft::unlisted_filters_removed(WfpSessionHandle session) {
  std::lock_guard lock(state_);
  auto found = unlisted_removed_by_session_.find(session.value);
  return found == unlisted_removed_by_session_.end() ? 0 : found->second;
}

bool WfpEngineNft::tables_may_differ() {
  auto generation = socket_->generation();
  if (!generation || *generation != verified_generation_) return true;
  for (const NftTable* table : {&wanted_->persistent, &wanted_->session}) {
    if (table->empty()) continue;
    auto stamp = socket_->stamp_of(table->name);
    auto ours = stamps_.find(table->name);
    if (!stamp || !*stamp || ours == stamps_.end() || **stamp != ours->second) return true;
  }
  return false;
}

WfpEngineNft::Pass WfpEngineNft::check_tables(std::optional<NftForeignChange> change, bool whole_sets) {
  std::lock_guard lock(state_);
  Pass pass;
  if (!wanted_) return pass;  // before the first write the kernel keeps what it holds
  const auto generation = socket_->generation();
  // Not known what the kernel holds, or what changed: everything is written again.
  const bool lost = change && change->announcements_lost;
  const bool unknown = !kernel_ || lost;
  NftForeignChange damage;
  if (change && !unknown) damage = std::move(*change);
  if (!unknown)
    if (auto structure = structure_damage(*wanted_)) damage.merge(*structure);
  // Another program committed while a large write of ours did, unheard: its elements in our sets
  // would show neither in the structure nor in the stamps, so the sets it could reach (not those
  // of a table only our socket may change) are read back and compared.
  if (std::exchange(blind_commit_, false) && !unknown) {
    NftForeignChange unheard;
    for (const NftTable* table : {&wanted_->persistent, &wanted_->session}) {
      if (table->owned) continue;
      for (const NftChain& chain : table->chains) {
        for (const NftGroup& g : chain.groups) {
          if (!g.has_addresses) continue;
          const std::string set = g.set_name();
          NftTableDamage found;
          if (auto held = socket_->elements_of(table->name, set)) {
            NftElementChange change = element_difference(elements_of(g), *held);
            if (change.added.empty() && change.removed.empty()) continue;
            found.elements[set] = std::move(change);
          } else {
            found.sets.insert(set);  // gone, or not to be read: filled again
          }
          unheard.tables[table->name].merge(found);
        }
      }
    }
    if (!unheard.tables.empty()) {
      unheard.found = "elements changed while the tables were written";
      damage.merge(unheard);
    }
  }
  damage.announcements_lost = unknown;
  if (whole_sets)
    for (auto& [name, table] : damage.tables)
      for (auto it = table.elements.begin(); it != table.elements.end(); it = table.elements.erase(it))
        table.sets.insert(it->first);
  if (lost) damage.found = "announcements of nftables changes were lost";
  else if (damage.found.empty()) damage.found = "what they hold is not known";
  pass.found = (damage.by.empty() ? ": " : " (" + damage.by + "): ") + damage.found;
  if (!unknown && damage.tables.empty()) {
    verified_generation_ = generation ? std::optional(*generation) : std::nullopt;
    return pass;
  }
  pass.damaged = true;
  std::size_t ignored = 0;
  const std::uint32_t status = write_tables(*wanted_, &damage, ignored);
  pass.failed = status != wfp_code::ok;
  if (!pass.failed) kernel_ = wanted_;
  pass.raced = blind_commit_;  // the next pass reads the sets back
  return pass;
}

void WfpEngineNft::run_checker() {
  using Clock = std::chrono::steady_clock;
  auto retry = FIRST_RETRY;
  // The run of changes: its first and its last pass that found any, and a look due whatever
  // comes, to see whether the tables stayed as recorded.
  std::optional<Clock::time_point> changing_since, last_change;
  constexpr Clock::time_point NEVER = Clock::time_point::max();
  Clock::time_point look_at = NEVER;
  // Rules to be written again with the marks their follows have now, once no transaction is open.
  Clock::time_point remark_at = NEVER;
  bool whole_sets = false;
  std::unique_lock lock(checker_mutex_);
  while (!checker_ends_) {
    const auto until = std::min(look_at != NEVER ? look_at : Clock::now() + CHECK_PERIOD, remark_at);
    checker_wake_.wait_until(lock, until, [&] {
      return checker_ends_ || check_due_ || pending_change_.has_value() || remark_asked_ || app_keys_asked_;
    });
    if (checker_ends_) return;
    const bool app_keys = std::exchange(app_keys_asked_, false);
    const bool asked = check_due_ || pending_change_.has_value();
    std::optional<NftForeignChange> change = std::exchange(pending_change_, std::nullopt);
    check_due_ = false;
    const bool remark = std::exchange(remark_asked_, false) || remark_at <= Clock::now();
    if (remark) remark_at = NEVER;
    lock.unlock();
    if (app_keys) write_app_keys();
    if (remark && !remark_now()) remark_at = Clock::now() + REMARK_RETRY;
    bool look = asked;
    if (look_at <= Clock::now()) {
      look = true;
      look_at = NEVER;
    }
    if (!look) {
      std::lock_guard state(state_);
      look = wanted_ && tables_may_differ();
    }
    const bool hostile = changing_since && Clock::now() - *changing_since >= KEEPS_CHANGING;
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), hostile ? 0 : REPAIR_NICE);
    Pass pass;
    if (look) pass = check_tables(std::move(change), whole_sets);
    if (pass.damaged) {
      const std::string outcome = pass.failed ? "not put back; trying again" : "put back as the filter record says";
      note("tables changed", fmt::format("[wfp] tables changed by another program{}; {}", pass.found, outcome));
      // A refused element change is tried again by filling its sets.
      whole_sets = pass.failed;
      last_change = Clock::now();
      if (!changing_since) changing_since = last_change;
      if (pass.failed)
        set_not_filtering("the filter tables another program changed could not be put back: the kernel refused "
                          "the repair (see wfp-diag.log)");
      else if (hostile) set_not_filtering("another program keeps changing the filter tables");
    } else if (look && last_change && Clock::now() - *last_change < SETTLED) {
      look_at = *last_change + SETTLED;
    } else if (look) {
      changing_since.reset();
      last_change.reset();
      whole_sets = false;
      retry = FIRST_RETRY;
      set_not_filtering({});
    }
    lock.lock();
    if (pass.damaged || pass.raced) {
      // Looked at again after a pause, whatever comes meanwhile: the write may have been undone
      // already, and a loop of changes must not make this a loop of writes.
      check_due_ = true;
      checker_wake_.wait_for(lock, retry, [&] { return checker_ends_; });
      retry = std::min<std::chrono::milliseconds>(retry * 2, pass.failed ? LONGEST_FAILED_RETRY : LONGEST_RACE_RETRY);
    }
  }
}

void WfpEngineNft::on_packet(const NflogPacket& packet) {
  if (!packet.prefix.starts_with("hm ")) return;
  // Waits for a transaction in progress first, so the filter ids come from the set its commit
  // made live, not from the set it replaced.
  if (!record_->collecting_net_events()) return;
  std::shared_ptr<const DropLookup> lookup;
  {
    std::lock_guard lock(drop_mutex_);
    lookup = drop_lookup_;
  }
  // A drop by a rule a commit has replaced since names no filter: it is counted all the same.
  if (!lookup) return on_drops_lost(1);
  auto group = lookup->groups.find(parse_hex(std::string_view(packet.prefix).substr(3)));
  if (group == lookup->groups.end()) return on_drops_lost(1);
  const std::size_t size = packet.v6 ? 16 : 4;
  std::uint64_t filter_id = group->second->owner_of(std::span(packet.remote.data(), size));
  if (filter_id == 0) return on_drops_lost(1);
  WfpNetEvent event;
  WfpNetEventHeader& h = event.header;
  h.ip_version = packet.v6 ? WfpIpVersion::V6 : WfpIpVersion::V4;
  h.ip_protocol = packet.protocol;
  if (packet.v6) {
    h.local_addr_v6 = packet.local;
    h.remote_addr_v6 = packet.remote;
  } else {
    auto host = [](const std::array<std::uint8_t, 16>& a) {
      return std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | a[3];
    };
    h.local_addr_v4 = host(packet.local);
    h.remote_addr_v4 = host(packet.remote);
  }
  h.local_port = packet.local_port;
  h.remote_port = packet.remote_port;
  name_sender(packet, *lookup, h);
  event.classify_drop = WfpClassifyDrop{filter_id, packet.v6 ? LAYER_ID_CONNECT_V6 : LAYER_ID_CONNECT_V4};
  record_->inject_net_event(event);
}

// The process comes from the flow owners. The program is the path of the application rule whose
// mark the packet bears, as the rules name it (and known after the process ended); else the
// path the process runs.
void WfpEngineNft::name_sender(const NflogPacket& packet, const DropLookup& lookup, WfpNetEventHeader& h) {
  std::optional<FlowOwner> owner = setup_.owners ? setup_.owners->owner_of(packet) : std::nullopt;
  if (owner) h.process_id = owner->pid;
  if (auto app = lookup.apps->find(packet.mark); app != lookup.apps->end()) h.app_id = app->second;
  else if (owner && !owner->exe_path.empty()) h.app_id = utf16le_with_nul(owner->exe_path);
}

void WfpEngineNft::on_drops_lost(std::uint64_t count) {
  if (!record_->collecting_net_events()) return;
  WfpNetEvent event;
  event.type = WFP_NET_EVENT_TYPE_DROPS_LOST;
  event.drops_lost = count;
  record_->inject_net_event(event);
}

std::uint64_t WfpEngineNft::batches_sent() { return batches_; }

std::size_t WfpEngineNft::last_batch_messages() { return last_messages_; }

std::uint64_t WfpEngineNft::messages_sent() { return messages_; }

double WfpEngineNft::take_longest_commit_lock_ms() {
  std::lock_guard times(commit_lock_times_);
  return std::exchange(longest_commit_lock_ms_, 0);
}

void WfpEngineNft::shrink_receive_buffer(int bytes) { socket_->shrink_receive_buffer(bytes); }

void WfpEngineNft::run_during_next_quiet_write(std::function<void()> during) {
  std::lock_guard lock(state_);
  during_quiet_write_ = std::move(during);
}

void WfpEngineNft::shrink_drop_buffer(int bytes) {
  if (drops_) drops_->shrink_receive_buffer(bytes);
}

// ---- The engine calls: the record keeps the contract, the gate keeps the kernel equal ----

std::uint32_t WfpEngineNft::engine_open(std::uint32_t authn, const WfpSession& session, WfpSessionHandle& out) {
  return record_->engine_open(authn, session, out);
}
std::uint32_t WfpEngineNft::engine_close(WfpSessionHandle session) {
  {
    std::lock_guard lock(state_);
    unlisted_removed_by_session_.erase(session.value);
    session_users_.erase(session.value);
  }
  const std::uint32_t status = record_->engine_close(session);
  write_app_keys();  // its dynamic filters went
  return status;
}
std::uint32_t WfpEngineNft::set_collect_net_events(WfpSessionHandle session, std::uint32_t value) {
  return record_->set_collect_net_events(session, value);
}
std::uint32_t WfpEngineNft::provider_add(WfpSessionHandle session, const WfpProvider& provider) {
  return record_->provider_add(session, provider);
}
std::uint32_t WfpEngineNft::provider_delete_by_key(WfpSessionHandle session, const Guid& key) {
  const std::uint32_t status = record_->provider_delete_by_key(session, key);
  write_app_keys();
  return status;
}
std::uint32_t WfpEngineNft::sublayer_add(WfpSessionHandle session, const WfpSublayer& sublayer) {
  return record_->sublayer_add(session, sublayer);
}
std::uint32_t WfpEngineNft::sublayer_delete_by_key(WfpSessionHandle session, const Guid& key) {
  const std::uint32_t status = record_->sublayer_delete_by_key(session, key);
  write_app_keys();
  return status;
}
std::uint32_t WfpEngineNft::transaction_begin(WfpSessionHandle session) { return record_->transaction_begin(session); }
std::uint32_t WfpEngineNft::transaction_commit(WfpSessionHandle session) {
  const auto begun = std::chrono::steady_clock::now();
  const std::uint32_t status = record_->transaction_commit(session);
  {
    const double held = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
    std::lock_guard times(commit_lock_times_);
    longest_commit_lock_ms_ = std::max(longest_commit_lock_ms_, held);
  }
  if (status != wfp_code::ok) return status;
  // A commit that changed no filter asks nothing of the kernel; tables lost since the last one
  // are written again all the same, and so are rules whose marks changed since.
  (void)record_->pass_committed([this](std::span<const WfpEngineSim::CommittedFilter> f) { return mirror(f); },
                                [this] {
                                  std::lock_guard lock(state_);
                                  return !kernel_ || remark_due_ || tables_lost();
                                });
  {
    std::lock_guard lock(state_);
    unlisted_removed_by_session_[session.value] = std::exchange(unlisted_removed_, 0);
  }
  ask_app_keys_written();
  return status;
}

bool WfpEngineNft::tables_lost() {
  for (const NftTable* table : {&kernel_->persistent, &kernel_->session}) {
    if (table->empty()) continue;
    auto present = socket_->table_exists(table->name);
    if (!present || !*present) return true;
  }
  return false;
}
std::uint32_t WfpEngineNft::transaction_abort(WfpSessionHandle session) { return record_->transaction_abort(session); }

std::uint32_t WfpEngineNft::app_id_from_file_name(std::string_view path, std::vector<std::uint8_t>& app_id) {
  if (path.empty()) return wfp_code::file_not_found;
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(path), ec).lexically_normal();
  if (ec) return wfp_code::path_not_found;
  const int fd = ::open(full.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    return std::filesystem::is_directory(full.parent_path(), ec) ? wfp_code::file_not_found
                                                                 : wfp_code::path_not_found;
  }
  const std::uint32_t status = app_id_of_open_file(fd, full.string(), 0, ::geteuid(), app_id);
  ::close(fd);
  return status;
}

std::uint32_t linux_app_id_of_open_file(int fd, std::string_view absolute_path, pid_t owner, uid_t user,
                                        std::vector<std::uint8_t>& app_id) {
  std::optional<ExecutableKey> key = executable_key_of_open_file(fd, owner);
  if (!key) return wfp_code::file_not_found;
  app_id = make_linux_app_id(absolute_path, *key, user);
  return wfp_code::ok;
}

std::uint32_t WfpEngineNft::app_id_of_open_file(int fd, std::string_view path, pid_t owner, uid_t user,
                                                std::vector<std::uint8_t>& app_id) {
  std::optional<ExecutableKey> shown = executable_key_of_open_file(fd, owner);
  if (!shown) return wfp_code::file_not_found;
  const ExecutableKey key = *shown;
  const std::string name(path);
  // Where the engine sees the path (not in a folder the user alone may enter, nor in a /tmp of
  // its own), the descriptor must be of the file there.
  const std::optional<ExecutableKey> seen = executable_key_of(name);
  if (seen && *seen != key) {
    note("descriptor refused", fmt::format("[wfp] app id refused (0x{:08X}): user {} sent a descriptor of another "
                                           "file than the one at {}",
                                           wfp_code::access_denied, user, name));
    return wfp_code::access_denied;
  }
  std::unique_lock lock(state_);
  if (!remember_made(user, name, key)) {
    note("paths refused", fmt::format("[wfp] app id refused (0x{:08X}): user {} holds its limit of {} bytes of "
                                      "program paths its rules name",
                                      wfp_code::not_enough_quota, user,
                                      limited(user) ? setup_.bounds.user.app_id_path_bytes
                                                    : setup_.bounds.service.root_app_id_path_bytes));
    return wfp_code::not_enough_quota;
  }
  app_id = make_linux_app_id(path, key, user);
  // The user's rules for the path move to the file the client sees there now; where the engine
  // sees that file there too, so do those of every user it follows the path for.
  std::vector<Follow> moving;
  for (Follow f : follows_of(name))
    if (f->first.user == user || (seen && f->second.own_look)) moving.push_back(f);
  if (std::ranges::none_of(moving, [&](Follow f) { return f->second.key != key; })) return wfp_code::ok;
  for (Follow f : moving)
    if (f->first.user != user) (void)remember_made(f->first.user, name, key);
  move_follows(moving, key);
  (void)sync_marks(true);
  note_app_keys();
  if (remark_due_) ask_remark();
  lock.unlock();
  write_app_keys();
  return wfp_code::ok;
}

std::uint32_t WfpEngineNft::filter_add(WfpSessionHandle session, const WfpFilter& filter, std::uint64_t& id) {
  for (const WfpCondition& condition : filter.conditions) {
    const auto* app_condition = std::get_if<WfpAppIdEquals>(&condition);
    if (!app_condition) continue;
    auto app = parse_linux_app_id(app_condition->app_id);
    std::lock_guard lock(state_);
    const uid_t user = user_of(session);
    if (!app || app->user != user || !made_here(*app)) {
      note("app id refused", fmt::format("[wfp] filter refused (0x{:08X}): its app id{} was not made by this engine "
                                         "for user {} from a descriptor of the file",
                                         wfp_code::access_denied, app ? " for " + app->path : std::string(), user));
      return wfp_code::access_denied;
    }
    // Every mark can be busy only when the marks in use are as many as there are: only then is
    // each looked at.
    const bool maybe_full = marks_.size() + released_marks_.size() + taken_over_.size() + marked_.size() >=
                            std::min<std::uint32_t>(setup_.bounds.service.app_marks, 0xFFFF);
    if (maybe_full && !followed_.contains(FollowId{app->path, user}) && !file_marks_.contains(app->key) &&
        !free_mark(false)) {
      note("marks used up", fmt::format("[wfp] filter refused (0x{:08X}): {} (for {})", wfp_code::no_system_resources,
                                        refusal_text(MarkRefusal::NoneFree, user), app->path));
      return wfp_code::no_system_resources;
    }
  }
  const std::uint32_t status = record_->filter_add(session, filter, id);
  write_app_keys();  // outside a transaction, the filter is in force at once
  return status;
}
std::uint32_t WfpEngineNft::filter_delete_by_id(WfpSessionHandle session, std::uint64_t id) {
  const std::uint32_t status = record_->filter_delete_by_id(session, id);
  write_app_keys();
  return status;
}
std::uint32_t WfpEngineNft::filter_create_enum_handle(WfpSessionHandle session, const WfpFilterEnumTemplate& tmpl,
                                                      WfpEnumHandle& out) {
  return record_->filter_create_enum_handle(session, tmpl, out);
}
std::uint32_t WfpEngineNft::filter_enum(WfpSessionHandle session, WfpEnumHandle handle, std::uint32_t max_entries,
                                        std::vector<WfpFilterEntry>& page) {
  return record_->filter_enum(session, handle, max_entries, page);
}
std::uint32_t WfpEngineNft::filter_destroy_enum_handle(WfpSessionHandle session, WfpEnumHandle handle) {
  return record_->filter_destroy_enum_handle(session, handle);
}
std::uint32_t WfpEngineNft::net_event_subscribe(WfpSessionHandle session, WfpNetEventCallback callback,
                                                void* context, WfpSubscriptionHandle& out) {
  return record_->net_event_subscribe(session, callback, context, out);
}
std::uint32_t WfpEngineNft::net_event_unsubscribe(WfpSessionHandle session, WfpSubscriptionHandle subscription) {
  return record_->net_event_unsubscribe(session, subscription);
}

}  // namespace hm
