#include "platform/filter_engine_choice.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/linux/app_marker.hpp"
#include "platform/linux/wfp_engine_nft.hpp"
#include "platform/wfp_engine_sim.hpp"

namespace hm {
namespace {

// Where the application marks are pinned while persistent filters need them after the process
// ends: the BPF file system systemd mounts at /sys/fs/bpf.
const std::filesystem::path MARK_PIN_FOLDER = "/sys/fs/bpf/harrowmark";

// Whether the process holds CAP_NET_ADMIN, CAP_BPF and CAP_PERFMON in its effective set.
bool has_filter_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  auto has = [&](int cap) { return (data[CAP_TO_INDEX(cap)].effective & CAP_TO_MASK(cap)) != 0; };
  return has(CAP_NET_ADMIN) && has(CAP_BPF) && has(CAP_PERFMON);
}

// The cgroup-v2 mount point from /proc/mounts, if any.
std::optional<std::filesystem::path> cgroup2_root() {
  std::ifstream mounts("/proc/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, folder, type;
    if (fields >> device >> folder >> type && type == "cgroup2") return std::filesystem::path(folder);
  }
  return std::nullopt;
}

}  // namespace

FilterEngineChoice choose_filter_engine(const FilterEngineRequest& request) {
  auto stand_in = [&](std::string why) {
    if (request.diag) request.diag("[wfp] engine: stand-in, not filtering: " + why);
    return FilterEngineChoice{std::make_shared<WfpEngineSim>(), std::move(why), "stand-in"};
  };
  const char* forced = std::getenv("HARROWMARK_ENGINE");
  if (forced && std::string_view(forced) == "stand-in") {
    // The process's one engine, as the system's is: the window's removals see the worker's
    // objects.
    static const std::shared_ptr<WfpEngineApi> asked_for = std::make_shared<WfpEngineSim>();
    if (request.diag) request.diag("[wfp] engine: stand-in, not filtering: the stand-in engine was asked for");
    return FilterEngineChoice{asked_for, "the stand-in engine was asked for", "stand-in"};
  }
  if (!has_filter_capabilities()) return stand_in("no rights to filter (stand-in engine)");
  WfpEngineNft::Setup setup;
  setup.diag = request.diag;
  // Application rules need the socket marks; without them the rest still filters.
  std::string marks;
  const auto cgroup = request.cgroup ? request.cgroup : cgroup2_root();
  if (!cgroup) {
    marks = "no application marks: no cgroup-v2 folder";
  } else if (auto marker = AppMarker::attach(*cgroup, MARK_PIN_FOLDER); !marker) {
    marks = "no application marks: " + marker.error();
  } else {
    setup.marker = std::move(*marker);
    marks = "application marks in cgroup " + cgroup->string();
  }
  auto engine = WfpEngineNft::open(std::move(setup));
  if (!engine) return stand_in("the kernel filter did not open: " + engine.error());
  if (request.diag) request.diag("[wfp] engine: nftables, " + marks);
  return FilterEngineChoice{std::shared_ptr<WfpEngineApi>(std::move(*engine)), {}, "nftables"};
}

// While the kernel engine runs inside this process, the real engine is the one the choice makes:
// without the rights to filter that is still the stand-in.
std::shared_ptr<WfpEngineApi> real_filter_engine(const FilterEngineRequest& request) {
  return choose_filter_engine(request).api;
}

}  // namespace hm
