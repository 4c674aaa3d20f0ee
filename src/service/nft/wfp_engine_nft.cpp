#include "service/nft/wfp_engine_nft.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <set>
#include <system_error>

#include "core/utc_time.hpp"
#include "core/utf16.hpp"

namespace hm {

namespace {

constexpr std::uint8_t APP_ID_TAG[4] = {'H', 'M', 'K', '1'};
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
// Lines the engine writes to the diag log in a minute at most; the rest are counted.
constexpr std::size_t NOTES_PER_MINUTE = 30;
// Refused adds are logged at most once in this while.
constexpr std::chrono::seconds REFUSAL_LOG_INTERVAL{10};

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

std::vector<std::uint8_t> make_linux_app_id(std::string_view absolute_path, ExecutableKey key) {
  std::vector<std::uint8_t> out = utf16le_with_nul(absolute_path);
  out.insert(out.end(), std::begin(APP_ID_TAG), std::end(APP_ID_TAG));
  put_u64(out, key.device);
  put_u64(out, key.inode);
  return out;
}

std::optional<LinuxAppId> parse_linux_app_id(std::span<const std::uint8_t> app_id) {
  if (app_id.size() < 2 + 20 || app_id.size() % 2 != 0) return std::nullopt;
  const std::size_t path_bytes = app_id.size() - 20;
  if (app_id[path_bytes - 2] != 0 || app_id[path_bytes - 1] != 0) return std::nullopt;
  if (std::memcmp(app_id.data() + path_bytes, APP_ID_TAG, 4) != 0) return std::nullopt;
  LinuxAppId out;
  out.path_part.assign(app_id.begin(), app_id.begin() + static_cast<std::ptrdiff_t>(path_bytes));
  std::u16string units;
  for (std::size_t i = 0; i + 2 < path_bytes; i += 2) units.push_back(static_cast<char16_t>(app_id[i] | app_id[i + 1] << 8));
  out.path = utf16_to_utf8(units);
  out.key.device = get_u64(app_id.data() + path_bytes + 4);
  out.key.inode = get_u64(app_id.data() + path_bytes + 12);
  return out;
}

std::filesystem::path WfpEngineNft::default_record_file() {
  return WfpEngineSim::default_state_file().parent_path() / "nft-record";
}

WfpEngineNft::WfpEngineNft(Setup setup) : setup_(std::move(setup)) {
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
}

void WfpEngineNft::note(std::string_view line) {
  if (!setup_.diag) return;
  std::size_t left_out = 0;
  {
    std::lock_guard lock(note_mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - note_minute_ >= std::chrono::minutes(1)) {
      note_minute_ = now;
      notes_in_minute_ = 0;
      left_out = std::exchange(notes_left_out_, 0);
    }
    if (++notes_in_minute_ > NOTES_PER_MINUTE) {
      ++notes_left_out_;
      return;
    }
  }
  if (left_out == 0) setup_.diag(line);
  else setup_.diag(fmt::format("{} ({} more engine lines left out in the minute before)", line, left_out));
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
  note(fmt::format("[wfp] filter record {}, kept as {}; starting from no filters, the kernel keeps its tables "
                   "until the first commit",
                   why, aside.string()));
  record_ = std::make_unique<WfpEngineSim>(setup_.record_file, setup_.bounds.service.record_bytes);
  model_.forget();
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
      e.note("[wfp] the persistent table stays open to other programs (what they change in it is put back): the "
             "kernel refused a table only this engine may change and that outlives it: " + sent.error().text);
  }

  e.record_ = std::make_unique<WfpEngineSim>(e.setup_.record_file, e.setup_.bounds.service.record_bytes);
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
  auto follower = PathFollower::open([&e](const std::vector<std::string>& paths) {
    std::lock_guard lock(e.state_);
    e.refresh_keys(paths);
  });
  if (follower) {
    e.follower_ = std::move(*follower);
    std::lock_guard lock(e.state_);
    std::set<std::string> paths;
    for (const auto& [path, f] : e.followed_) paths.insert(path);
    e.follower_->follow(paths);
  } else {
    e.note("[wfp] replaced programs are marked again only at the next commit: " + follower.error());
  }
  auto monitor = NftMonitor::open({std::string(NFT_PERSISTENT_TABLE), std::string(NFT_SESSION_TABLE)},
                                  e.socket_->port_id(), [&e](const NftForeignChange& c) { e.on_foreign_change(c); });
  if (monitor) e.monitor_ = std::move(*monitor);
  else e.note("[wfp] changes other programs make to the tables are found only by the checks every " +
              fmt::format("{} s: {}", CHECK_PERIOD.count(), monitor.error()));
  e.checker_ = std::thread([&e] { e.run_checker(); });
  auto drops = NflogReader::open(e.setup_.log_group, {[&e](const NflogPacket& p) { e.on_packet(p); },
                                                      [&e](std::uint64_t lost) { e.on_drops_lost(lost); }});
  if (drops) e.drops_ = std::move(*drops);
  else e.note("[wfp] no drop events: " + drops.error());
  e.record_->set_commit_gate([&e](std::span<const WfpEngineSim::CommittedFilter> f) { return e.mirror(f); });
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
    note("[wfp] the marks of an earlier run cannot be read: " + held.error());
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

std::uint32_t WfpEngineNft::mark_of(const LinuxAppId& app) {
  auto [it, inserted] = followed_.try_emplace(app.path);
  Followed& f = it->second;
  if (!inserted) return f.mark;
  f.utf16_path = app.path_part;
  // The file a descriptor showed last for the path: the id's own, or a later one.
  auto made = made_.find(app.path);
  f.key = made != made_.end() && !made->second.empty() ? made->second.back() : app.key;
  f.self_followed = executable_key_of(app.path) == f.key;
  // The mark an earlier run gave that file; else that of another path naming the same file (a
  // hard link), as the marker keeps one mark per file; else a free one.
  if (auto earlier = taken_over_.find(*f.key); earlier != taken_over_.end()) {
    f.mark = earlier->second;
    taken_over_.erase(earlier);
    return f.mark;
  }
  for (const auto& [path, other] : followed_)
    if (&other != &f && other.key == f.key && other.mark != 0) return f.mark = other.mark;
  auto mark = free_mark(true);
  if (!mark) {
    followed_.erase(it);
    return 0;
  }
  return f.mark = *mark;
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
    for (const auto& [path, f] : followed_) take(f.mark);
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

bool WfpEngineNft::made_here(const LinuxAppId& app) const {
  if (committed_apps_.contains({app.path, app.key})) return true;
  auto made = made_.find(app.path);
  return made != made_.end() && std::ranges::find(made->second, app.key) != made->second.end();
}

void WfpEngineNft::remember_made(const std::string& path, ExecutableKey key) {
  auto [it, inserted] = made_.try_emplace(path);
  std::vector<ExecutableKey>& keys = it->second;
  std::erase(keys, key);
  keys.push_back(key);
  if (keys.size() > setup_.bounds.service.made_keys_per_path) keys.erase(keys.begin());
  if (!inserted) return;
  made_order_.push_back(path);
  // Past the bound the oldest path no filter names is forgotten (those that are go to the end).
  for (std::size_t looked = 0; made_.size() > setup_.bounds.service.made_paths && looked < made_order_.size(); ++looked) {
    std::string oldest = std::move(made_order_.front());
    made_order_.pop_front();
    if (followed_.contains(oldest)) made_order_.push_back(std::move(oldest));
    else made_.erase(oldest);
  }
}

void WfpEngineNft::note_refusal(std::string_view line) {
  const auto now = std::chrono::steady_clock::now();
  if (refusal_logged_at_ != std::chrono::steady_clock::time_point{} && now - refusal_logged_at_ < REFUSAL_LOG_INTERVAL) {
    ++refusals_unlogged_;
    return;
  }
  refusal_logged_at_ = now;
  if (refusals_unlogged_ == 0) note(line);
  else note(fmt::format("{} ({} more refused adds were not logged)", line, refusals_unlogged_));
  refusals_unlogged_ = 0;
}

std::filesystem::path WfpEngineNft::app_keys_file() const {
  std::filesystem::path file = setup_.record_file;
  file += ".app-keys";
  return file;
}

// One line per followed path: device, inode, path. A path with a line break is not kept (its
// filters find their file at the next descriptor for it).
void WfpEngineNft::save_app_keys() {
  std::string text;
  for (const auto& [path, f] : followed_)
    if (f.key && path.find('\n') == std::string::npos)
      text += fmt::format("{} {} {}\n", f.key->device, f.key->inode, path);
  if (text == app_keys_saved_) return;
  app_keys_saved_ = text;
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
  if (ec) note("[wfp] the files of the application marks were not saved for the next run: " + ec.message());
}

void WfpEngineNft::read_app_keys() {
  std::ifstream in(app_keys_file());
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    ExecutableKey key;
    std::string path;
    if (!(fields >> key.device >> key.inode) || fields.get() != ' ' || !std::getline(fields, path) || path.empty())
      continue;
    remember_made(path, key);
  }
}

void WfpEngineNft::refresh_keys(const std::vector<std::string>& paths) {
  bool moved = false;
  for (const std::string& path : paths) {
    auto it = followed_.find(path);
    if (it == followed_.end() || !it->second.self_followed) continue;
    std::optional<ExecutableKey> now = executable_key_of(path);
    if (now == it->second.key) continue;
    it->second.key = now;
    if (now) remember_made(path, *now);
    moved = true;
  }
  if (moved) {
    (void)sync_marks(true);
    save_app_keys();
  }
}

std::uint32_t WfpEngineNft::sync_marks(bool clear) {
  if (!setup_.marker) return wfp_code::ok;
  std::map<ExecutableKey, std::uint32_t> wanted(taken_over_);
  for (const auto& [path, f] : followed_)
    if (f.key) wanted.try_emplace(*f.key, f.mark);
  for (const auto& [key, mark] : wanted) {
    auto held = marked_.find(key);
    if (held != marked_.end() && held->second == mark) continue;
    if (auto set = setup_.marker->set_mark(key, mark); !set) {
      note("[wfp] application mark not set: " + set.error());
      return wfp_code::write_fault;
    }
    marked_[key] = mark;
  }
  if (!clear) return wfp_code::ok;
  for (auto it = marked_.begin(); it != marked_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    (void)setup_.marker->clear_mark(it->first);
    it = marked_.erase(it);
  }
  return wfp_code::ok;
}

// Persistent application filters match only while the programs and marks are there: they are
// pinned so they outlive the process exactly while the persistent table has such a rule.
std::uint32_t WfpEngineNft::keep_marks_after_exit() {
  auto kept = setup_.marker->keep_after_exit(true);
  if (kept) return wfp_code::ok;
  if (kept.error().no_file_system) {
    if (!told_marks_end_with_run_)
      note("[wfp] persistent application filters match nothing after this run ends: " + kept.error().text);
    told_marks_end_with_run_ = true;
    return wfp_code::ok;
  }
  note("[wfp] application marks cannot be kept after the run: " + kept.error().text);
  return wfp_code::write_fault;
}

std::expected<bool, std::string> WfpEngineNft::send_batch(NftBatch& batch, const std::vector<std::string>& stamped,
                                                          std::uint64_t stamp) {
  auto sent = socket_->send(batch);
  messages_ += batch.messages();
  if (sent) return true;
  if (!sent.error().answers_lost) {
    note("[wfp] kernel commit failed: " + sent.error().text);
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
  if (applied) note(fmt::format("[wfp] the kernel's answers were lost; its tables say the batch was {}",
                                *applied ? "applied" : "not applied"));
  return applied;
}

bool WfpEngineNft::fill_new_table(const NftTable& want, std::uint32_t& applied) {
  auto send = [&](NftBatch& part) {
    auto sent = socket_->send(part);
    messages_ += part.messages();
    if (!sent) note("[wfp] kernel commit failed: " + sent.error().text);
    else ++applied;
    return sent.has_value();
  };
  NftBatch first;
  first.create_table_and_sets(want);
  if (!send(first)) return false;
  for (const NftChain& chain : want.chains) {
    for (const NftGroup& g : chain.groups) {
      const std::size_t intervals = g.v6 ? g.v6_ranges.size() : g.v4.size();
      for (std::size_t at = 0; at < intervals; at += FILL_PART_INTERVALS) {
        NftBatch part;
        part.add_set_elements(want.name, g, at, std::min(FILL_PART_INTERVALS, intervals - at));
        if (!send(part)) return false;
      }
    }
  }
  return true;
}

std::uint32_t WfpEngineNft::mirror(std::span<const WfpEngineSim::CommittedFilter> filters) {
  std::lock_guard lock(state_);
  std::set<std::string> used;
  std::set<std::pair<std::string, ExecutableKey>> apps;
  std::set<std::string> added;  // paths this commit starts to follow
  std::set<std::string> unmarked;
  busy_marks_.emplace();
  auto mark = [&](std::span<const std::uint8_t> app_id) -> std::uint32_t {
    auto app = parse_linux_app_id(app_id);
    if (!app) return 0;
    if (!followed_.contains(app->path)) added.insert(app->path);
    const std::uint32_t m = mark_of(*app);
    if (m == 0) {
      unmarked.insert(app->path);
      return 0;
    }
    used.insert(app->path);
    apps.emplace(app->path, app->key);
    return m;
  };
  NftRuleset built = model_.build(filters, mark);
  built.persistent.owned = built.persistent.outlives_owner = guarded_;
  auto wanted = std::make_shared<const NftRuleset>(std::move(built));
  busy_marks_.reset();
  // A rule without its mark would match nothing, and say nothing: the commit is refused instead.
  if (!unmarked.empty()) {
    for (const std::string& path : added) followed_.erase(path);
    std::string programs;
    for (auto it = unmarked.begin(); it != unmarked.end() && std::distance(unmarked.begin(), it) < 3; ++it)
      programs += (programs.empty() ? "" : ", ") + *it;
    if (unmarked.size() > 3) programs += fmt::format(" and {} more", unmarked.size() - 3);
    note(fmt::format("[wfp] commit refused (0x{:08X}): all {} application marks are in use, none left for {}",
                     wfp_code::no_system_resources, std::min<std::uint32_t>(setup_.bounds.service.app_marks, 0xFFFF), programs));
    return wfp_code::no_system_resources;
  }

  // Sockets are tagged before a rule looks for their mark.
  if (std::uint32_t status = sync_marks(false)) return status;
  const bool keep_marks = setup_.marker && std::ranges::any_of(wanted->persistent.chains, [](const NftChain& chain) {
    return std::ranges::any_of(chain.groups, [](const NftGroup& g) { return g.mark != 0; });
  });
  const bool marks_were_kept = setup_.marker && setup_.marker->kept_after_exit();
  if (keep_marks)
    if (std::uint32_t status = keep_marks_after_exit()) return status;
  // A refused commit leaves the pins as they were.
  auto fail = [&](std::uint32_t status) {
    if (keep_marks && !marks_were_kept) (void)setup_.marker->keep_after_exit(false);
    return status;
  };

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
  // Paths no filter names any more are no longer followed; their marks go below.
  std::erase_if(followed_, [&](const auto& entry) { return !used.contains(entry.first); });
  committed_apps_ = std::move(apps);
  save_app_keys();
  for (const auto& [path, f] : followed_) lookup->apps.try_emplace(f.mark, f.utf16_path);
  {
    std::lock_guard drops(drop_mutex_);
    drop_lookup_ = std::move(lookup);
  }
  if (follower_) follower_->follow(used);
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
        note("[wfp] the pins of the application marks were not removed: " + released.error().text);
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
  auto quiet = [&] {
    if (monitor_ && !quiet_.exchange(true)) monitor_->pause();
  };
  std::uint32_t applied = 0;
  std::vector<const NftTable*> filled;  // new tables filled before the batch that adds their rules
  auto finish = [&](std::uint32_t status) {
    if (status != wfp_code::ok) {
      for (const NftTable* table : filled) {  // what was filled of them goes again
        NftBatch undo;
        undo.sync_table(nullptr, true, NftTable{table->name, table->owned, table->outlives_owner, {}}, {}, {},
                        setup_.log_group);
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
      note("[wfp] kernel query failed: " + held.error());
      return finish(wfp_code::write_fault);
    }
    // A table an earlier run left open to every program cannot be made ours alone in place: it
    // is deleted and written again in this one batch, which lets no blocked connection through.
    const bool replaced_open = *held && want.outlives_owner && !want.empty() && !(*held)->outlives_owner;
    if (replaced_open) {
      note(fmt::format("[wfp] table {} was open to every program; written again as this engine's alone", want.name));
      batch.sync_table(nullptr, true, NftTable{want.name, false, false, {}}, {}, {}, setup_.log_group);  // deletes it
    }
    const bool present = held->has_value() && !replaced_open;
    if (!replaced_open && !repair && had && !had->empty() && !present)
      note(fmt::format("[wfp] table {} was gone from the kernel; installed again", want.name));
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
        note("[wfp] kernel query failed: " + (c ? s.error() : c.error()));
        return finish(wfp_code::write_fault);
      }
      chains = std::move(*c);
      sets = std::move(*s);
    }
    // A large new table is filled in parts before the batch that adds its rules, which alone is
    // enforced at once: no batch holds all its elements.
    if (!present && !replaced_open && !want.empty() && !damage && element_total(want) >= FILL_IN_PARTS_ELEMENTS) {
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
      batch.sync_table(known ? had : nullptr, present, want, chains, sets, setup_.log_group);
    }
    if (batch.messages() != messages_before && !want.empty()) {
      batch.stamp_table(want.name, stamp);
      stamped.push_back(want.name);
    }
  }
  if (batch.empty()) {
    last_messages_ = 0;
    return finish(wfp_code::ok);
  }
  if (batch.bytes() >= QUIET_BATCH_BYTES) quiet();
  auto took = send_batch(batch, stamped, stamp);
  if (!took) {
    // Not known what the kernel holds: the next commit writes everything.
    kernel_.reset();
    note("[wfp] kernel commit failed: " + took.error());
    filled.clear();
    return finish(wfp_code::write_fault);
  }
  if (!*took) return finish(wfp_code::write_fault);
  for (const std::string& table : stamped) stamps_[table] = stamp;
  ++applied;
  ++batches_;
  last_messages_ = batch.messages();
  batch_bytes = batch.bytes();
  return finish(wfp_code::ok);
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
  std::optional<Clock::time_point> changing_since, last_change, look_at;
  bool whole_sets = false;
  std::unique_lock lock(checker_mutex_);
  while (!checker_ends_) {
    const bool woken = checker_wake_.wait_until(lock, look_at.value_or(Clock::now() + CHECK_PERIOD), [&] {
      return checker_ends_ || check_due_ || pending_change_.has_value();
    });
    if (checker_ends_) return;
    std::optional<NftForeignChange> change = std::exchange(pending_change_, std::nullopt);
    check_due_ = false;
    lock.unlock();
    bool look = woken || std::exchange(look_at, std::nullopt).has_value();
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
      note(fmt::format("[wfp] tables changed by another program{}; {}", pass.found, outcome));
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
  if (auto app = lookup.apps.find(packet.mark); app != lookup.apps.end()) h.app_id = app->second;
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
  }
  return record_->engine_close(session);
}
std::uint32_t WfpEngineNft::set_collect_net_events(WfpSessionHandle session, std::uint32_t value) {
  return record_->set_collect_net_events(session, value);
}
std::uint32_t WfpEngineNft::provider_add(WfpSessionHandle session, const WfpProvider& provider) {
  return record_->provider_add(session, provider);
}
std::uint32_t WfpEngineNft::provider_delete_by_key(WfpSessionHandle session, const Guid& key) {
  return record_->provider_delete_by_key(session, key);
}
std::uint32_t WfpEngineNft::sublayer_add(WfpSessionHandle session, const WfpSublayer& sublayer) {
  return record_->sublayer_add(session, sublayer);
}
std::uint32_t WfpEngineNft::sublayer_delete_by_key(WfpSessionHandle session, const Guid& key) {
  return record_->sublayer_delete_by_key(session, key);
}
std::uint32_t WfpEngineNft::transaction_begin(WfpSessionHandle session) { return record_->transaction_begin(session); }
std::uint32_t WfpEngineNft::transaction_commit(WfpSessionHandle session) {
  const std::uint32_t status = record_->transaction_commit(session);
  if (status != wfp_code::ok) return status;
  // A commit that changed no filter asks nothing of the kernel; tables lost since the last one
  // are written again all the same. And every followed program file is looked at again.
  (void)record_->pass_committed([this](std::span<const WfpEngineSim::CommittedFilter> f) { return mirror(f); },
                                [this] {
                                  std::lock_guard lock(state_);
                                  return !kernel_ || tables_lost();
                                });
  std::lock_guard lock(state_);
  unlisted_removed_by_session_[session.value] = std::exchange(unlisted_removed_, 0);
  std::vector<std::string> paths;
  for (const auto& [path, f] : followed_) paths.push_back(path);
  refresh_keys(paths);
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
  const std::uint32_t status = app_id_of_open_file(fd, full.string(), 0, app_id);
  ::close(fd);
  return status;
}

std::uint32_t linux_app_id_of_open_file(int fd, std::string_view absolute_path, pid_t owner,
                                        std::vector<std::uint8_t>& app_id) {
  std::optional<ExecutableKey> key = executable_key_of_open_file(fd, owner);
  if (!key) return wfp_code::file_not_found;
  app_id = make_linux_app_id(absolute_path, *key);
  return wfp_code::ok;
}

std::uint32_t WfpEngineNft::app_id_of_open_file(int fd, std::string_view path, pid_t owner,
                                                std::vector<std::uint8_t>& app_id) {
  std::optional<ExecutableKey> shown = executable_key_of_open_file(fd, owner);
  if (!shown) return wfp_code::file_not_found;
  const ExecutableKey key = *shown;
  app_id = make_linux_app_id(path, key);
  const std::string name(path);
  std::lock_guard lock(state_);
  remember_made(name, key);
  // The path's mark moves to the file the client sees there now.
  auto followed = followed_.find(name);
  if (followed == followed_.end() || followed->second.key == key) return wfp_code::ok;
  followed->second.key = key;
  followed->second.self_followed = executable_key_of(name) == key;
  (void)sync_marks(true);
  save_app_keys();
  return wfp_code::ok;
}

std::uint32_t WfpEngineNft::filter_add(WfpSessionHandle session, const WfpFilter& filter, std::uint64_t& id) {
  for (const WfpCondition& condition : filter.conditions) {
    const auto* app_condition = std::get_if<WfpAppIdEquals>(&condition);
    if (!app_condition) continue;
    auto app = parse_linux_app_id(app_condition->app_id);
    std::lock_guard lock(state_);
    if (!app || !made_here(*app)) {
      note_refusal(fmt::format("[wfp] filter refused (0x{:08X}): its app id{} was not made by this engine from a "
                               "descriptor of the file",
                               wfp_code::access_denied, app ? " for " + app->path : std::string()));
      return wfp_code::access_denied;
    }
    if (!followed_.contains(app->path) && !free_mark(false)) {
      note_refusal(fmt::format("[wfp] filter refused (0x{:08X}): all {} application marks are in use (for {})",
                               wfp_code::no_system_resources, std::min<std::uint32_t>(setup_.bounds.service.app_marks, 0xFFFF),
                               app->path));
      return wfp_code::no_system_resources;
    }
  }
  return record_->filter_add(session, filter, id);
}
std::uint32_t WfpEngineNft::filter_delete_by_id(WfpSessionHandle session, std::uint64_t id) {
  return record_->filter_delete_by_id(session, id);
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
