// The application marker on Linux: BPF cgroup programs that give each socket of a marked
// executable its mark (see bpf/app_marker.bpf.c), loaded through a libbpf skeleton.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <vector>

#include <fmt/format.h>

#include "app_marker.skel.h"
#include "service/nft/app_marker.hpp"
#include "service/nft/bpf/app_marker_abi.h"
#include "platform/linux/errno_text.hpp"

namespace hm {
namespace {

// Names of the pins in a pin folder: the map, then one link per program in programs() order.
constexpr const char* MAP_PIN_NAME = "marks";
// The index of each name here is shared by links_, link_pinned_ and programs(), and PROGRAM_COUNT
// is taken from this array's size, so a new program needs a name here and an entry at the same
// place in programs().
constexpr std::array<const char*, 5> LINK_PIN_NAMES = {"sock_create", "connect4", "connect6", "sendmsg4", "sendmsg6"};

// libbpf reports why a load failed (the verifier's log among it) through its print callback;
// while an attach runs, its warnings are kept for the error text.
thread_local std::string* libbpf_messages = nullptr;

// Returns 0 and keeps nothing when no LibbpfMessages is alive on this thread, and always drops
// debug lines. A message is formatted into 512 bytes, so a longer one is kept cut short, while the
// returned length is the full one vsnprintf reports.
int keep_libbpf_message(libbpf_print_level level, const char* format, va_list args) {
  if (libbpf_messages == nullptr || level == LIBBPF_DEBUG) return 0;
  char line[512];
  int length = std::vsnprintf(line, sizeof line, format, args);
  if (length > 0) libbpf_messages->append(line);
  return length;
}

class LibbpfMessages {
 public:
  // libbpf_set_print installs the callback for the whole process, but the pointer is per thread,
  // so only this thread's messages are collected while the object lives.
  LibbpfMessages() {
    libbpf_set_print(keep_libbpf_message);
    libbpf_messages = &text_;
  }
  // The callback stays installed after this; with the pointer null it keeps nothing.
  ~LibbpfMessages() { libbpf_messages = nullptr; }
  LibbpfMessages(const LibbpfMessages&) = delete;
  LibbpfMessages& operator=(const LibbpfMessages&) = delete;
  // The last lines libbpf wrote, as a suffix for an error text.
  std::string tail() const {
    // Keeps the last 600 bytes at most: a 1000-byte log becomes "..." plus its final 600 bytes. An
    // empty log gives an empty suffix, so callers can append tail() unconditionally.
    constexpr std::size_t KEEP = 600;
    if (text_.empty()) return {};
    std::string kept = text_.size() > KEEP ? "..." + text_.substr(text_.size() - KEEP) : text_;
    while (!kept.empty() && kept.back() == '\n') kept.pop_back();
    return " (libbpf: " + kept + ")";
  }

 private:
  std::string text_;
};

// Owns one descriptor and closes it when it goes out of scope; a negative value means none, so a
// failed open can be wrapped and errno still read afterwards.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The kernel keeps dev_t as major << 20 | minor; stat() gives the C library's encoding.
std::uint64_t kernel_device(std::uint64_t st_dev) {
  // Example: device 8:1 becomes 8 << 20 | 1 = 0x800001. stat_device below splits it back into the
  // bits above 20 (major) and the low 20 (minor).
  return (std::uint64_t{::major(st_dev)} << 20) | ::minor(st_dev);
}
std::uint64_t stat_device(std::uint64_t kernel_dev) {
  return ::makedev(static_cast<unsigned>(kernel_dev >> 20), static_cast<unsigned>(kernel_dev & 0xFFFFF));
}

// The capabilities the programs need that the process lacks in its effective set.
std::vector<std::string> missing_capabilities() {
  // With capability version 3 each set spans two 32-bit words; has() reads word cap / 32, bit cap
  // % 32. If capget fails, nothing is reported missing and the load or attach itself reports what
  // was refused.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return {};
  auto has = [&](int cap) { return (data[cap / 32].effective >> (cap % 32)) & 1U; };
  std::vector<std::string> missing;
  // CAP_SYS_ADMIN stands in for the two BPF capabilities, as the kernel allows.
  if (!has(CAP_BPF) && !has(CAP_SYS_ADMIN)) missing.emplace_back("CAP_BPF");
  if (!has(CAP_PERFMON) && !has(CAP_SYS_ADMIN)) missing.emplace_back("CAP_PERFMON");
  if (!has(CAP_NET_ADMIN)) missing.emplace_back("CAP_NET_ADMIN");
  return missing;
}

// A statfs failure becomes an error text; any other file system type gives false.
std::expected<bool, std::string> is_on_file_system(const std::filesystem::path& path, long magic) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return std::unexpected(path.string() + ": " + errno_text(errno));
  return static_cast<long>(info.f_type) == magic;
}

// Reads the 8-byte file handle of the cgroup folder opened as cgroup_fd (AT_EMPTY_PATH with ""
// names the descriptor itself); the struct gives the handle that room just after its header.
// take_over_link compares this value with the cgroup id a pinned link reports.
std::expected<std::uint64_t, std::string> id_of_cgroup(int cgroup_fd, const std::filesystem::path& cgroup) {
  struct {
    file_handle handle;
    std::uint64_t id;
  } h{};
  h.handle.handle_bytes = sizeof h.id;
  int mount_id = 0;
  if (::name_to_handle_at(cgroup_fd, "", &h.handle, &mount_id, AT_EMPTY_PATH) != 0)
    return std::unexpected("cannot read the id of the cgroup " + cgroup.string() + ": " + errno_text(errno));
  return h.id;
}

// One program and the name of its link's pin.
struct ProgramPin {
  bpf_program* program;
  const char* pin_name;
};

constexpr std::size_t PROGRAM_COUNT = LINK_PIN_NAMES.size();

class BpfAppMarker final : public AppMarker {
 public:
  // Takes ownership of a skeleton that is opened but not loaded; attach() loads it. An empty
  // pin_folder means nothing is ever taken over or pinned.
  BpfAppMarker(app_marker_bpf* skeleton, std::optional<std::filesystem::path> pin_folder)
      : skeleton_(skeleton), pin_folder_(std::move(pin_folder)) {}
  // Links go first, then the skeleton's programs and map; any of them that is pinned stays alive
  // in the kernel through its pin.
  ~BpfAppMarker() override {
    // Closing a link detaches its program unless a pin still holds the link.
    for (bpf_link* link : links_)
      if (link != nullptr) bpf_link__destroy(link);
    app_marker_bpf__destroy(skeleton_);
  }
  BpfAppMarker(const BpfAppMarker&) = delete;
  BpfAppMarker& operator=(const BpfAppMarker&) = delete;

  // On failure, the pins this call made are removed again.
  std::expected<void, std::string> attach(const std::filesystem::path& cgroup) {
    // new_pins_ is cleared on both outcomes, so a later pin_all starts from an empty list. Pins
    // taken over from an earlier run are never in it and so are never removed here.
    auto attached = attach_to(cgroup);
    if (!attached)
      for (const std::filesystem::path& pin : new_pins_) ::unlink(pin.c_str());
    new_pins_.clear();
    return attached;
  }

  std::expected<void, std::string> set_mark(ExecutableKey key, std::uint32_t mark) override {
    // BPF_ANY inserts a new key or overwrites an existing mark; E2BIG is how a full map refuses a
    // new key.
    if (mark == 0) return std::unexpected(std::string("the mark 0 cannot tag an executable: it means no mark"));
    hm_exe_key map_key = to_map_key(key);
    if (bpf_map_update_elem(map_fd(), &map_key, &mark, BPF_ANY) != 0) {
      int error = errno;
      if (error == E2BIG)
        return std::unexpected(fmt::format("cannot mark more than {} executables", HM_MAX_MARKED_EXECUTABLES));
      return std::unexpected("cannot set an executable's mark: " + errno_text(error));
    }
    return {};
  }

  std::expected<void, std::string> clear_mark(ExecutableKey key) override {
    hm_exe_key map_key = to_map_key(key);
    // ENOENT is ignored, so clearing an executable that has no mark succeeds.
    if (bpf_map_delete_elem(map_fd(), &map_key) != 0 && errno != ENOENT)
      return std::unexpected("cannot clear an executable's mark: " + errno_text(errno));
    return {};
  }

  std::expected<std::map<ExecutableKey, std::uint32_t>, std::string> marks() const override {
    std::map<ExecutableKey, std::uint32_t> out;
    hm_exe_key key{};
    // Each key is converted back to the stat() encoding, so the map's keys compare equal to the
    // ExecutableKey values callers pass to set_mark.
    const void* previous = nullptr;  // null: the first key
    // The walk ends when bpf_map_get_next_key fails; ENOENT there means the last key was passed,
    // and any other errno is reported as an error.
    while (bpf_map_get_next_key(map_fd(), previous, &key) == 0) {
      std::uint32_t mark = 0;
      // A key deleted between the two calls is simply not listed.
      if (bpf_map_lookup_elem(map_fd(), &key, &mark) == 0) out[{stat_device(key.device), key.inode}] = mark;
      else if (errno != ENOENT) return std::unexpected("cannot read the executables' marks: " + errno_text(errno));
      previous = &key;
    }
    if (errno != ENOENT) return std::unexpected("cannot read the executables' marks: " + errno_text(errno));
    return out;
  }

  std::expected<void, KeepError> keep_after_exit(bool keep) override {
    return keep ? pin_all() : unpin_all();
  }

  bool kept_after_exit() const override {
    // True only when the map and every one of the five links have a pin, whether taken over or
    // made by pin_all.
    return map_pinned_ && std::ranges::all_of(link_pinned_, [](bool pinned) { return pinned; });
  }

 private:
  // Callers give the device in stat() encoding; the map is keyed by the kernel's.
  static hm_exe_key to_map_key(ExecutableKey key) { return {kernel_device(key.device), key.inode}; }
  int map_fd() const { return bpf_map__fd(skeleton_->maps.marks); }
  std::array<ProgramPin, PROGRAM_COUNT> programs() const {
    return {{{skeleton_->progs.mark_created_socket, LINK_PIN_NAMES[0]},
             {skeleton_->progs.mark_connect4, LINK_PIN_NAMES[1]},
             {skeleton_->progs.mark_connect6, LINK_PIN_NAMES[2]},
             {skeleton_->progs.mark_sendmsg4, LINK_PIN_NAMES[3]},
             {skeleton_->progs.mark_sendmsg6, LINK_PIN_NAMES[4]}}};
  }
  std::expected<void, std::string> attach_to(const std::filesystem::path& cgroup);
  std::expected<void, std::string> take_over_map(const std::filesystem::path& pin);
  std::expected<bpf_link*, std::string> attach_link(const ProgramPin& program, int cgroup_fd,
                                                    const std::filesystem::path& cgroup);
  std::expected<void, std::string> take_over_link(std::size_t index, int cgroup_fd, std::uint64_t cgroup_id,
                                                  const std::filesystem::path& cgroup);
  std::expected<void, KeepError> pin_all();
  std::expected<void, KeepError> unpin_all();

  app_marker_bpf* skeleton_;
  std::optional<std::filesystem::path> pin_folder_;
  // Null until attach_to has made or taken over that link; all five are set once attach succeeds.
  std::array<bpf_link*, PROGRAM_COUNT> links_{};  // in programs() order
  // These flags record pins known to exist in pin_folder_ for this object; pin_all and unpin_all
  // skip entries according to them.
  bool map_pinned_ = false;
  std::array<bool, PROGRAM_COUNT> link_pinned_{};
  std::vector<std::filesystem::path> new_pins_;  // made by the call under way, removed if it fails
};

// Reuses a map an earlier run pinned, so the marks it set stay in force. A pinned map of another
// shape (an older layout) is removed: its marks cannot be read by these programs anyway.
std::expected<void, std::string> BpfAppMarker::take_over_map(const std::filesystem::path& pin) {
  // ENOENT means no earlier run left a map: success with map_pinned_ still false, so the load
  // creates a fresh map.
  Fd pinned(bpf_obj_get(pin.c_str()));
  if (pinned.get() < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected("cannot open the pinned map " + pin.string() + ": " + errno_text(errno));
  }
  bpf_map_info info{};
  std::uint32_t length = sizeof info;
  bpf_map* map = skeleton_->maps.marks;
  // A failed info read counts as a different shape. All five properties must match, or the pin is
  // unlinked and the load creates a new, unpinned map.
  bool same_shape = bpf_obj_get_info_by_fd(pinned.get(), &info, &length) == 0 &&
                    info.type == bpf_map__type(map) && info.key_size == bpf_map__key_size(map) &&
                    info.value_size == bpf_map__value_size(map) && info.max_entries == bpf_map__max_entries(map) &&
                    info.map_flags == bpf_map__map_flags(map);
  if (!same_shape) {
    if (::unlink(pin.c_str()) != 0)
      return std::unexpected("cannot replace the pinned map " + pin.string() + ": " + errno_text(errno));
    return {};
  }
  // bpf_map__reuse_fd only works before the skeleton is loaded, which is why attach_to calls this
  // ahead of app_marker_bpf__load. libbpf returns a negative errno, hence -error.
  if (int error = bpf_map__reuse_fd(map, pinned.get()); error != 0)
    return std::unexpected("cannot reuse the pinned map " + pin.string() + ": " + errno_text(-error));
  map_pinned_ = true;
  return {};
}

std::expected<bpf_link*, std::string> BpfAppMarker::attach_link(const ProgramPin& program, int cgroup_fd,
                                                                const std::filesystem::path& cgroup) {
  // errno is saved at once, since the formatting below may change it.
  bpf_link* link = bpf_program__attach_cgroup(program.program, cgroup_fd);
  if (link != nullptr) return link;
  int error = errno;
  if (error == EPERM)
    return std::unexpected(
        fmt::format("attaching the {} program was refused: it needs CAP_NET_ADMIN", program.pin_name));
  return std::unexpected(
      fmt::format("cannot attach the {} program to {}: {}", program.pin_name, cgroup.string(), errno_text(error)));
}

// Keeps a pinned link of this cgroup and hook, giving it the new program (the hook is never
// empty); a pinned link of another cgroup or a dead one is replaced by a new pinned link. Without
// a pin, the program gets a link of its own.
std::expected<void, std::string> BpfAppMarker::take_over_link(std::size_t index, int cgroup_fd,
                                                              std::uint64_t cgroup_id,
                                                              const std::filesystem::path& cgroup) {
  // An absent pin (ENOENT) leaves a plain link with link_pinned_ false; pin_all can pin it later.
  const ProgramPin program = programs()[index];
  const std::filesystem::path pin = *pin_folder_ / program.pin_name;
  bpf_link* old_link = bpf_link__open(pin.c_str());
  if (old_link == nullptr) {
    if (errno != ENOENT)
      return std::unexpected("cannot open the pinned link " + pin.string() + ": " + errno_text(errno));
    auto link = attach_link(program, cgroup_fd, cgroup);
    if (!link) return std::unexpected(link.error());
    links_[index] = *link;
    return {};
  }
  bpf_link_info info{};
  std::uint32_t length = sizeof info;
  // The pinned link is kept only if it is a cgroup link on this same cgroup id and attach type;
  // then updating its program swaps it in place, so the hook keeps running the old program until
  // the new one replaces it.
  bool same_hook = bpf_obj_get_info_by_fd(bpf_link__fd(old_link), &info, &length) == 0 &&
                   info.type == BPF_LINK_TYPE_CGROUP && info.cgroup.cgroup_id == cgroup_id &&
                   info.cgroup.attach_type == bpf_program__expected_attach_type(program.program);
  if (same_hook && bpf_link__update_program(old_link, program.program) == 0) {
    links_[index] = old_link;
    link_pinned_[index] = true;
    return {};
  }
  // The new link is attached before the old one is closed, so the hook runs at least one program
  // throughout. If attaching fails, closing old_link only drops this descriptor: its pin still
  // holds it attached.
  auto link = attach_link(program, cgroup_fd, cgroup);
  if (!link) {
    bpf_link__destroy(old_link);
    return std::unexpected(link.error());
  }
  links_[index] = *link;
  ::unlink(pin.c_str());
  bpf_link__destroy(old_link);  // its last holder: it detaches from the cgroup it was on
  // If pinning fails here, the new link is still stored in links_ and stays attached, but
  // link_pinned_ stays false.
  if (bpf_obj_pin(bpf_link__fd(*link), pin.c_str()) != 0)
    return std::unexpected("cannot pin " + pin.string() + ": " + errno_text(errno));
  new_pins_.push_back(pin);
  link_pinned_[index] = true;
  return {};
}

std::expected<void, std::string> BpfAppMarker::attach_to(const std::filesystem::path& cgroup) {
  // O_DIRECTORY makes the open fail on anything that is not a folder.
  Fd cgroup_fd(::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cgroup_fd.get() < 0) {
    if (errno == ENOENT) return std::unexpected("the cgroup " + cgroup.string() + " does not exist");
    return std::unexpected("cannot open the cgroup " + cgroup.string() + ": " + errno_text(errno));
  }
  auto on_cgroup2 = is_on_file_system(cgroup, CGROUP2_SUPER_MAGIC);
  if (!on_cgroup2) return std::unexpected(on_cgroup2.error());
  if (!*on_cgroup2) return std::unexpected(cgroup.string() + " is not a cgroup v2 folder");

  // Only a pin folder on bpffs can hold pins of an earlier run.
  bool take_over = false;
  std::error_code ec;
  // A missing pin folder swallows its error in ec and leaves take_over false, so every link is
  // made fresh and unpinned.
  if (pin_folder_ && std::filesystem::is_directory(*pin_folder_, ec)) {
    auto on_bpffs = is_on_file_system(*pin_folder_, BPF_FS_MAGIC);
    if (!on_bpffs) return std::unexpected(on_bpffs.error());
    take_over = *on_bpffs;
  }
  // cgroup_id is only read, and only needed, when taking over pins.
  std::uint64_t cgroup_id = 0;
  if (take_over) {
    auto id = id_of_cgroup(cgroup_fd.get(), cgroup);
    if (!id) return std::unexpected(id.error());
    cgroup_id = *id;
    if (auto taken = take_over_map(*pin_folder_ / MAP_PIN_NAME); !taken) return taken;
  }

  // Collects libbpf's warnings across the load and every attach, so each error below ends with
  // them.
  LibbpfMessages messages;
  if (int error = app_marker_bpf__load(skeleton_); error != 0) {
    if (-error == EPERM || -error == EACCES)
      return std::unexpected("loading the socket-marking programs was refused: it needs CAP_BPF and CAP_PERFMON" +
                             messages.tail());
    return std::unexpected("cannot load the socket-marking programs: " + errno_text(-error) + messages.tail());
  }
  // On a failure midway, links made so far stay in links_; the caller discards the marker, and its
  // destructor closes them.
  for (std::size_t i = 0; i < PROGRAM_COUNT; ++i) {
    if (take_over) {
      if (auto taken = take_over_link(i, cgroup_fd.get(), cgroup_id, cgroup); !taken)
        return std::unexpected(taken.error() + messages.tail());
      continue;
    }
    auto link = attach_link(programs()[i], cgroup_fd.get(), cgroup);
    if (!link) return std::unexpected(link.error() + messages.tail());
    links_[i] = *link;
  }
  return {};
}

std::expected<void, AppMarker::KeepError> BpfAppMarker::pin_all() {
  // No folder to pin in: the error is flagged true.
  if (!pin_folder_) return std::unexpected(KeepError{"no folder to pin in was given", true});
  std::filesystem::path folder_or_parent = *pin_folder_;
  std::error_code ec;
  // A folder not yet made is checked through its parent, where mkdir below will create it.
  if (!std::filesystem::exists(*pin_folder_, ec)) folder_or_parent = pin_folder_->parent_path();
  auto on_bpffs = is_on_file_system(folder_or_parent, BPF_FS_MAGIC);
  if (!on_bpffs || !*on_bpffs)
    return std::unexpected(KeepError{pin_folder_->string() + " is not on a BPF file system (bpffs)", true});
  if (::mkdir(pin_folder_->c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(KeepError{"cannot create " + pin_folder_->string() + ": " + errno_text(errno)});

  // On failure every pin made by this call is removed again, while pins recorded in map_pinned_
  // and link_pinned_ before the call stay.
  auto pin = [this](int fd, const char* name) -> std::expected<void, KeepError> {
    const std::filesystem::path path = *pin_folder_ / name;
    if (bpf_obj_pin(fd, path.c_str()) != 0) {
      int error = errno;
      for (const std::filesystem::path& made : new_pins_) ::unlink(made.c_str());
      return std::unexpected(KeepError{"cannot pin " + path.string() + ": " + errno_text(error)});
    }
    new_pins_.push_back(path);
    return {};
  };
  // Cleared first, so a failure removes only this call's pins.
  new_pins_.clear();
  if (!map_pinned_)
    if (auto pinned = pin(map_fd(), MAP_PIN_NAME); !pinned) return pinned;
  for (std::size_t i = 0; i < PROGRAM_COUNT; ++i)
    if (!link_pinned_[i])
      if (auto pinned = pin(bpf_link__fd(links_[i]), LINK_PIN_NAMES[i]); !pinned) return pinned;
  // On success the list is emptied and every flag set, so nothing made here is removed later.
  new_pins_.clear();
  map_pinned_ = true;
  link_pinned_.fill(true);
  return {};
}

std::expected<void, AppMarker::KeepError> BpfAppMarker::unpin_all() {
  // A pin already gone (ENOENT) counts as removed; the flag is cleared only when removal succeeds,
  // so after a failure the flags still match what is on disk.
  auto unpin = [this](bool& pinned, const char* name) -> std::expected<void, KeepError> {
    if (!pinned) return {};
    const std::filesystem::path path = *pin_folder_ / name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(KeepError{"cannot remove the pin " + path.string() + ": " + errno_text(errno)});
    pinned = false;
    return {};
  };
  // With no pins recorded, the folder is left untouched.
  bool had_pins = map_pinned_ || std::ranges::any_of(link_pinned_, [](bool pinned) { return pinned; });
  if (!had_pins) return {};
  if (auto removed = unpin(map_pinned_, MAP_PIN_NAME); !removed) return removed;
  for (std::size_t i = 0; i < PROGRAM_COUNT; ++i)
    if (auto removed = unpin(link_pinned_[i], LINK_PIN_NAMES[i]); !removed) return removed;
  ::rmdir(pin_folder_->c_str());  // left when something else is in it
  return {};
}

}  // namespace

std::expected<std::unique_ptr<AppMarker>, std::string> AppMarker::attach(
    const std::filesystem::path& cgroup, const std::optional<std::filesystem::path>& pin_folder) {
  // Checked before anything is opened; the missing names are joined with ", ", for example
  // "CAP_BPF, CAP_NET_ADMIN".
  if (std::vector<std::string> missing = missing_capabilities(); !missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    return std::unexpected("marking sockets by application needs the capabilities CAP_BPF, CAP_PERFMON and "
                           "CAP_NET_ADMIN; this process lacks " +
                           names);
  }
  app_marker_bpf* skeleton = nullptr;
  {
    // Scoped to the open alone; attach_to collects its own messages for the load and the attaches.
    LibbpfMessages messages;
    skeleton = app_marker_bpf__open();
    if (skeleton == nullptr)
      return std::unexpected("cannot open the socket-marking programs: " + errno_text(errno) + messages.tail());
  }
  // The marker now owns the skeleton; if attach fails, dropping the marker destroys the skeleton
  // and any links already made.
  auto marker = std::make_unique<BpfAppMarker>(skeleton, pin_folder);
  if (auto attached = marker->attach(cgroup); !attached) return std::unexpected(attached.error());
  return marker;
}

}  // namespace hm
