#pragma once
// Which process sent a packet the filter refused. BPF cgroup programs remember, at each TCP
// connect and each unconnected datagram, the sending process and the executable it runs under
// the flow's protocol, ports and remote address (see bpf/flow_owners.bpf.c); a refused packet is
// looked up by the same fields. They only look: no socket's mark is changed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "service/nft/bpf/flow_owners_abi.h"
#include "service/nft/nflog_reader.hpp"

namespace hm {

struct FlowOwner {
  std::uint32_t pid = 0;  // in the first pid namespace
  std::string exe_path;   // empty when the process has ended (or runs another program now)
};

// The map key of the flow a logged packet belongs to (an outgoing packet: its source is ours).
hm_flow_key flow_key_of(const NflogPacket& packet);

class FlowOwners {
 public:
  // Loads the programs and attaches them to the cgroup-v2 folder `cgroup` (and its descendants)
  // for the object's life.
  static std::expected<std::unique_ptr<FlowOwners>, std::string> attach(const std::filesystem::path& cgroup);
  virtual ~FlowOwners() = default;
  // The process that sent the flow of `packet`, when a program recorded it. Called on one thread.
  virtual std::optional<FlowOwner> owner_of(const NflogPacket& packet) = 0;
};

}  // namespace hm
