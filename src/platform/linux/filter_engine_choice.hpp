#pragma once
// Which filtering engine this process runs: the real one on nftables when the process has the
// rights to filter and the kernel answers, else the stand-in, which filters nothing.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/wfp_engine.hpp"

namespace hm {

struct FilterEngineChoice {
  std::shared_ptr<WfpEngineApi> api;
  // Empty when the engine really filters; else why not, in plain words.
  std::string not_filtering;
  std::string name;  // "nftables" or "stand-in"
};

struct FilterEngineRequest {
  // The cgroup-v2 folder whose processes are filtered per application; none: the cgroup-v2 root.
  std::optional<std::filesystem::path> cgroup;
  std::function<void(std::string_view)> diag;  // lines for wfp-diag.log
};

// The environment variable HARROWMARK_ENGINE=stand-in asks for the stand-in whatever the rights
// (test runs that must not filter the machine set it).
FilterEngineChoice choose_filter_engine(const FilterEngineRequest& request);

// Whether the process holds CAP_NET_ADMIN, CAP_BPF and CAP_PERFMON in its effective set.
bool has_filter_capabilities();

// The cgroup-v2 mount point from /proc/mounts, if any.
std::optional<std::filesystem::path> cgroup2_root();

}  // namespace hm
