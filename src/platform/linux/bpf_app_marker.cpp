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

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <vector>

#include <fmt/format.h>

#include "app_marker.skel.h"
#include "platform/linux/app_marker.hpp"
#include "platform/linux/bpf/app_marker_abi.h"

namespace hm {
namespace {

// Names of the pins in a pin folder: the map, then one link per program in programs() order.
constexpr const char* MAP_PIN_NAME = "marks";
// Each index matches the program that programs() pairs it with. remove_pins removes every one of
// these along with the map.
constexpr std::array<const char*, 5> LINK_PIN_NAMES = {"sock_create", "connect4", "connect6", "sendmsg4", "sendmsg6"};

std::string errno_text(int error) { return std::strerror(error); }

// libbpf reports why a load failed (the verifier's log among it) through its print callback;
// while an attach runs, its warnings are kept for the error text.
thread_local std::string* libbpf_messages = nullptr;

// The print callback for libbpf. Text is kept only on a thread with a live LibbpfMessages, and
// debug lines never. Each message is formatted into a 512-byte buffer, so longer ones are cut; the
// untruncated length is still returned.
int keep_libbpf_message(libbpf_print_level level, const char* format, va_list args) {
  if (libbpf_messages == nullptr || level == LIBBPF_DEBUG) return 0;
  char line[512];
  int length = std::vsnprintf(line, sizeof line, format, args);
  if (length > 0) libbpf_messages->append(line);
  return length;
}

class LibbpfMessages {
 public:
  LibbpfMessages() {
    // The callback is set for the whole process and stays after this scope. The thread_local
    // pointer is what limits capture to this thread and this scope.
    libbpf_set_print(keep_libbpf_message);
    libbpf_messages = &text_;
  }
  ~LibbpfMessages() { libbpf_messages = nullptr; }
  LibbpfMessages(const LibbpfMessages&) = delete;
  LibbpfMessages& operator=(const LibbpfMessages&) = delete;
  // The last lines libbpf wrote, as a suffix for an error text.
  std::string tail() const {
    // Keeps only the last 600 characters, marked with "...", since a verifier log can be long.
    // Trailing line ends are stripped before the text goes into the parenthesis.
    constexpr std::size_t KEEP = 600;
    if (text_.empty()) return {};
    std::string kept = text_.size() > KEEP ? "..." + text_.substr(text_.size() - KEEP) : text_;
    while (!kept.empty() && kept.back() == '\n') kept.pop_back();
    return " (libbpf: " + kept + ")";
  }

 private:
  std::string text_;
};

// Owns one descriptor and closes it at the end of its scope; -1 means none. Copying is deleted so
// that no descriptor is closed twice.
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
  // Major 8 and minor 1 give (8 << 20) | 1 = 8388609, the device form used in the map keys.
  return (std::uint64_t{::major(st_dev)} << 20) | ::minor(st_dev);
}

// The capabilities the programs need that the process lacks in its effective set.
std::vector<std::string> missing_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  // If capget itself fails, no capability is reported missing, and the load or attach later
  // reports what it refuses.
  if (::syscall(SYS_capget, &header, data.data()) != 0) return {};
  // Capability cap sits at bit cap % 32 of word cap / 32 in the effective set. CAP_NET_ADMIN (12),
  // for example, is bit 12 of word 0.
  auto has = [&](int cap) { return (data[cap / 32].effective >> (cap % 32)) & 1U; };
  std::vector<std::string> missing;
  // CAP_SYS_ADMIN stands in for the two BPF capabilities, as the kernel allows.
  if (!has(CAP_BPF) && !has(CAP_SYS_ADMIN)) missing.emplace_back("CAP_BPF");
  if (!has(CAP_PERFMON) && !has(CAP_SYS_ADMIN)) missing.emplace_back("CAP_PERFMON");
  if (!has(CAP_NET_ADMIN)) missing.emplace_back("CAP_NET_ADMIN");
  return missing;
}

std::expected<bool, std::string> is_on_file_system(const std::filesystem::path& path, long magic) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return std::unexpected(path.string() + ": " + errno_text(errno));
  // Compares f_type with the file-system magic number the caller passes: CGROUP2_SUPER_MAGIC or
  // BPF_FS_MAGIC.
  return static_cast<long>(info.f_type) == magic;
}

std::expected<std::uint64_t, std::string> cgroup_id(int cgroup_fd, const std::filesystem::path& cgroup) {
  // The handle is followed directly by 8 bytes, so name_to_handle_at has room for a handle of
  // handle_bytes = 8. Those bytes are read as the cgroup id that attach_pinned compares with a
  // link's cgroup_id.
  struct {
    file_handle handle;
    std::uint64_t id;
  } h{};
  h.handle.handle_bytes = sizeof h.id;
  int mount_id = 0;
  // AT_EMPTY_PATH with "" names the opened cgroup folder itself.
  if (::name_to_handle_at(cgroup_fd, "", &h.handle, &mount_id, AT_EMPTY_PATH) != 0)
    return std::unexpected("cannot read the id of the cgroup " + cgroup.string() + ": " + errno_text(errno));
  return h.id;
}

// One program and the name of its link's pin.
struct ProgramPin {
  bpf_program* program;
  const char* pin_name;
};

class BpfAppMarker final : public AppMarker {
 public:
  // Takes ownership of the skeleton; the destructor destroys it after the links.
  explicit BpfAppMarker(app_marker_bpf* skeleton) : skeleton_(skeleton) {}
  ~BpfAppMarker() override {
    // Closing a link detaches its program unless a pin still holds the link.
    for (bpf_link* link : links_) bpf_link__destroy(link);
    app_marker_bpf__destroy(skeleton_);
  }
  BpfAppMarker(const BpfAppMarker&) = delete;
  BpfAppMarker& operator=(const BpfAppMarker&) = delete;

  // On failure, the pins this call made are removed again.
  std::expected<void, std::string> attach(const std::filesystem::path& cgroup,
                                          const std::optional<std::filesystem::path>& pin_folder) {
    auto attached = attach_to(cgroup, pin_folder);
    // On failure only this call's pins are removed, so pins an earlier run made stay. The caller
    // then drops the marker, whose destructor closes the links; with their new pins gone, those
    // links detach.
    if (!attached)
      for (const std::filesystem::path& pin : new_pins_) ::unlink(pin.c_str());
    return attached;
  }

  std::expected<void, std::string> set_mark(ExecutableKey key, std::uint32_t mark) override {
    // The mark is the map value, and 0 would read as no mark.
    if (mark == 0) return std::unexpected(std::string("the mark 0 cannot tag an executable: it means no mark"));
    hm_exe_key map_key = to_map_key(key);
    // BPF_ANY inserts a new key or overwrites an existing one, so setting a mark again replaces
    // it.
    if (bpf_map_update_elem(map_fd(), &map_key, &mark, BPF_ANY) != 0) {
      int error = errno;
      // E2BIG means the map already holds HM_MAX_MARKED_EXECUTABLES entries.
      if (error == E2BIG)
        return std::unexpected(fmt::format("cannot mark more than {} executables", HM_MAX_MARKED_EXECUTABLES));
      return std::unexpected("cannot set an executable's mark: " + errno_text(error));
    }
    return {};
  }

  std::expected<void, std::string> clear_mark(ExecutableKey key) override {
    hm_exe_key map_key = to_map_key(key);
    // A key that is not in the map (ENOENT) counts as success, so clear_mark can be repeated.
    if (bpf_map_delete_elem(map_fd(), &map_key) != 0 && errno != ENOENT)
      return std::unexpected("cannot clear an executable's mark: " + errno_text(errno));
    return {};
  }

 private:
  static hm_exe_key to_map_key(ExecutableKey key) { return {kernel_device(key.device), key.inode}; }
  // The skeleton's map, which after take_over_map is the reused pinned map.
  int map_fd() const { return bpf_map__fd(skeleton_->maps.marks); }
  // This order decides which pin name each program's link gets, and it must match LINK_PIN_NAMES.
  std::array<ProgramPin, 5> programs() const {
    return {{{skeleton_->progs.mark_created_socket, LINK_PIN_NAMES[0]},
             {skeleton_->progs.mark_connect4, LINK_PIN_NAMES[1]},
             {skeleton_->progs.mark_connect6, LINK_PIN_NAMES[2]},
             {skeleton_->progs.mark_sendmsg4, LINK_PIN_NAMES[3]},
             {skeleton_->progs.mark_sendmsg6, LINK_PIN_NAMES[4]}}};
  }
  std::expected<void, std::string> attach_to(const std::filesystem::path& cgroup,
                                             const std::optional<std::filesystem::path>& pin_folder);
  std::expected<void, std::string> take_over_map(const std::filesystem::path& pin);
  std::expected<void, std::string> attach_pinned(const ProgramPin& program, int cgroup_fd, std::uint64_t cgroup,
                                                 const std::filesystem::path& pin);

  app_marker_bpf* skeleton_;
  std::vector<bpf_link*> links_;
  std::vector<std::filesystem::path> new_pins_;  // made by attach, kept only if it fails
};

// Reuses a map an earlier run pinned, so the marks it set stay in force. A pinned map of another
// shape (an older layout) is replaced: its marks cannot be read by these programs anyway.
std::expected<void, std::string> BpfAppMarker::take_over_map(const std::filesystem::path& pin) {
  // ENOENT means no earlier pin exists, so the load creates a fresh map.
  Fd pinned(bpf_obj_get(pin.c_str()));
  if (pinned.get() < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected("cannot open the pinned map " + pin.string() + ": " + errno_text(errno));
  }
  bpf_map_info info{};
  std::uint32_t length = sizeof info;
  bpf_map* map = skeleton_->maps.marks;
  // Info that cannot be read counts as a different shape, and the pin is replaced.
  bool same_shape = bpf_obj_get_info_by_fd(pinned.get(), &info, &length) == 0 &&
                    info.type == bpf_map__type(map) && info.key_size == bpf_map__key_size(map) &&
                    info.value_size == bpf_map__value_size(map) && info.max_entries == bpf_map__max_entries(map) &&
                    info.map_flags == bpf_map__map_flags(map);
  if (!same_shape) {
    // Unlinking drops only the pin. The load then creates a fresh, empty map, and attach_to pins
    // it because the path is now free.
    if (::unlink(pin.c_str()) != 0)
      return std::unexpected("cannot replace the pinned map " + pin.string() + ": " + errno_text(errno));
    return {};
  }
  // reuse_fd has to come before app_marker_bpf__load, which attach_to keeps by calling this first;
  // the loaded programs then use the pinned map and its marks. libbpf returns a negative errno,
  // hence -error.
  if (int error = bpf_map__reuse_fd(map, pinned.get()); error != 0)
    return std::unexpected("cannot reuse the pinned map " + pin.string() + ": " + errno_text(-error));
  return {};
}

// Keeps a pinned link of this cgroup and hook, giving it the new program (the hook is never
// empty); a pinned link of another cgroup or a dead one is replaced by a new link.
std::expected<void, std::string> BpfAppMarker::attach_pinned(const ProgramPin& program, int cgroup_fd,
                                                             std::uint64_t cgroup, const std::filesystem::path& pin) {
  bpf_link* old_link = bpf_link__open(pin.c_str());
  if (old_link == nullptr && errno != ENOENT)
    return std::unexpected("cannot open the pinned link " + pin.string() + ": " + errno_text(errno));
  if (old_link != nullptr) {
    bpf_link_info info{};
    std::uint32_t length = sizeof info;
    // A pinned link is kept only if it is a cgroup link on this cgroup with the program's attach
    // type. A connect4 pin left on another cgroup fails the id check.
    bool same_hook = bpf_obj_get_info_by_fd(bpf_link__fd(old_link), &info, &length) == 0 &&
                     info.type == BPF_LINK_TYPE_CGROUP && info.cgroup.cgroup_id == cgroup &&
                     info.cgroup.attach_type == bpf_program__expected_attach_type(program.program);
    // update_program swaps the program inside the link without detaching it, so the hook always
    // has a program. The existing pin stays, which is why it is not added to new_pins_.
    if (same_hook && bpf_link__update_program(old_link, program.program) == 0) {
      links_.push_back(old_link);
      return {};
    }
  }
  // The new link is attached before the old one is dropped, so the hook is not left empty between
  // them.
  bpf_link* link = bpf_program__attach_cgroup(program.program, cgroup_fd);
  if (link == nullptr) {
    int error = errno;
    // Only the old handle is closed; its pin remains, so the old program stays attached.
    if (old_link != nullptr) bpf_link__destroy(old_link);
    return std::unexpected(fmt::format("cannot attach the {} program: {}", program.pin_name, errno_text(error)));
  }
  links_.push_back(link);
  if (old_link != nullptr) {
    ::unlink(pin.c_str());
    bpf_link__destroy(old_link);  // its last holder: it detaches from the cgroup it was on
  }
  if (int error = bpf_link__pin(link, pin.c_str()); error != 0)
    return std::unexpected("cannot pin " + pin.string() + ": " + errno_text(-error));
  // Recorded so that a later failure in this attach removes the pin again.
  new_pins_.push_back(pin);
  return {};
}

std::expected<void, std::string> BpfAppMarker::attach_to(const std::filesystem::path& cgroup,
                                                         const std::optional<std::filesystem::path>& pin_folder) {
  // O_DIRECTORY makes the open fail on anything that is not a folder. The descriptor serves the
  // attach calls and cgroup_id.
  Fd cgroup_fd(::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cgroup_fd.get() < 0) {
    if (errno == ENOENT) return std::unexpected("the cgroup " + cgroup.string() + " does not exist");
    return std::unexpected("cannot open the cgroup " + cgroup.string() + ": " + errno_text(errno));
  }
  auto on_cgroup2 = is_on_file_system(cgroup, CGROUP2_SUPER_MAGIC);
  if (!on_cgroup2) return std::unexpected(on_cgroup2.error());
  if (!*on_cgroup2) return std::unexpected(cgroup.string() + " is not a cgroup v2 folder");

  if (pin_folder) {
    std::filesystem::path folder_or_parent = *pin_folder;
    std::error_code ec;
    // A pin folder not yet made is checked through its parent, so the check holds for the folder
    // mkdir creates next with owner-only access.
    if (!std::filesystem::exists(*pin_folder, ec)) folder_or_parent = pin_folder->parent_path();
    auto on_bpffs = is_on_file_system(folder_or_parent, BPF_FS_MAGIC);
    if (!on_bpffs) return std::unexpected(on_bpffs.error());
    if (!*on_bpffs) return std::unexpected(pin_folder->string() + " is not on a BPF file system (bpffs)");
    if (::mkdir(pin_folder->c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected("cannot create " + pin_folder->string() + ": " + errno_text(errno));
    // Must come before the load, since reuse_fd acts only on a map not yet created.
    if (auto taken = take_over_map(*pin_folder / MAP_PIN_NAME); !taken) return taken;
  }

  // Keeps libbpf's warnings from the load, the verifier's among them, for the error texts below
  // until this function returns.
  LibbpfMessages messages;
  if (int error = app_marker_bpf__load(skeleton_); error != 0) {
    if (-error == EPERM || -error == EACCES)
      return std::unexpected("loading the socket-marking programs was refused: it needs CAP_BPF and CAP_PERFMON" +
                             messages.tail());
    return std::unexpected("cannot load the socket-marking programs: " + errno_text(-error) + messages.tail());
  }

  // Without a pin folder, the links live only as long as this marker.
  if (!pin_folder) {
    for (const ProgramPin& program : programs()) {
      bpf_link* link = bpf_program__attach_cgroup(program.program, cgroup_fd.get());
      if (link == nullptr) {
        int error = errno;
        if (error == EPERM)
          return std::unexpected(fmt::format("attaching the {} program was refused: it needs CAP_NET_ADMIN",
                                             program.pin_name));
        return std::unexpected(fmt::format("cannot attach the {} program to {}: {}{}", program.pin_name,
                                           cgroup.string(), errno_text(error), messages.tail()));
      }
      links_.push_back(link);
    }
    return {};
  }

  // The cgroup id is needed to recognise pinned links on this cgroup.
  auto id = cgroup_id(cgroup_fd.get(), cgroup);
  if (!id) return std::unexpected(id.error());
  std::filesystem::path map_pin = *pin_folder / MAP_PIN_NAME;
  // A map pin is made only when libbpf does not mark the map as pinned and no file stands at the
  // path, so a reused pin is never pinned over.
  if (!bpf_map__is_pinned(skeleton_->maps.marks) && ::access(map_pin.c_str(), F_OK) != 0) {
    if (int error = bpf_map__pin(skeleton_->maps.marks, map_pin.c_str()); error != 0)
      return std::unexpected("cannot pin " + map_pin.string() + ": " + errno_text(-error));
    new_pins_.push_back(map_pin);
  }
  // The first program that fails ends the attach, and BpfAppMarker::attach then unlinks the pins
  // made so far.
  for (const ProgramPin& program : programs()) {
    if (auto attached = attach_pinned(program, cgroup_fd.get(), *id, *pin_folder / program.pin_name); !attached)
      return attached;
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<AppMarker>, std::string> AppMarker::attach(
    const std::filesystem::path& cgroup, const std::optional<std::filesystem::path>& pin_folder) {
  // Checked before anything is opened, so one error names every missing capability, such as "this
  // process lacks CAP_BPF, CAP_NET_ADMIN".
  if (std::vector<std::string> missing = missing_capabilities(); !missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    return std::unexpected("marking sockets by application needs the capabilities CAP_BPF, CAP_PERFMON and "
                           "CAP_NET_ADMIN; this process lacks " +
                           names);
  }
  app_marker_bpf* skeleton = nullptr;
  {
    // Captures messages from the open only; its scope closes before attach_to sets up its own.
    LibbpfMessages messages;
    skeleton = app_marker_bpf__open();
    if (skeleton == nullptr)
      return std::unexpected("cannot open the socket-marking programs: " + errno_text(errno) + messages.tail());
  }
  // Made before the attach, so that on failure the unique_ptr's destructor frees the skeleton and
  // any links.
  auto marker = std::make_unique<BpfAppMarker>(skeleton);
  if (auto attached = marker->attach(cgroup, pin_folder); !attached) return std::unexpected(attached.error());
  return marker;
}

std::expected<void, std::string> AppMarker::remove_pins(const std::filesystem::path& pin_folder) {
  std::error_code ec;
  // A pin folder that does not exist has nothing to remove and counts as success; an error from
  // exists lands here too.
  if (!std::filesystem::exists(pin_folder, ec)) return {};
  auto on_bpffs = is_on_file_system(pin_folder, BPF_FS_MAGIC);
  if (!on_bpffs) return std::unexpected(on_bpffs.error());
  if (!*on_bpffs) return std::unexpected(pin_folder.string() + " is not on a BPF file system (bpffs)");
  // The map pin, then each link pin, named exactly as attach names them.
  std::vector<std::filesystem::path> pins{pin_folder / MAP_PIN_NAME};
  for (const char* name : LINK_PIN_NAMES) pins.push_back(pin_folder / name);
  for (const std::filesystem::path& pin : pins) {
    // Pins already gone are skipped, so removing twice succeeds. The first other failure stops the
    // removal, leaving the later pins in place.
    if (::unlink(pin.c_str()) != 0 && errno != ENOENT)
      return std::unexpected("cannot remove the pin " + pin.string() + ": " + errno_text(errno));
  }
  return {};
}

}  // namespace hm
