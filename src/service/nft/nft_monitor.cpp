/*
 * Reads the kernel's nftables notification group on a thread of its own and turns other programs'
 * commits on the watched tables into one NftForeignChange per commit. open makes and binds the
 * netlink socket, joins the group and makes an eventfd, and the constructor then starts run. run
 * skips messages sent from the engine's own port, passes the rest to read_announcement, adds those
 * about watched tables to a Gathered, and hands the finished change to the callback at the
 * commit's generation message. The destructor wakes run through the eventfd, joins the thread and
 * only then closes both descriptors.
 */
#include "service/nft/nft_monitor.hpp"

#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/linux/errno_text.hpp"
#include "service/nft/netlink_buffer.hpp"
#include "service/nft/nft_netlink.hpp"
#include "service/nft/nftnl_owned.hpp"

namespace hm {

namespace {

// Room for the announcements of a foreign commit of some hundred thousand elements.
constexpr int RECEIVE_BUFFER_BYTES = 32 << 20;
// A set of which more elements changed is filled again whole: past this, one write of the set
// costs less than the element list.
constexpr std::size_t MOST_ELEMENTS_PUT_BACK = 4096;
// The longest account of changes merged into one.
constexpr std::size_t MOST_WORDS = 400;

// The table and the object one announcement is about, and what happened, in words.
struct Announcement {
  // Empty when the library gave no name, through the `text` lambda below.
  std::string table;
  std::string object;
  // Rule announcements are of kind Chain too, since a changed rule damages its chain.
  enum class Kind { Table, Chain, Set } kind = Kind::Table;
  bool deleted = false;
  std::string words;
  std::vector<NftElement> elements;  // of an element announcement
};

// The subsystem is in the high byte of nlmsg_type and the message type in the low byte. Messages
// of another subsystem, of a family other than inet, of a type not handled here, or that fail to
// parse all yield nothing.
std::optional<Announcement> read_announcement(const nlmsghdr* msg) {
  if ((msg->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES || msg->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg)))
    return std::nullopt;
  if (static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(msg))->nfgen_family != NFPROTO_INET) return std::nullopt;
  const int type = msg->nlmsg_type & 0xFF;
  Announcement out;
  // The nftnl getters can return null for an absent attribute, which this turns into an empty
  // string.
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  switch (type) {
    case NFT_MSG_NEWTABLE:
    case NFT_MSG_DELTABLE: {
      Owned<nftnl_table, nftnl_table_free> t(nftnl_table_alloc());
      if (nftnl_table_nlmsg_parse(msg, t.ptr) < 0) return std::nullopt;
      out.table = text(nftnl_table_get_str(t.ptr, NFTNL_TABLE_NAME));
      out.deleted = type == NFT_MSG_DELTABLE;
      out.words = out.deleted ? "table deleted" : "table changed";
      return out;
    }
    case NFT_MSG_NEWCHAIN:
    case NFT_MSG_DELCHAIN: {
      Owned<nftnl_chain, nftnl_chain_free> c(nftnl_chain_alloc());
      if (nftnl_chain_nlmsg_parse(msg, c.ptr) < 0) return std::nullopt;
      out.table = text(nftnl_chain_get_str(c.ptr, NFTNL_CHAIN_TABLE));
      out.object = text(nftnl_chain_get_str(c.ptr, NFTNL_CHAIN_NAME));
      out.kind = Announcement::Kind::Chain;
      out.words = fmt::format("chain {} {}", out.object, type == NFT_MSG_DELCHAIN ? "deleted" : "added");
      return out;
    }
    case NFT_MSG_NEWRULE:
    case NFT_MSG_DELRULE: {
      Owned<nftnl_rule, nftnl_rule_free> r(nftnl_rule_alloc());
      if (nftnl_rule_nlmsg_parse(msg, r.ptr) < 0) return std::nullopt;
      out.table = text(nftnl_rule_get_str(r.ptr, NFTNL_RULE_TABLE));
      out.object = text(nftnl_rule_get_str(r.ptr, NFTNL_RULE_CHAIN));
      out.kind = Announcement::Kind::Chain;
      out.words = fmt::format("rule {} chain {}", type == NFT_MSG_DELRULE ? "deleted from" : "added to", out.object);
      return out;
    }
    case NFT_MSG_NEWSET:
    case NFT_MSG_DELSET:
    case NFT_MSG_NEWSETELEM:
    case NFT_MSG_DELSETELEM: {
      Owned<nftnl_set, nftnl_set_free> s(nftnl_set_alloc());
      const bool elements = type == NFT_MSG_NEWSETELEM || type == NFT_MSG_DELSETELEM;
      if ((elements ? nftnl_set_elems_nlmsg_parse(msg, s.ptr) : nftnl_set_nlmsg_parse(msg, s.ptr)) < 0)
        return std::nullopt;
      out.table = text(nftnl_set_get_str(s.ptr, NFTNL_SET_TABLE));
      out.object = text(nftnl_set_get_str(s.ptr, NFTNL_SET_NAME));
      out.kind = Announcement::Kind::Set;
      // Set for both a deleted set and deleted elements; add reads it to decide between removing
      // and adding each element.
      out.deleted = type == NFT_MSG_DELSET || type == NFT_MSG_DELSETELEM;
      // append_element collects each element of the message into out.elements.
      if (elements) nftnl_set_elem_foreach(s.ptr, append_element, &out.elements);
      if (elements)
        out.words = fmt::format("element {} set {}", type == NFT_MSG_DELSETELEM ? "deleted from" : "added to", out.object);
      else out.words = fmt::format("set {} {}", out.object, type == NFT_MSG_DELSET ? "deleted" : "added");
      return out;
    }
    default:
      return std::nullopt;
  }
}

// One foreign commit's announcements, gathered until its generation message.
struct Gathered {
  NftForeignChange change;
  // A linear scan over the distinct phrases finds repeats, so the count stays per phrase.
  std::vector<std::pair<std::string, std::size_t>> words;  // in the order first seen, with counts
  bool any = false;

  // Every announcement creates an entry for its table in change.tables, even one that only adds
  // words.
  void add(const Announcement& a) {
    any = true;
    NftTableDamage& damage = change.tables[a.table];
    if (a.kind == Announcement::Kind::Table && a.deleted) damage.table_deleted = true;
    // A set of a rule's own (named "__set0" and so on) goes and comes with its rule.
    if (a.kind == Announcement::Kind::Chain) damage.chains.insert(a.object);
    // Sets named with "__" are skipped because the chain damage of their rule already covers them.
    if (a.kind == Announcement::Kind::Set && !a.object.starts_with("__")) {
      // Going through merge applies its element limit and keeps a set out of `elements` once it is
      // in `sets`.
      NftTableDamage one;
      if (a.elements.empty()) {
        one.sets.insert(a.object);
      } else {
        NftElementChange& change = one.elements[a.object];
        // Within one announcement every element is either removed or added, as `deleted` says.
        for (const NftElement& e : a.elements) a.deleted ? change.remove(e) : change.add(e);
      }
      damage.merge(one);
    }
    // The same phrase seen again only raises its count, so three equal element announcements read
    // as "(3 times)".
    const std::string phrase = "table " + a.table + ": " + a.words;
    for (auto& [known, count] : words) {
      if (known == phrase) {
        ++count;
        return;
      }
    }
    words.emplace_back(phrase, 1);
  }
  // Joins the phrases with ", " in the order first seen, then resets this Gathered so that `any`
  // is false for the next commit.
  NftForeignChange finish() {
    for (const auto& [phrase, count] : words) {
      if (!change.found.empty()) change.found += ", ";
      change.found += count == 1 ? phrase : fmt::format("{} ({} times)", phrase, count);
    }
    NftForeignChange out = std::move(change);
    *this = Gathered{};
    return out;
  }
};

}  // namespace

// Removals of `later` go before its additions. An element list whose total reaches past 4096, say
// 4000 pending and 100 more, turns into a whole refill of the set.
void NftTableDamage::merge(const NftTableDamage& later) {
  table_deleted |= later.table_deleted;
  chains.insert(later.chains.begin(), later.chains.end());
  sets.insert(later.sets.begin(), later.sets.end());
  for (const auto& [set, change] : later.elements) {
    // A set already due for a whole refill needs no element list.
    if (sets.contains(set)) continue;
    NftElementChange& mine = elements[set];
    for (const NftElement& e : change.removed) mine.remove(e);
    for (const NftElement& e : change.added) mine.add(e);
    if (mine.added.size() + mine.removed.size() > MOST_ELEMENTS_PUT_BACK) sets.insert(set);
  }
  // Keeps the rule that no set with an element list is also in `sets`, including sets that `later`
  // put there.
  std::erase_if(elements, [&](const auto& entry) { return sets.contains(entry.first); });
}

void NftForeignChange::merge(const NftForeignChange& later) {
  for (const auto& [table, damage] : later.tables) tables[table].merge(damage);
  // The words stay short however many changes a hostile loop makes.
  auto join = [](std::string& into, const std::string& more, std::string_view separator) {
    if (more.empty() || into.find(more) != std::string::npos || into.ends_with("…")) return;
    if (into.size() + more.size() > MOST_WORDS) into += std::string(separator) + "…";
    else into += (into.empty() ? "" : std::string(separator)) + more;
  };
  join(found, later.found, ", ");
  join(by, later.by, "; ");
  // Once lost, announcements stay marked as lost for the merged change.
  announcements_lost |= later.announcements_lost;
}

// On any failure, this closes whatever it made and returns the error text. A thread that cannot
// start surfaces as std::system_error from std::thread.
std::expected<std::unique_ptr<NftMonitor>, std::string> NftMonitor::open(
    std::set<std::string> tables, std::uint32_t own_port, std::function<void(const NftForeignChange&)> changed) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return std::unexpected("nftables monitor socket: " + errno_text(errno));
  size_receive_buffer(fd, RECEIVE_BUFFER_BYTES);
  // A zero nl_pid lets the kernel choose the socket's port.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  const int group = NFNLGRP_NFTABLES;
  std::string error;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    error = "nftables monitor bind: " + errno_text(errno);
  else if (setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)
    error = "nftables monitor group: " + errno_text(errno);
  // The eventfd is only made if binding and joining the group succeeded.
  int wake = error.empty() ? eventfd(0, EFD_CLOEXEC) : -1;
  if (error.empty() && wake < 0) error = "eventfd: " + errno_text(errno);
  if (error.empty()) {
    try {
      // The constructor is private, so the object is made with new here.
      return std::unique_ptr<NftMonitor>(new NftMonitor(fd, wake, std::move(tables), own_port, std::move(changed)));
    } catch (const std::system_error& e) {
      error = std::string("nftables monitor thread: ") + e.what();
    }
  }
  if (wake >= 0) close(wake);
  close(fd);
  return std::unexpected(error);
}

// thread_ is declared last, so run starts only after every other member is set.
NftMonitor::NftMonitor(int socket, int wake, std::set<std::string> tables, std::uint32_t own_port,
                       std::function<void(const NftForeignChange&)> changed)
    : socket_(socket),
      wake_(wake),
      tables_(std::move(tables)),
      own_port_(own_port),
      changed_(std::move(changed)),
      thread_([this] { run(); }) {}

// The eventfd write makes poll report fds[1]. Joining before the closes means the thread never
// polls a closed descriptor.
NftMonitor::~NftMonitor() {
  const std::uint64_t one = 1;
  (void)write(wake_, &one, sizeof one);
  thread_.join();
  close(wake_);
  close(socket_);
}

// Errors of setsockopt are ignored. No announcement is delivered while the membership is dropped.
void NftMonitor::pause() {
  const int group = NFNLGRP_NFTABLES;
  setsockopt(socket_, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &group, sizeof group);
}

void NftMonitor::resume() {
  const int group = NFNLGRP_NFTABLES;
  setsockopt(socket_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
}

void NftMonitor::run() {
  // One recv may hold several messages, walked below with mnl_nlmsg_next.
  std::vector<char> buffer(std::size_t{1} << 16);
  pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
  Gathered gathered;
  while (true) {
    // Blocks with no timeout. Any poll error other than EINTR ends the thread.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before reading, so shutdown is not delayed by a busy socket.
    if (fds[1].revents) return;
    while (true) {
      // MSG_DONTWAIT drains the socket. EAGAIN or any other error except ENOBUFS goes back to
      // poll.
      ssize_t got = recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != ENOBUFS) break;
        // Lost: what the lost announcements said cannot be known.
        gathered = Gathered{};
        NftForeignChange lost;
        lost.announcements_lost = true;
        changed_(lost);
        continue;
      }
      auto* msg = reinterpret_cast<const nlmsghdr*>(buffer.data());
      int left = static_cast<int>(got);
      for (; mnl_nlmsg_ok(msg, left); msg = mnl_nlmsg_next(msg, &left)) {
        // Port 0 is the kernel's own, so it is never skipped.
        if (msg->nlmsg_pid == own_port_ && own_port_ != 0) continue;
        // A generation message ends a commit. A commit that touched no watched table produces no
        // callback.
        if (auto generation = parse_generation(msg)) {
          if (!gathered.any) continue;
          NftForeignChange change = gathered.finish();
          if (!generation->process.empty()) change.by = fmt::format("{}, pid {}", generation->process, generation->pid);
          changed_(change);
          continue;
        }
        auto announcement = read_announcement(msg);
        // Announcements about tables outside tables_ are read and then dropped.
        if (announcement && tables_.contains(announcement->table)) gathered.add(*announcement);
      }
    }
  }
}

}  // namespace hm
