#pragma once
// Changes that other programs make to the engine's nftables tables (`nft flush ruleset`, a
// firewall reloading its rules, a hand that deletes a rule), as the kernel announces every
// change on the nftables notification group, read on a thread of its own. A commit's
// announcements end with its generation, which names the process that made it.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/nft/nft_netlink.hpp"

namespace hm {

struct NftTableDamage {
  bool table_deleted = false;
  std::set<std::string> chains;  // chains whose rules changed, or that came or went
  std::set<std::string> sets;    // sets to be filled again whole, or that came or went
  // Sets of which a few elements changed, put back element by element (none is in `sets`).
  std::map<std::string, NftElementChange> elements;
  // Takes in what `later` found too.
  void merge(const NftTableDamage& later);
};

struct NftForeignChange {
  std::map<std::string, NftTableDamage> tables;  // by the name of the engine's table
  std::string found;  // what was seen, in words
  std::string by;     // the process that made the change, when the kernel said ("nft, pid 42")
  // The socket overflowed: announcements were lost, and with them what changed.
  bool announcements_lost = false;
  // Takes in a change seen after this one.
  void merge(const NftForeignChange& later);
};

class NftMonitor {
 public:
  // Listens for changes to the tables `tables` (of the inet family) not made through the netlink
  // port `own_port`; `changed` is called on the monitor's thread once per foreign commit that
  // touched them.
  static std::expected<std::unique_ptr<NftMonitor>, std::string> open(
      std::set<std::string> tables, std::uint32_t own_port, std::function<void(const NftForeignChange&)> changed);
  ~NftMonitor();  // returns once the thread has ended
  NftMonitor(const NftMonitor&) = delete;
  NftMonitor& operator=(const NftMonitor&) = delete;

  // Stops and starts listening around the engine's own commits: their announcements would only
  // be read to be passed over, and a commit of a million elements would flood the socket.
  void pause();
  void resume();

 private:
  NftMonitor(int socket, int wake, std::set<std::string> tables, std::uint32_t own_port,
             std::function<void(const NftForeignChange&)> changed);
  void run();
  int socket_;
  int wake_;
  std::set<std::string> tables_;
  std::uint32_t own_port_;
  std::function<void(const NftForeignChange&)> changed_;
  std::thread thread_;
};

}  // namespace hm
