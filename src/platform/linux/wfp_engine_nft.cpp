#include "platform/linux/wfp_engine_nft.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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

}  // namespace

std::vector<std::uint8_t> make_linux_app_id(std::string_view absolute_path, ExecutableKey key) {
  std::u16string units = utf8_to_utf16(absolute_path);
  units.push_back(u'\0');
  std::vector<std::uint8_t> out;
  out.reserve(units.size() * 2 + 20);
  for (char16_t unit : units) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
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
  out.key.device = get_u64(app_id.data() + path_bytes + 4);
  out.key.inode = get_u64(app_id.data() + path_bytes + 12);
  return out;
}

std::filesystem::path WfpEngineNft::default_record_file() {
  return WfpEngineSim::default_state_file().parent_path() / "nft-record";
}

WfpEngineNft::WfpEngineNft(Setup setup) : setup_(std::move(setup)) {}

WfpEngineNft::~WfpEngineNft() {
  drops_.reset();  // no drop arrives while the rest goes
  if (record_) record_->set_commit_gate(nullptr);
}

void WfpEngineNft::note(std::string_view line) {
  if (setup_.diag) setup_.diag(line);
}

std::expected<std::unique_ptr<WfpEngineNft>, std::string> WfpEngineNft::open(Setup setup) {
  auto engine = std::unique_ptr<WfpEngineNft>(new WfpEngineNft(std::move(setup)));
  WfpEngineNft& e = *engine;
  auto socket = NftSocket::open();
  if (!socket) return std::unexpected(socket.error());
  e.socket_ = std::move(*socket);

  e.record_ = std::make_unique<WfpEngineSim>(e.setup_.record_file);
  const bool damaged = e.record_->store_damaged();
  if (damaged) {
    // A damaged record must not keep every apply from working: it is kept for a look and the
    // engine starts from an empty one. The kernel's tables stay until the first commit.
    std::filesystem::path aside = e.setup_.record_file;
    aside += format_utc(UtcTime::now(), ".bad-%Y%m%d-%H%M%S");
    std::error_code ec;
    std::filesystem::rename(e.setup_.record_file, aside, ec);
    if (ec) return std::unexpected("the filter record is damaged and cannot be set aside: " + ec.message());
    e.note(fmt::format("[wfp] filter record damaged, kept as {}; starting from no filters", aside.string()));
    e.record_ = std::make_unique<WfpEngineSim>(e.setup_.record_file);
  }

  e.take_over_marks();

  auto drops = NflogReader::open(e.setup_.log_group, [&e](const NflogPacket& p) { e.on_packet(p); });
  if (drops) e.drops_ = std::move(*drops);
  else e.note("[wfp] no drop events: " + drops.error());

  // The record's filters into the kernel: a reboot or a flushed ruleset took them away, or an
  // earlier run left them and they are taken over. After a damaged record the kernel keeps what
  // it holds until the first commit replaces it.
  if (!damaged) {
    auto mirror = [&e](std::span<const WfpEngineSim::CommittedFilter> f) { return e.mirror(f); };
    if (std::uint32_t status = e.record_->pass_committed(mirror))
      return std::unexpected(fmt::format("the kernel refused the recorded filters (0x{:08X})", status));
  }
  e.record_->set_commit_gate([&e](std::span<const WfpEngineSim::CommittedFilter> f) { return e.mirror(f); });
  return engine;
}

// A persistent table an earlier run left matches the marks that run gave: they keep meaning the
// same executables here, and new ones are numbered past them. Marks of another kind are not ours
// to keep. Those no filter uses go after the first commit.
void WfpEngineNft::take_over_marks() {
  if (!setup_.marker) return;
  auto held = setup_.marker->marks();
  if (!held) {
    note("[wfp] the marks of an earlier run cannot be read: " + held.error());
    return;
  }
  for (const auto& [key, mark] : *held) {
    const std::uint32_t number = mark & 0xFFFF;
    if ((mark & 0xFFFF0000u) != APP_MARK_BASE || number == 0) {
      (void)setup_.marker->clear_mark(key);
      continue;
    }
    marks_[key] = mark;
    marked_.insert(key);
    next_mark_ = std::max(next_mark_, number + 1);
  }
}

std::uint32_t WfpEngineNft::mark_of(std::span<const std::uint8_t> app_id) {
  auto parsed = parse_linux_app_id(app_id);
  if (!parsed) return 0;
  auto [it, inserted] = marks_.try_emplace(parsed->key, 0);
  if (inserted) {
    if (next_mark_ > 0xFFFF) {
      marks_.erase(it);
      return 0;
    }
    it->second = APP_MARK_BASE | next_mark_++;
  }
  // A mark taken over from an earlier run learns its path from the first filter naming it.
  app_paths_.try_emplace(parsed->key, parsed->path_part);
  return it->second;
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

std::uint32_t WfpEngineNft::mirror(std::span<const WfpEngineSim::CommittedFilter> filters) {
  std::set<ExecutableKey> used;
  auto mark = [&](std::span<const std::uint8_t> app_id) {
    std::uint32_t m = mark_of(app_id);
    if (auto parsed = parse_linux_app_id(app_id); parsed && m != 0) used.insert(parsed->key);
    return m;
  };
  auto wanted = std::make_shared<const NftRuleset>(build_nft_ruleset(filters, mark));

  // Sockets are tagged before a rule looks for their mark.
  if (setup_.marker) {
    for (const ExecutableKey& key : used) {
      if (marked_.contains(key)) continue;
      if (auto set = setup_.marker->set_mark(key, marks_.at(key)); !set) {
        note("[wfp] application mark not set: " + set.error());
        return wfp_code::write_fault;
      }
      marked_.insert(key);
    }
  }

  const bool keep_marks = setup_.marker && std::ranges::any_of(wanted->persistent.chains, [](const NftChain& chain) {
    return std::ranges::any_of(chain.groups, [](const NftGroup& g) { return g.mark != 0; });
  });
  const bool marks_were_kept = setup_.marker && setup_.marker->kept_after_exit();
  if (keep_marks)
    if (std::uint32_t status = keep_marks_after_exit()) return status;
  // A refused commit leaves the pins as they were.
  auto fail = [&] {
    if (keep_marks && !marks_were_kept) (void)setup_.marker->keep_after_exit(false);
    return wfp_code::write_fault;
  };

  NftBatch batch;
  std::size_t batch_bytes = 0;
  for (bool persistent : {true, false}) {
    const NftTable& want = persistent ? wanted->persistent : wanted->session;
    const NftTable* had = kernel_ ? (persistent ? &kernel_->persistent : &kernel_->session) : nullptr;
    auto present = socket_->table_exists(want.name);
    if (!present) {
      note("[wfp] kernel query failed: " + present.error());
      return fail();
    }
    if (had && !had->empty() && !*present)
      note(fmt::format("[wfp] table {} was gone from the kernel; installed again", want.name));
    // A session table this engine does not know of belongs to another live process (it would
    // be gone with its owner otherwise): it is never ours to clear.
    if (!persistent && !had && *present && want.empty()) continue;
    std::vector<std::string> chains, sets;
    bool known = had && (had->empty() ? !*present : *present);
    if (*present && !known) {
      auto c = socket_->chain_names(want.name);
      auto s = socket_->set_names(want.name);
      if (!c || !s) {
        note("[wfp] kernel query failed: " + (c ? s.error() : c.error()));
        return fail();
      }
      chains = std::move(*c);
      sets = std::move(*s);
    }
    batch.sync_table(known ? had : nullptr, *present, want, chains, sets, setup_.log_group);
  }
  if (!batch.empty()) {
    if (auto sent = socket_->send(batch); !sent) {
      // A lost answer leaves unsure what the kernel did: the next commit writes everything.
      kernel_.reset();
      note("[wfp] kernel commit failed: " + sent.error());
      return fail();
    }
    ++batches_;
    last_messages_ = batch.messages();
    batch_bytes = batch.bytes();
  } else {
    last_messages_ = 0;
  }
  kernel_ = wanted;

  auto lookup = std::make_shared<DropLookup>();
  lookup->ruleset = wanted;
  for (const NftTable* table : {&wanted->persistent, &wanted->session})
    for (const NftChain& chain : table->chains)
      for (const NftGroup& g : chain.groups) lookup->groups.emplace(g.key, &g);
  for (const auto& [key, m] : marks_)
    if (used.contains(key)) lookup->apps.emplace(m, app_paths_.at(key));
  {
    std::lock_guard lock(drop_mutex_);
    drop_lookup_ = std::move(lookup);
  }
  // Filling the kernel's sets took some hundred megabytes for a moment (the batch, the element
  // lists), which the heap keeps unless told to give it back. Smaller commits are left alone: their
  // scratch memory is used again by the next one, and handing it back costs every commit as
  // much again in page faults.
  if (batch_bytes >= LARGE_BATCH_BYTES) malloc_trim(0);
  // Marks no rule looks for any more are taken off after the rules that used them.
  if (setup_.marker) {
    if (!keep_marks)
      if (auto released = setup_.marker->keep_after_exit(false); !released)
        note("[wfp] the pins of the application marks were not removed: " + released.error().text);
    for (auto it = marked_.begin(); it != marked_.end();) {
      if (used.contains(*it)) {
        ++it;
        continue;
      }
      (void)setup_.marker->clear_mark(*it);
      it = marked_.erase(it);
    }
  }
  return wfp_code::ok;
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
  if (!lookup) return;
  auto group = lookup->groups.find(parse_hex(std::string_view(packet.prefix).substr(3)));
  if (group == lookup->groups.end()) return;
  const std::size_t size = packet.v6 ? 16 : 4;
  std::uint64_t filter_id = group->second->owner_of(std::span(packet.remote.data(), size));
  if (filter_id == 0) return;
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
  if (auto app = lookup->apps.find(packet.mark); app != lookup->apps.end()) h.app_id = app->second;
  event.classify_drop = WfpClassifyDrop{filter_id, packet.v6 ? LAYER_ID_CONNECT_V6 : LAYER_ID_CONNECT_V4};
  record_->inject_net_event(event);
}

std::uint64_t WfpEngineNft::batches_sent() { return batches_; }

std::size_t WfpEngineNft::last_batch_messages() { return last_messages_; }

// ---- The engine calls: the record keeps the contract, the gate keeps the kernel equal ----

std::uint32_t WfpEngineNft::engine_open(std::uint32_t authn, const WfpSession& session, WfpSessionHandle& out) {
  return record_->engine_open(authn, session, out);
}
std::uint32_t WfpEngineNft::engine_close(WfpSessionHandle session) { return record_->engine_close(session); }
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
  // A commit that changed no filter asks nothing of the kernel; tables flushed since the last
  // one are written again all the same.
  if (status == wfp_code::ok)
    (void)record_->pass_committed([this](std::span<const WfpEngineSim::CommittedFilter> f) { return mirror(f); },
                                  [this] { return !kernel_ || tables_lost(); });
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
  const std::uint32_t status = linux_app_id_of_open_file(fd, full.string(), app_id);
  ::close(fd);
  return status;
}

std::uint32_t linux_app_id_of_open_file(int fd, std::string_view absolute_path, std::vector<std::uint8_t>& app_id) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return wfp_code::file_not_found;
  app_id = make_linux_app_id(absolute_path, ExecutableKey{static_cast<std::uint64_t>(info.st_dev),
                                                          static_cast<std::uint64_t>(info.st_ino)});
  return wfp_code::ok;
}

std::uint32_t WfpEngineNft::filter_add(WfpSessionHandle session, const WfpFilter& filter, std::uint64_t& id) {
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
