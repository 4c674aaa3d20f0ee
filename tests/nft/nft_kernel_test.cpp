// The nftables engine against the kernel, each test in a private network namespace of its own
// (the test process unshares it first), so nothing here filters the machine.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../support/accept_all.hpp"
#include "../support/cgroup_programs.hpp"
#include "../support/kernel_sandbox.hpp"
#include "../support/mark_probe.hpp"
#include "../support/temp_dir.hpp"
#include "platform/linux/wfp_engine_client.hpp"
#include "service/nft/wfp_engine_nft.hpp"
#include "platform/files.hpp"
#include "service/engine_server.hpp"
#include "wfp/drop_events.hpp"
#include "wfp/filter_removal.hpp"

namespace hm {
namespace {

constexpr Guid SUBLAYER = make_guid("7c2d4e68-8f2b-4a2b-c5fd-0ac3e7d65b02");
constexpr Guid PROVIDER = make_guid("6a1b2d57-7f1a-4f1a-b4ec-f9b2d6c54a01");
constexpr std::uint32_t BLOCKED = 0x0B16212C;  // 11.22.33.44
constexpr std::uint32_t OPEN = 0x16212C37;     // 22.33.44.55
// 2001:db8::1
constexpr std::array<std::uint8_t, 16> BLOCKED_V6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

struct Drops {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<WfpNetEvent> events;
  bool held = false;  // while set, the reader waits in the callback
  static void callback(void* context, const WfpNetEvent* event) {
    auto* self = static_cast<Drops*>(context);
    std::unique_lock lock(self->mutex);
    self->cv.wait(lock, [&] { return !self->held; });
    self->events.push_back(*event);
    self->cv.notify_all();
  }
  void hold(bool hold) {
    std::lock_guard lock(mutex);
    held = hold;
    cv.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= count; });
  }
};

// The engine service in front of `engine`, on a socket in `dir`, and a client of it.
struct ServedEngine {
  ServedEngine(WfpEngineNft& engine, const std::filesystem::path& dir)
      : host{engine, engine.record(), linux_app_id_of_open_file, log} {
    host.session_user = [&engine](WfpSessionHandle session, uid_t user) { engine.set_session_user(session, user); };
    auto listening = EngineServer::listen(host, EngineServerSetup{dir / "engine.sock", std::nullopt, {}});
    EXPECT_TRUE(listening) << (listening ? "" : listening.error());
    if (!listening || ::pipe2(stop, O_CLOEXEC) != 0) return;
    server = std::move(*listening);
    thread = std::thread([this] { server->run(stop[0]); });
    client = std::make_unique<WfpEngineClient>(dir / "engine.sock");
  }
  ~ServedEngine() {
    client.reset();
    if (thread.joinable()) {
      (void)!::write(stop[1], "x", 1);
      thread.join();
    }
    for (int fd : stop)
      if (fd >= 0) ::close(fd);
  }
  ServiceLog log{{}, std::chrono::minutes(1)};
  EngineHost host;
  std::unique_ptr<EngineServer> server;
  int stop[2] = {-1, -1};
  std::thread thread;
  std::unique_ptr<WfpEngineClient> client;
};

// An engine whose drops are named by flow-recording programs, with its subscription to them.
struct NamingEngine {
  std::unique_ptr<WfpEngineNft> engine;
  WfpSessionHandle session;
  WfpSubscriptionHandle subscription;
  ~NamingEngine() {
    if (engine) engine->net_event_unsubscribe(session, subscription);
  }
};

// Has `engine` make the app id `app` from the file its path names, as it does for a client's
// descriptor: only such ids may be named by filters.
void make_known(WfpEngineNft& engine, const std::vector<std::uint8_t>& app) {
  std::vector<std::uint8_t> made;
  ASSERT_EQ(engine.app_id_from_file_name(parse_linux_app_id(app)->path, made), 0u);
  EXPECT_EQ(made, app);
}

class NftKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no private network namespace here";
    if (std::system("ip link set lo up && ip addr add 11.22.33.44/32 dev lo && ip addr add 22.33.44.55/32 dev lo && "
                    "ip addr add 2001:db8::1/128 dev lo nodad") != 0)
      GTEST_SKIP() << "cannot set up the namespace's loopback";
    dir_ = std::filesystem::temp_directory_path() / ("hm-nft-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listener_, 256), 0);
    socklen_t size = sizeof any;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&any), &size);
    port_ = ntohs(any.sin_port);
    acceptor_ = test::accept_all(listener_);
  }
  void TearDown() override {
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) close(listener_);
    test::unmount_below(dir_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Guarded: the persistent table is the engine's alone. Open to others: other programs can change
  // it, and the engine puts back what they change (as where the kernel cannot keep an owned table).
  // The engine's lines go to `diag_`.
  void tell_diag(WfpEngineNft::Setup& setup) {
    setup.diag = [this](std::string_view, std::string_view line) {
      std::lock_guard lock(diag_mutex_);
      diag_.emplace_back(line);
    };
  }
  enum class Tables { Guarded, OpenToOthers };
  std::unique_ptr<WfpEngineNft> open_engine(Tables tables = Tables::Guarded) {
    WfpEngineNft::Setup setup;
    setup.record_file = dir_ / "nft-record";
    setup.guard_persistent_table = tables == Tables::Guarded;
    tell_diag(setup);
    auto engine = WfpEngineNft::open(std::move(setup));
    EXPECT_TRUE(engine) << (engine ? "" : engine.error());
    return engine ? std::move(*engine) : nullptr;
  }

  // 0 when the connect succeeded, else its errno.
  int connect_to(std::uint32_t address) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(address);
    int result = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
    close(fd);
    return result;
  }

  // A program file of the test's own (a copy of /bin/true) and its app id.
  std::vector<std::uint8_t> program(const std::string& name, ExecutableKey* key = nullptr) {
    const std::filesystem::path exe = dir_ / name;
    std::filesystem::copy_file("/bin/true", exe, std::filesystem::copy_options::overwrite_existing);
    std::optional<ExecutableKey> found = executable_key_of(exe);
    EXPECT_TRUE(found);
    if (key && found) *key = *found;
    return make_linux_app_id(exe.string(), found.value_or(ExecutableKey{}), ::geteuid());
  }

  static bool table_present(const char* name) {
    return std::system((std::string("nft list table inet ") + name + " >/dev/null 2>&1").c_str()) == 0;
  }

  // Opens a session with the provider and sublayer and commits one block filter per address.
  WfpSessionHandle session_with_blocks(WfpEngineNft& engine, bool persistent, std::vector<std::uint32_t> addresses,
                                       std::vector<std::uint64_t>* ids = nullptr) {
    WfpSessionHandle s;
    EXPECT_EQ(engine.engine_open(WFP_AUTHN_WINNT, WfpSession{"t", "t", !persistent, 0}, s), 0u);
    engine.provider_add(s, WfpProvider{PROVIDER, "p", "p", persistent});
    engine.sublayer_add(s, WfpSublayer{SUBLAYER, "s", "s", persistent, PROVIDER, 0xF000});
    EXPECT_EQ(engine.transaction_begin(s), 0u);
    for (std::uint32_t a : addresses) {
      WfpFilter f{LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER, PROVIDER, "block", "block", 0x1000, persistent,
                  WFP_ACTION_BLOCK, {WfpRemoteRangeV4{a, a}}};
      std::uint64_t id = 0;
      EXPECT_EQ(engine.filter_add(s, f, id), 0u);
      if (ids) ids->push_back(id);
    }
    EXPECT_EQ(engine.transaction_commit(s), 0u);
    return s;
  }

  // Opens `out` naming the drops of `cgroup`, blocking BLOCKED and BLOCKED_V6, its drops collected
  // into `drops`.
  std::expected<void, std::string> open_naming_engine(NamingEngine& out, const test::TestCgroup& cgroup,
                                                      const std::filesystem::path& record, Drops& drops) {
    auto owners = FlowOwners::attach(cgroup.path());
    if (!owners) return std::unexpected(owners.error());
    WfpEngineNft::Setup setup;
    setup.record_file = record;
    setup.owners = std::move(*owners);
    auto engine = WfpEngineNft::open(std::move(setup));
    if (!engine) return std::unexpected(engine.error());
    out.session = session_with_blocks(**engine, false, {BLOCKED});
    WfpFilter v6{LAYER_ALE_AUTH_CONNECT_V6, SUBLAYER, PROVIDER, "block", "block", 0x1000, false,
                 WFP_ACTION_BLOCK, {WfpRemoteRangeV6{BLOCKED_V6, BLOCKED_V6}}};
    std::uint64_t id = 0;
    if ((*engine)->transaction_begin(out.session) != 0 || (*engine)->filter_add(out.session, v6, id) != 0 ||
        (*engine)->transaction_commit(out.session) != 0)
      return std::unexpected("cannot block the IPv6 address");
    if ((*engine)->set_collect_net_events(out.session, 1) != 0 ||
        (*engine)->net_event_subscribe(out.session, Drops::callback, &drops, out.subscription) != 0)
      return std::unexpected("cannot subscribe to drops");
    out.engine = std::move(*engine);
    return {};
  }

  // Waits for `condition` with a limit far above what it takes, so a loaded machine passes.
  template <class Condition>
  static bool wait_until(Condition&& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  static std::string shell_quoted(const std::string& command) {
    std::string out;
    for (char c : command) {
      if (c == '"' || c == '$' || c == '\\' || c == '`') out += '\\';
      out += c;
    }
    return out;
  }
  std::size_t diag_lines() {
    std::lock_guard lock(diag_mutex_);
    return diag_.size();
  }
  std::vector<std::string> diag_since(std::size_t first) {
    std::lock_guard lock(diag_mutex_);
    return std::vector<std::string>(diag_.begin() + static_cast<std::ptrdiff_t>(first), diag_.end());
  }

  std::filesystem::path dir_;
  std::mutex diag_mutex_;
  std::vector<std::string> diag_;
  int listener_ = -1;
  std::thread acceptor_;
  std::uint16_t port_ = 0;
};

TEST_F(NftKernel, CommittedBlockRefusesAtOnceAndAbortChangesNothing) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  WfpSessionHandle s = session_with_blocks(*engine, false, {BLOCKED});
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
  EXPECT_EQ(connect_to(OPEN), 0);
  EXPECT_TRUE(table_present("harrowmark_session"));
  EXPECT_FALSE(table_present("harrowmark"));

  // Deleted inside a transaction that is aborted: the block stays.
  ASSERT_EQ(engine->transaction_begin(s), 0u);
  auto ids = list_own_filter_ids(*engine, s);
  ASSERT_TRUE(ids);
  for (std::uint64_t id : *ids) engine->filter_delete_by_id(s, id);
  ASSERT_EQ(engine->transaction_abort(s), 0u);
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);

  // Closing the dynamic session takes its table away.
  ASSERT_EQ(engine->engine_close(s), 0u);
  EXPECT_FALSE(table_present("harrowmark_session"));
  EXPECT_EQ(connect_to(BLOCKED), 0);
}

TEST_F(NftKernel, EachRefusedConnectGivesOneDropNamingItsFilter) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  std::vector<std::uint64_t> ids;
  WfpSessionHandle s = session_with_blocks(*engine, false, {BLOCKED, OPEN}, &ids);
  Drops drops;
  WfpSubscriptionHandle sub;
  ASSERT_EQ(engine->set_collect_net_events(s, 1), 0u);
  ASSERT_EQ(engine->net_event_subscribe(s, Drops::callback, &drops, sub), 0u);
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
  EXPECT_EQ(connect_to(OPEN), ECONNREFUSED);
  ASSERT_TRUE(drops.wait_for(2));
  engine->net_event_unsubscribe(s, sub);
  ASSERT_EQ(drops.events.size(), 2u);  // delivered in order: nothing came twice before the second
  for (std::size_t i = 0; i < 2; ++i) {
    const WfpNetEvent& e = drops.events[i];
    ASSERT_TRUE(e.classify_drop);
    EXPECT_EQ(e.classify_drop->filter_id, ids[i]);
    EXPECT_EQ(e.header.remote_addr_v4, i == 0 ? BLOCKED : OPEN);
    EXPECT_EQ(e.header.remote_port, port_);
    EXPECT_EQ(e.header.ip_protocol, 6);
  }
}

// Sends one packet of `protocol` to `address` (port `port` for UDP; an ICMP echo request on a
// raw socket for ICMP), as a program that is not a TCP client would.
void send_packet(int protocol, std::uint32_t address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address);
  int fd = protocol == IPPROTO_UDP ? socket(AF_INET, SOCK_DGRAM, 0) : socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  const std::uint8_t echo[8] = {8, 0, 0xF7, 0xFF, 0, 0, 0, 0};  // type 8, checksum of the rest
  sendto(fd, echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

// A refused packet is reported with its own protocol: a UDP datagram and a ping as well as a
// TCP connect.
TEST_F(NftKernel, RefusedPacketsAreReportedWithTheirProtocol) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  WfpSessionHandle s = session_with_blocks(*engine, false, {BLOCKED});
  Drops drops;
  WfpSubscriptionHandle sub;
  ASSERT_EQ(engine->set_collect_net_events(s, 1), 0u);
  ASSERT_EQ(engine->net_event_subscribe(s, Drops::callback, &drops, sub), 0u);
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
  send_packet(IPPROTO_UDP, BLOCKED, 5353);
  send_packet(IPPROTO_ICMP, BLOCKED, 0);
  ASSERT_TRUE(drops.wait_for(3));
  engine->net_event_unsubscribe(s, sub);
  std::vector<std::pair<int, std::uint16_t>> seen;
  for (const WfpNetEvent& e : drops.events) seen.emplace_back(e.header.ip_protocol, e.header.remote_port);
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::uint16_t>>{{IPPROTO_TCP, port_}, {IPPROTO_UDP, 5353}, {IPPROTO_ICMP, 0}}));
}

// Drops the kernel could not hand over while the reader was behind are counted and reported,
// those at the very end of the burst too, with no later drop to show a gap: what was delivered
// and what was reported lost add up.
TEST_F(NftKernel, DropsLostWhileTheReaderIsBehindAreReported) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  WfpSessionHandle s = session_with_blocks(*engine, false, {BLOCKED});
  engine->shrink_drop_buffer(1);  // the kernel's smallest: a handful of drops fill it
  struct Counts {
    std::mutex mutex;
    std::condition_variable cv;
    bool held = true;
    std::uint64_t delivered = 0, lost = 0;
    static void callback(void* context, const WfpNetEvent* event) {
      auto* self = static_cast<Counts*>(context);
      std::unique_lock lock(self->mutex);
      self->cv.wait(lock, [&] { return !self->held; });  // the reader stops here meanwhile
      if (event->type == WFP_NET_EVENT_TYPE_DROPS_LOST) self->lost += event->drops_lost;
      else ++self->delivered;
      self->cv.notify_all();
    }
  } counts;
  WfpSubscriptionHandle sub;
  ASSERT_EQ(engine->set_collect_net_events(s, 1), 0u);
  ASSERT_EQ(engine->net_event_subscribe(s, Counts::callback, &counts, sub), 0u);
  const std::uint64_t sent = 500;
  for (std::uint64_t i = 0; i < sent; ++i) send_packet(IPPROTO_UDP, BLOCKED, 5353);
  std::unique_lock lock(counts.mutex);
  counts.held = false;
  counts.cv.notify_all();
  counts.cv.wait_for(lock, std::chrono::seconds(30), [&] { return counts.delivered + counts.lost >= sent; });
  EXPECT_EQ(counts.delivered + counts.lost, sent) << counts.delivered << " delivered, " << counts.lost << " reported lost";
  EXPECT_GT(counts.lost, 0u);
  lock.unlock();
  engine->net_event_unsubscribe(s, sub);
}

// A refused TCP connect, a refused datagram and refused datagrams of sockets connected before
// they sent (IPv4 and IPv6), of a program without any rule, name the process that sent them, its
// executable and the packet's own source address; its sockets keep mark 0.
TEST_F(NftKernel, ADropNamesTheProcessThatSentItWithoutAnyRule) {
  if (auto reason = test::kernel_sandbox_unavailable()) GTEST_SKIP() << *reason;
  auto cgroup = test::TestCgroup::create();
  if (!cgroup) GTEST_SKIP() << cgroup.error();
  Drops drops;
  NamingEngine naming;
  auto opened = open_naming_engine(naming, **cgroup, dir_ / "nft-record", drops);
  ASSERT_TRUE(opened) << opened.error();

  const std::filesystem::path program = test::copy_probe(dir_, "no-rule");
  test::Probe probe(program, cgroup->get(), test::Privileges::Root);
  const std::string blocked = "11.22.33.44 " + std::to_string(port_);
  EXPECT_EQ(probe.ask("socket tcp 4"), "mark 0");
  EXPECT_EQ(probe.ask("connect " + blocked), "mark 0");
  EXPECT_EQ(probe.ask("socket udp 4"), "mark 0");
  probe.ask("sendto 11.22.33.44 5353");  // refused: an error or the mark
  EXPECT_EQ(probe.ask("socket udp 4"), "mark 0");
  EXPECT_EQ(probe.ask("connect 11.22.33.44 53"), "mark 0");
  probe.ask("send");
  EXPECT_EQ(probe.ask("socket udp 6"), "mark 0");
  EXPECT_EQ(probe.ask("connect 2001:db8::1 53"), "mark 0");
  probe.ask("send");
  ASSERT_TRUE(drops.wait_for(4));
  std::lock_guard lock(drops.mutex);
  std::set<std::pair<int, bool>> kinds;  // (protocol, IPv6)
  for (const WfpNetEvent& e : drops.events) {
    const bool v6 = e.header.ip_version == WfpIpVersion::V6;
    SCOPED_TRACE(fmt::format("protocol {}{}, remote port {}", e.header.ip_protocol, v6 ? " (IPv6)" : "",
                             e.header.remote_port));
    kinds.emplace(e.header.ip_protocol, v6);
    EXPECT_EQ(e.header.process_id, static_cast<std::uint32_t>(probe.pid()));
    EXPECT_EQ(app_path_from_app_id(e.header.app_id), std::filesystem::canonical(program).string());
    // The source the route gives a local address.
    if (v6) EXPECT_EQ(e.header.local_addr_v6, BLOCKED_V6);
    else EXPECT_EQ(e.header.local_addr_v4, BLOCKED);
    EXPECT_NE(e.header.local_port, 0);
  }
  EXPECT_EQ(kinds, (std::set<std::pair<int, bool>>{{IPPROTO_TCP, false}, {IPPROTO_UDP, false}, {IPPROTO_UDP, true}}));
}

// The service may not look into another user's process, and a process may end before its drop
// is read: the program is named all the same, by its full path across the mounts above it.
TEST_F(NftKernel, AnEndedProcessOfAnotherUserIsNamedByItsFullPath) {
  if (auto reason = test::kernel_sandbox_unavailable()) GTEST_SKIP() << *reason;
  auto cgroup = test::TestCgroup::create();
  if (!cgroup) GTEST_SKIP() << cgroup.error();
  // A mount of the test's own, gone with the process.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const std::filesystem::path top = dir_ / "tmpfs";
  std::filesystem::create_directory(top);
  ASSERT_EQ(mount("tmpfs", top.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  std::filesystem::create_directories(top / "deep" / "folder");
  const std::filesystem::path program = test::copy_probe(top / "deep" / "folder", "elsewhere");
  Drops drops;
  NamingEngine naming;
  auto opened = open_naming_engine(naming, **cgroup, dir_ / "nft-record", drops);
  ASSERT_TRUE(opened) << opened.error();

  // The reader waits on a drop of ours until the probe has ended.
  drops.hold(true);
  send_packet(IPPROTO_UDP, BLOCKED, 5353);
  pid_t pid = 0;
  {
    test::Probe probe(program, cgroup->get(), test::Privileges::Nobody);
    pid = probe.pid();
    EXPECT_EQ(probe.ask("socket udp 4"), "mark 0");
    EXPECT_EQ(probe.ask("connect 11.22.33.44 53"), "mark 0");
    probe.ask("send");
  }
  drops.hold(false);
  ASSERT_TRUE(drops.wait_for(2));
  std::lock_guard lock(drops.mutex);
  const WfpNetEvent& e = drops.events[1];
  EXPECT_EQ(e.header.process_id, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(app_path_from_app_id(e.header.app_id), std::filesystem::canonical(program).string());
  EXPECT_EQ(umount2(top.c_str(), MNT_DETACH), 0);
}

// A program deleted and another copied where the file system gives the new file the old one's
// inode number (as ext4 does): the new program's drops name the new program, as root and as
// another user, never the one that had the inode before.
TEST_F(NftKernel, ADropNamesTheProgramThatHoldsAReusedInodeNow) {
  if (auto reason = test::kernel_sandbox_unavailable()) GTEST_SKIP() << *reason;
  auto cgroup = test::TestCgroup::create();
  if (!cgroup) GTEST_SKIP() << cgroup.error();
  // A small file system of the test's own, gone with the process, where freed inodes come back.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const std::filesystem::path image = dir_ / "ext4.img", top = dir_ / "ext4";
  std::filesystem::create_directory(top);
  const std::string made = "truncate -s 16M " + image.string() + " && mkfs.ext4 -q -F " + image.string() +
                           " >/dev/null 2>&1 && mount -o loop " + image.string() + " " + top.string();
  if (std::system(made.c_str()) != 0) GTEST_SKIP() << "the kernel cannot mount an ext4 image here";
  std::filesystem::create_directory(top / "x");
  Drops drops;
  NamingEngine naming;
  auto opened = open_naming_engine(naming, **cgroup, dir_ / "nft-record", drops);
  ASSERT_TRUE(opened) << opened.error();

  // The path each drop of a run of `program` names.
  std::size_t seen = 0;
  auto drop_names = [&](const std::filesystem::path& program, test::Privileges privileges) {
    {
      test::Probe probe(program, cgroup->get(), privileges);
      EXPECT_EQ(probe.ask("socket udp 4"), "mark 0");
      EXPECT_EQ(probe.ask("connect 11.22.33.44 53"), "mark 0");
      probe.ask("send");
    }
    EXPECT_TRUE(drops.wait_for(++seen));
    std::lock_guard lock(drops.mutex);
    return app_path_from_app_id(drops.events.back().header.app_id);
  };
  for (test::Privileges privileges : {test::Privileges::Root, test::Privileges::Nobody}) {
    SCOPED_TRACE(privileges == test::Privileges::Root ? "as root" : "as nobody");
    const std::filesystem::path old_tool = test::copy_probe(top / "x", "old-tool");
    const std::uint64_t inode = executable_key_of(old_tool)->inode;
    EXPECT_EQ(drop_names(old_tool, privileges), old_tool.string());
    std::filesystem::remove(old_tool);
    const std::filesystem::path new_browser = test::copy_probe(top / "x", "new-browser");
    ASSERT_EQ(executable_key_of(new_browser)->inode, inode) << "the file system gave the new file another inode";
    EXPECT_EQ(drop_names(new_browser, privileges), new_browser.string());
    std::filesystem::remove(new_browser);
  }
  EXPECT_EQ(umount2(top.c_str(), MNT_DETACH), 0);
}

// What a test that failed before its own unmount left mounted below its folder is detached with
// the folder, however its name is written in the mounts file.
TEST(TempDirMounts, AFolderIsRemovedWithWhatWasLeftMountedBelowIt) {
  const std::pair<std::string, std::string> names[] = {
      {"/tmp/a\\040b", "/tmp/a b"}, {"/t\\011x\\012y\\134z", "/t\tx\ny\\z"}, {"/tmp/plain", "/tmp/plain"},
      {"/tmp/\\04", "/tmp/\\04"}, {"/tmp/\\089", "/tmp/\\089"}};
  for (const auto& [field, point] : names) EXPECT_EQ(test::decode_mount_point(field), point) << field;

  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  std::filesystem::path folder;
  {
    test::TempDir dir;
    folder = dir.path();
    const std::filesystem::path outer = folder / "with space";
    const std::filesystem::path inner = outer / "back\\slash";
    std::filesystem::create_directory(outer);
    ASSERT_EQ(mount("tmpfs", outer.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    std::filesystem::create_directory(inner);
    ASSERT_EQ(mount("tmpfs", inner.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    std::ofstream(inner / "file") << "left";
  }
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

TEST(NflogGaps, CountWhatTheNumbersSkip) {
  struct Case {
    std::vector<std::uint32_t> numbers;
    std::uint64_t lost;
  };
  const Case cases[] = {
      {{7, 8, 9}, 0},
      {{7, 9, 12}, 3},
      {{0xFFFFFFFE, 0xFFFFFFFF, 0, 2}, 1},  // on past the largest number
      {{10, 4, 5}, 0},                       // one that came late is no gap
  };
  for (const Case& c : cases) {
    NflogGaps gaps;
    std::uint64_t lost = 0;
    for (std::uint32_t n : c.numbers) lost += gaps.lost_before(n);
    EXPECT_EQ(lost, c.lost) << testing::PrintToString(c.numbers);
  }
}

TEST_F(NftKernel, PersistentFiltersOutliveTheEngineAndAreTakenOverAndRemoved) {
  {
    auto engine = open_engine();
    ASSERT_TRUE(engine);
    session_with_blocks(*engine, true, {BLOCKED});
  }
  EXPECT_TRUE(table_present("harrowmark"));
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);

  // The kernel lost the table (a flushed ruleset): the next engine installs it from its record.
  ASSERT_EQ(std::system("nft delete table inet harrowmark"), 0);
  EXPECT_EQ(connect_to(BLOCKED), 0);
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
  EXPECT_EQ(count_leftover_persistent(engine.get()), 1u);

  auto removed = remove_all_rules(engine.get());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(table_present("harrowmark"));
  EXPECT_EQ(connect_to(BLOCKED), 0);
}

// While the engine runs, no other program changes its persistent table: a flushed ruleset leaves it
// whole, and every change of it is refused. A table an earlier run left open to every program is
// made the engine's own at once, and the table is kept when the engine ends, for the next run to
// take over.
TEST_F(NftKernel, NoOtherProgramChangesThePersistentTableWhileTheEngineRuns) {
  {
    auto open = open_engine(Tables::OpenToOthers);
    ASSERT_TRUE(open);
    session_with_blocks(*open, true, {BLOCKED});
  }
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
  EXPECT_TRUE(std::ranges::any_of(diag_since(0), [](const std::string& line) {
    return line.find("table harrowmark was open to every program") != std::string::npos;
  })) << testing::PrintToString(diag_since(0));
  const std::string set = "$(nft list table inet harrowmark | awk '$1 == \"set\" && $2 ~ /^g/ {print $2; exit}')";
  const std::string chain = "$(nft list table inet harrowmark | awk '$1 == \"chain\" {print $2; exit}')";
  struct Case {
    std::string command;
    bool refused;  // else it does its work, but not on our table
  };
  const Case cases[] = {
      {"nft flush ruleset", false},
      {"for i in 1 2 3; do nft flush ruleset; sleep 0.01; done", false},
      {"nft delete table inet harrowmark", true},
      {"nft flush set inet harrowmark " + set, true},
      {"nft add element inet harrowmark " + set + " '{ 22.33.44.55 }'", true},
      {"nft insert rule inet harrowmark " + chain + " ip daddr 11.22.33.44 accept", true},
      {"nft -f - <<'T'\ndelete table inet harrowmark\ntable inet harrowmark {\n chain c {\n  type filter hook output "
       "priority 0; policy accept;\n }\n}\nT",
       true},
  };
  const std::uint64_t batches = engine->batches_sent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const int status = std::system(("bash -c \"" + shell_quoted(c.command) + "\" 2>/dev/null").c_str());
    EXPECT_EQ(status != 0, c.refused);
    EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
    EXPECT_EQ(connect_to(OPEN), 0);
  }
  EXPECT_EQ(engine->batches_sent(), batches) << "nothing was there to put back";
  EXPECT_EQ(engine->not_filtering(), "");

  engine.reset();
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
  auto next = open_engine();
  ASSERT_TRUE(next);
  EXPECT_NE(std::system("nft delete table inet harrowmark 2>/dev/null"), 0);
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
}

// Connects to an address again and again on a thread of its own, until stopped: how many were
// tried and how many got through.
class ConnectLoop {
 public:
  template <class Connect>
  explicit ConnectLoop(Connect connect)
      : thread_([this, connect] {
          while (!stop_) {
            if (connect() == 0) ++through_;
            ++tried_;
          }
        }) {}
  ~ConnectLoop() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int tried() const { return tried_; }
  int through() const { return through_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> tried_{0}, through_{0};
  std::thread thread_;
};

// The persistent table changes hands with the mode of the engine that starts (the engine's own,
// or open to every program), also when the record was set aside and the engine starts from no
// filters: a connect loop on a blocked address never gets through across the switch, the table
// is as the new engine wants it from its first write, and commits go on as usual afterwards.
TEST_F(NftKernel, ThePersistentTableChangesHandsWithoutLettingABlockedConnectThrough) {
  struct Case {
    Tables before, after;
    bool record_set_aside;
  };
  const Case cases[] = {
      {Tables::OpenToOthers, Tables::Guarded, false}, {Tables::Guarded, Tables::OpenToOthers, false},
      {Tables::Guarded, Tables::Guarded, true},       {Tables::OpenToOthers, Tables::Guarded, true},
      {Tables::Guarded, Tables::OpenToOthers, true},
  };
  // Enough ranges that a table written again in one batch takes a while to commit.
  std::vector<std::uint32_t> blocked{BLOCKED};
  for (std::uint32_t i = 0; i < 4'000; ++i) blocked.push_back(0x01000000 + i * 4);
  auto table_is_engines_alone = [] { return std::system("nft delete table inet harrowmark 2>/dev/null") != 0; };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} then {}{}", c.before == Tables::Guarded ? "guarded" : "open",
                             c.after == Tables::Guarded ? "guarded" : "open",
                             c.record_set_aside ? ", record set aside" : ""));
    {
      auto engine = open_engine(c.before);
      ASSERT_TRUE(engine);
      session_with_blocks(*engine, true, blocked);
    }
    if (c.record_set_aside) std::filesystem::resize_file(dir_ / "nft-record", 5);
    const std::size_t lines = diag_lines();
    ConnectLoop loop([this] { return connect_to(BLOCKED); });
    auto engine = open_engine(c.after);
    ASSERT_TRUE(engine);
    // Ours from the start where the kernel lets it be taken back as it is.
    if (c.record_set_aside && c.before == Tables::Guarded && c.after == Tables::Guarded) {
      EXPECT_TRUE(table_is_engines_alone());
    }
    WfpSessionHandle s = session_with_blocks(*engine, true, blocked);
    EXPECT_TRUE(wait_until([&] { return loop.tried() > 200; }));
    loop.stop();
    EXPECT_EQ(loop.through(), 0) << "of " << loop.tried() << "; " << testing::PrintToString(diag_since(lines));
    EXPECT_EQ(table_is_engines_alone(), c.after == Tables::Guarded);
    if (c.after == Tables::OpenToOthers) {  // deleted just now: put back
      EXPECT_TRUE(wait_until([&] { return connect_to(BLOCKED) == ECONNREFUSED; }));
    }
    // Applies go on as before.
    WfpFilter f{LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER, PROVIDER, "block", "block", 0x1000, true, WFP_ACTION_BLOCK,
                {WfpRemoteRangeV4{OPEN, OPEN}}};
    std::uint64_t id = 0;
    ASSERT_EQ(engine->transaction_begin(s), 0u);
    ASSERT_EQ(engine->filter_add(s, f, id), 0u);
    EXPECT_EQ(engine->transaction_commit(s), 0u);
    EXPECT_EQ(connect_to(OPEN), ECONNREFUSED);
    EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
    for (const std::string& line : diag_since(lines))
      EXPECT_EQ(line.find("failed"), std::string::npos) << line;
    auto removed = remove_all_rules(engine.get());
    ASSERT_TRUE(removed);
    engine.reset();
    EXPECT_EQ(std::system("nft list tables | grep -q harrowmark"), 256) << "tables left";
    std::filesystem::remove(dir_ / "nft-record");
  }
}

// After the record was set aside, the first commit takes the kernel's table back and writes
// what it wants into it, chains the table lacks included, and the next start writes its record
// into the table as it finds it.
TEST_F(NftKernel, ACommitAfterASetAsideRecordAddsTheChainsTheTableLacks) {
  constexpr Guid OTHER_SUBLAYER = make_guid("11111111-8f2b-4a2b-c5fd-0ac3e7d65b02");
  auto commit = [&](WfpEngineNft& engine, const Guid& sublayer, std::uint32_t address) {
    WfpSessionHandle s;
    EXPECT_EQ(engine.engine_open(WFP_AUTHN_WINNT, WfpSession{"t", "t", false, 0}, s), 0u);
    engine.provider_add(s, WfpProvider{PROVIDER, "p", "p", true});
    engine.sublayer_add(s, WfpSublayer{sublayer, "s", "s", true, PROVIDER, 0xF000});
    WfpFilter f{LAYER_ALE_AUTH_CONNECT_V4, sublayer, PROVIDER, "b", "b", 0x1000, true, WFP_ACTION_BLOCK,
                {WfpRemoteRangeV4{address, address}}};
    std::uint64_t id = 0;
    EXPECT_EQ(engine.transaction_begin(s), 0u);
    EXPECT_EQ(engine.filter_add(s, f, id), 0u);
    return engine.transaction_commit(s);
  };
  {
    auto engine = open_engine();
    ASSERT_TRUE(engine);
    ASSERT_EQ(commit(*engine, OTHER_SUBLAYER, BLOCKED), 0u);
  }
  std::filesystem::resize_file(dir_ / "nft-record", 5);
  {
    auto engine = open_engine();
    ASSERT_TRUE(engine);
    EXPECT_EQ(commit(*engine, SUBLAYER, OPEN), 0u);
    EXPECT_EQ(connect_to(OPEN), ECONNREFUSED);
    EXPECT_EQ(connect_to(BLOCKED), 0);
    EXPECT_EQ(commit(*engine, OTHER_SUBLAYER, BLOCKED), 0u);
    EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
  }
  // The kernel lost a chain the record has: the next start puts it back.
  ASSERT_EQ(std::system("nft delete table inet harrowmark && nft add table inet harrowmark"), 0);
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(connect_to(OPEN), ECONNREFUSED);
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
  for (const std::string& line : diag_) EXPECT_EQ(line.find("refused"), std::string::npos) << line;
}

// Another program's change to our tables is undone by itself, in persistent mode, with a
// wfp-diag.log line that says what was found; a commit of ours puts a lost table back too.
TEST_F(NftKernel, ChangesByAnotherProgramAreUndoneAndSaid) {
  auto engine = open_engine(Tables::OpenToOthers);
  ASSERT_TRUE(engine);
  WfpSessionHandle s = session_with_blocks(*engine, true, {BLOCKED});
  const std::string set = "$(nft list table inet harrowmark | awk '$1 == \"set\" && $2 ~ /^g/ {print $2; exit}')";
  const std::string chain = "$(nft list table inet harrowmark | awk '$1 == \"chain\" {print $2; exit}')";
  struct Case {
    std::string command;
    std::string found;
  };
  const Case cases[] = {
      {"nft flush ruleset", "table harrowmark: table deleted"},
      {"nft flush set inet harrowmark " + set, "element deleted from set"},
      {"nft add element inet harrowmark " + set + " '{ 22.33.44.55 }'", "element added to set"},
      {"c=" + chain + "; nft -a list chain inet harrowmark $c | awk -v c=$c '/reject/ "
       "{print \"delete rule inet harrowmark \" c \" handle \" $NF}' | nft -f -",
       "rule deleted from chain"},
      {"nft insert rule inet harrowmark " + chain + " ip daddr 11.22.33.44 accept", "rule added to chain"},
      // Each flush but the first comes while the last one is being put back.
      {"for i in 1 2 3; do nft flush ruleset; sleep 0.01; done", "table harrowmark: table deleted"},
      {"nft -f - <<'T'\ndelete table inet harrowmark\ntable inet harrowmark {\n chain c {\n  type filter hook output "
       "priority 0; policy accept;\n }\n}\nT",
       "table harrowmark: table deleted"},
      // A loop of them: the tables come back once it ends.
      {"end=$((SECONDS + 3)); while [ $SECONDS -lt $end ]; do nft flush ruleset; sleep 0.01; done",
       "table harrowmark: table deleted"},
  };
  auto as_recorded = [&] { return connect_to(BLOCKED) == ECONNREFUSED && connect_to(OPEN) == 0; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(as_recorded());
    const std::size_t lines = diag_lines();
    ASSERT_EQ(std::system(("bash -c \"" + shell_quoted(c.command) + "\"").c_str()), 0);
    auto said = [&] {
      for (const std::string& line : diag_since(lines))
        if (line.find("tables changed by another program (nft, pid ") != std::string::npos &&
            line.find(c.found) != std::string::npos && line.ends_with("; put back as the filter record says"))
          return true;
      return false;
    };
    EXPECT_TRUE(wait_until([&] { return said() && as_recorded(); })) << testing::PrintToString(diag_since(lines));
    // Back for good: nothing of the change is left to undo them again.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(connect_to(BLOCKED), ECONNREFUSED) << "connect " << i;
    EXPECT_TRUE(wait_until([&] { return engine->not_filtering().empty(); })) << engine->not_filtering();
  }

  // Lost while the engine was not listening (a table of ours taken away in a commit that also
  // took the generation's announcement away cannot be made here): the next commit, changed or
  // not, finds it gone and writes it again.
  ASSERT_EQ(std::system("nft delete table inet harrowmark"), 0);
  ASSERT_EQ(engine->transaction_begin(s), 0u);
  ASSERT_EQ(engine->transaction_commit(s), 0u);
  EXPECT_TRUE(wait_until(as_recorded));
}

// A table lost again after a commit changed it comes back as that commit wrote it, not as it
// was put back the time before.
TEST_F(NftKernel, ALostTableComesBackAsTheLatestCommitWroteIt) {
  auto engine = open_engine(Tables::OpenToOthers);
  ASSERT_TRUE(engine);
  std::vector<std::uint64_t> ids;
  WfpSessionHandle s = session_with_blocks(*engine, true, {BLOCKED}, &ids);
  for (int flush = 0; flush < 2; ++flush) {
    ASSERT_EQ(std::system("nft flush ruleset"), 0);
    EXPECT_TRUE(wait_until([&] { return connect_to(BLOCKED) == ECONNREFUSED && connect_to(OPEN) == 0; }));
  }
  ASSERT_EQ(engine->transaction_begin(s), 0u);
  ASSERT_EQ(engine->filter_delete_by_id(s, ids.at(0)), 0u);
  WfpFilter f{LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER, PROVIDER, "block", "block", 0x1000, true, WFP_ACTION_BLOCK,
              {WfpRemoteRangeV4{OPEN, OPEN}}};
  std::uint64_t id = 0;
  ASSERT_EQ(engine->filter_add(s, f, id), 0u);
  ASSERT_EQ(engine->transaction_commit(s), 0u);
  ASSERT_EQ(std::system("nft flush ruleset"), 0);
  EXPECT_TRUE(wait_until([&] { return connect_to(OPEN) == ECONNREFUSED && connect_to(BLOCKED) == 0; }));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(connect_to(BLOCKED), 0) << "connect " << i;
}

// A few elements or one rule changed by another program in a large table are put back by a
// change of them alone: the set of 20,000 ranges is not written again.
TEST_F(NftKernel, AFewChangedElementsOrARuleArePutBackAlone) {
  auto engine = open_engine(Tables::OpenToOthers);
  ASSERT_TRUE(engine);
  std::vector<std::uint32_t> many{BLOCKED};
  for (std::uint32_t i = 0; i < 4'000; ++i) many.push_back(0x01000000 + i * 4);
  session_with_blocks(*engine, true, many);
  const std::string set = "$(nft -t list sets inet | awk '$1 == \"set\" && $2 ~ /^g/ {print $2; exit}')";
  const std::string chain = "$(nft -t list table inet harrowmark | awk '$1 == \"chain\" {print $2; exit}')";
  struct Case {
    std::string command;
    std::string found;
  };
  const Case cases[] = {
      {"nft add element inet harrowmark " + set + " '{ 22.33.44.55 }'", "element added to set"},
      {"nft delete element inet harrowmark " + set + " '{ 11.22.33.44 }'", "element deleted from set"},
      {"nft insert rule inet harrowmark " + chain + " ip daddr 11.22.33.44 accept", "rule added to chain"},
  };
  auto as_recorded = [&] { return connect_to(BLOCKED) == ECONNREFUSED && connect_to(OPEN) == 0; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(as_recorded());
    const std::size_t lines = diag_lines();
    const std::uint64_t messages = engine->messages_sent();
    ASSERT_EQ(std::system(("bash -c \"" + shell_quoted(c.command) + "\"").c_str()), 0);
    auto said = [&] {
      return std::ranges::any_of(diag_since(lines), [&](const std::string& line) {
        return line.find(c.found) != std::string::npos && line.ends_with("; put back as the filter record says");
      });
    };
    EXPECT_TRUE(wait_until([&] { return said() && as_recorded(); })) << testing::PrintToString(diag_since(lines));
    // The table's message, the element or rule messages, the stamp: 40,000 elements would take 27.
    // On a loaded machine the announcement can come after a pass that already found the change
    // and put it back, and the change alone is put back once more.
    EXPECT_LE(engine->messages_sent() - messages, 2 * 12u);
  }
}

// Elements another program adds to our sets while a large write of ours commits (its monitor
// paused, so nothing is heard of them) are found by reading the sets back, and taken out.
TEST_F(NftKernel, ElementsAddedUnheardDuringALargeWriteAreTakenOut) {
  auto engine = open_engine(Tables::OpenToOthers);
  ASSERT_TRUE(engine);
  // Ranges below OPEN, enough for a batch that pauses the monitor; OPEN then lies in the span of
  // the last part of the set, whichever part an element is added to.
  std::vector<std::uint32_t> many{BLOCKED};
  for (std::uint32_t i = 0; i < 60'000; ++i) many.push_back(0x16000000 + i * 4);
  engine->run_during_next_quiet_write([] {
    (void)std::system(
        "for s in $(nft -t list sets inet | awk '$1 == \"set\" && $2 ~ /^g/ {print $2}'); do "
        "nft add element inet harrowmark $s '{ 22.33.44.55 }'; done");
  });
  const std::size_t lines = diag_lines();
  session_with_blocks(*engine, true, many);
  auto said = [&] {
    return std::ranges::any_of(diag_since(lines), [](const std::string& line) {
      return line.find("elements changed while the tables were written") != std::string::npos;
    });
  };
  EXPECT_TRUE(wait_until([&] { return said() && connect_to(BLOCKED) == ECONNREFUSED && connect_to(OPEN) == 0; }))
      << testing::PrintToString(diag_since(lines));
}

// A repair the kernel refuses (a socket of another program owns a table of our name) is said in
// the log and by the engine, to every client through the service, until the tables are back.
TEST_F(NftKernel, ARefusedRepairIsToldUntilTheTablesAreBack) {
  auto engine = open_engine(Tables::OpenToOthers);
  ASSERT_TRUE(engine);
  session_with_blocks(*engine, true, {BLOCKED});
  ServedEngine served(*engine, dir_);
  ASSERT_TRUE(served.client);
  WfpEngineClient& client = *served.client;
  WfpSessionHandle watching;
  ASSERT_EQ(client.engine_open(WFP_AUTHN_WINNT, WfpSession{"w", "w", true, 0}, watching), 0u);
  EXPECT_EQ(client.not_filtering(watching), "");

  const std::size_t lines = diag_lines();
  auto squatter = NftSocket::open();
  ASSERT_TRUE(squatter);
  NftBatch take;
  take.sync_table(nullptr, true, NftTable{std::string(NFT_PERSISTENT_TABLE), false, false, {}}, {}, {}, NFT_LOG_GROUP);
  take.create_table_and_sets(NftTable{std::string(NFT_PERSISTENT_TABLE), true, false, {}});
  ASSERT_TRUE((*squatter)->send(take));
  EXPECT_TRUE(wait_until([&] { return !client.not_filtering(watching).empty(); }));
  EXPECT_NE(client.not_filtering(watching).find("could not be put back"), std::string::npos)
      << client.not_filtering(watching);
  EXPECT_TRUE(std::ranges::any_of(diag_since(lines), [](const std::string& line) {
    return line.find("not put back; trying again") != std::string::npos;
  })) << testing::PrintToString(diag_since(lines));
  EXPECT_EQ(connect_to(BLOCKED), 0);

  squatter->reset();  // its table goes with its socket
  EXPECT_TRUE(wait_until([&] { return client.not_filtering(watching).empty() && connect_to(BLOCKED) == ECONNREFUSED; }))
      << client.not_filtering(watching);
  client.engine_close(watching);
}

// A program that flushes the ruleset over and over, more slowly than each repair takes, leaves
// the tables whole for moments in between: the engine says all the same that another program
// keeps changing them, until they stay as the record says.
TEST_F(NftKernel, AProgramThatKeepsChangingTheTablesIsToldUntilTheyStayBack) {
  auto engine = open_engine(Tables::OpenToOthers);
  ASSERT_TRUE(engine);
  session_with_blocks(*engine, true, {BLOCKED});
  const std::filesystem::path stop = dir_ / "stop";
  std::thread loop([&] {
    (void)std::system(("bash -c 'while [ ! -e " + stop.string() + " ]; do nft flush ruleset; sleep 0.2; done'").c_str());
  });
  const bool told = wait_until([&] { return engine->not_filtering() == "another program keeps changing the filter tables"; });
  std::ofstream{stop};
  loop.join();
  EXPECT_TRUE(told) << engine->not_filtering();
  EXPECT_TRUE(wait_until([&] { return engine->not_filtering().empty() && connect_to(BLOCKED) == ECONNREFUSED; }))
      << engine->not_filtering();
}

TEST_F(NftKernel, AnUnchangedReplaceSendsNothingAndAChangeOnlyTheDifference) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  std::vector<std::uint32_t> many;
  for (std::uint32_t i = 0; i < 5000; ++i) many.push_back(0x01000000 + i * 4);
  WfpSessionHandle s = session_with_blocks(*engine, false, many);
  const std::uint64_t batches = engine->batches_sent();
  auto replace = [&](const std::vector<std::uint32_t>& addresses) {
    ASSERT_EQ(engine->transaction_begin(s), 0u);
    auto ids = list_own_filter_ids(*engine, s);
    ASSERT_TRUE(ids);
    for (std::uint64_t id : *ids) engine->filter_delete_by_id(s, id);
    for (std::uint32_t a : addresses) {
      WfpFilter f{LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER, PROVIDER, "block", "block", 0x1000, false,
                  WFP_ACTION_BLOCK, {WfpRemoteRangeV4{a, a}}};
      std::uint64_t id = 0;
      ASSERT_EQ(engine->filter_add(s, f, id), 0u);
    }
    ASSERT_EQ(engine->transaction_commit(s), 0u);
  };
  replace(many);
  EXPECT_EQ(engine->batches_sent(), batches);
  many.back() = BLOCKED;
  replace(many);
  EXPECT_EQ(engine->batches_sent(), batches + 1);
  EXPECT_LE(engine->last_batch_messages(), 5u);  // one delete and one add of elements, and the stamp
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
}

// A block set large enough to be split into parts: the kernel refuses in every part, lets
// through what lies between, and a change in one part keeps it so.
TEST_F(NftKernel, ASplitSetRefusesInEveryPart) {
  const std::uint32_t first = 0x0A000000, middle = first + 50'000 * 4, last = first + 99'999 * 4, gap = first + 1;
  for (std::uint32_t a : {first, middle, last, gap}) {
    const std::string add = fmt::format("ip addr add {}.{}.{}.{}/32 dev lo", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
    ASSERT_EQ(std::system(add.c_str()), 0) << add;
  }
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  std::vector<std::uint32_t> many;
  for (std::uint32_t i = 0; i < 100'000; ++i) many.push_back(first + i * 4);
  WfpSessionHandle s = session_with_blocks(*engine, false, many);
  for (std::uint32_t a : {first, middle, last}) EXPECT_EQ(connect_to(a), ECONNREFUSED) << std::hex << a;
  EXPECT_EQ(connect_to(gap), 0);

  ASSERT_EQ(engine->transaction_begin(s), 0u);
  auto ids = list_own_filter_ids(*engine, s);
  ASSERT_TRUE(ids);
  for (std::uint64_t id : *ids) engine->filter_delete_by_id(s, id);
  many[50'000] = BLOCKED;
  for (std::uint32_t a : many) {
    WfpFilter f{LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER, PROVIDER, "block", "block", 0x1000, false, WFP_ACTION_BLOCK,
                {WfpRemoteRangeV4{a, a}}};
    std::uint64_t id = 0;
    ASSERT_EQ(engine->filter_add(s, f, id), 0u);
  }
  ASSERT_EQ(engine->transaction_commit(s), 0u);
  EXPECT_LE(engine->last_batch_messages(), 5u);  // one part's delete and add, and the stamp
  EXPECT_EQ(connect_to(middle), 0);
  for (std::uint32_t a : {first, last, BLOCKED}) EXPECT_EQ(connect_to(a), ECONNREFUSED) << std::hex << a;
}

// Another session's commit that grows a group's set past one part, and the commit that shrinks
// it back, move a staying address into a new set and out again: a connect loop on it never gets
// through meanwhile. Persistent filters are also taken over by the next engine from a table whose
// sets go by their other names.
TEST_F(NftKernel, AnAddressStaysBlockedWhileAnotherSessionSplitsAndJoinsItsSet) {
  std::vector<std::uint32_t> many;
  for (std::uint32_t i = 0; i < 70'000; ++i) many.push_back(0x01000000 + i * 4);
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "persistent" : "dynamic");
    auto engine = open_engine();
    ASSERT_TRUE(engine);
    WfpSessionHandle staying = session_with_blocks(*engine, persistent, {BLOCKED});
    ConnectLoop loop([this] { return connect_to(BLOCKED); });
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      std::vector<std::uint64_t> ids;
      WfpSessionHandle other = session_with_blocks(*engine, persistent, many, &ids);
      if (persistent && round == 2) break;  // left split for the next engine
      ASSERT_EQ(engine->transaction_begin(other), 0u);
      for (std::uint64_t id : ids) ASSERT_EQ(engine->filter_delete_by_id(other, id), 0u);
      ASSERT_EQ(engine->transaction_commit(other), 0u);
      EXPECT_EQ(engine->engine_close(other), 0u);
    }
    if (persistent) {
      ASSERT_EQ(std::system("nft -t list sets table inet harrowmark | grep -q 'set g[0-9a-f]*4b '"), 0)
          << "no set by its other name to take over";
      engine.reset();
      engine = open_engine();
      ASSERT_TRUE(engine);
      session_with_blocks(*engine, true, {OPEN});
      EXPECT_EQ(connect_to(OPEN), ECONNREFUSED);
    }
    EXPECT_TRUE(wait_until([&] { return loop.tried() > 200; }));
    loop.stop();
    EXPECT_EQ(loop.through(), 0) << "of " << loop.tried();
    if (persistent) {
      auto removed = remove_all_rules(engine.get());
      ASSERT_TRUE(removed);
      std::filesystem::remove(dir_ / "nft-record");
    } else {
      EXPECT_EQ(engine->engine_close(staying), 0u);
    }
  }
}

TEST_F(NftKernel, ACommitTheKernelRefusesChangesNeitherKernelNorRecord) {
  // Another socket owns a table of the session's name: the kernel refuses our batch.
  auto other = NftSocket::open();
  ASSERT_TRUE(other);
  NftBatch claim;
  NftTable squatter{std::string(NFT_SESSION_TABLE), true, false, {}};
  NftGroup g;
  g.key = 1;
  g.has_addresses = true;
  g.v4 = {{OPEN, OPEN}};
  g.owners_v4->push_back({OPEN, OPEN, 1});
  squatter.chains.push_back(NftChain{"c", 0, {g}});
  claim.sync_table(nullptr, false, squatter, {}, {}, 1);
  ASSERT_TRUE((*other)->send(claim));

  auto engine = open_engine();
  ASSERT_TRUE(engine);
  WfpSessionHandle s;
  ASSERT_EQ(engine->engine_open(WFP_AUTHN_WINNT, WfpSession{"t", "t", true, 0}, s), 0u);
  engine->provider_add(s, WfpProvider{PROVIDER, "p", "p", false});
  ASSERT_EQ(engine->transaction_begin(s), 0u);
  WfpFilter f{LAYER_ALE_AUTH_CONNECT_V4, {}, PROVIDER, "b", "b", 0x1000, false, WFP_ACTION_BLOCK,
              {WfpRemoteRangeV4{BLOCKED, BLOCKED}}};
  std::uint64_t id = 0;
  ASSERT_EQ(engine->filter_add(s, f, id), 0u);
  EXPECT_NE(engine->transaction_commit(s), 0u);
  auto ids = list_own_filter_ids(*engine, s);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_EQ(connect_to(BLOCKED), 0);
  EXPECT_EQ(connect_to(OPEN), ECONNREFUSED);  // the other socket's table, untouched
}

// Lost answers say nothing of the batch: the kernel applied it, and the table's stamp tells so.
TEST_F(NftKernel, LostAnswersAreToldApartByTheTablesStamp) {
  auto socket = NftSocket::open();
  ASSERT_TRUE(socket);
  (*socket)->shrink_receive_buffer(1);  // the kernel's smallest: a few acks overflow it
  NftTable table{"harrowmark_probe", false, false, {}};
  NftChain chain{"c", 0, {}};
  for (std::uint64_t i = 1; i <= 200; ++i) {
    NftGroup g;
    g.key = i;
    g.has_addresses = true;
    g.v4 = {{static_cast<std::uint32_t>(i << 8), static_cast<std::uint32_t>(i << 8 | 0xFF)}};
    chain.groups.push_back(g);
  }
  table.chains.push_back(chain);
  NftBatch batch;
  batch.sync_table(nullptr, false, table, {}, {}, 1);
  batch.stamp_table(table.name, 0x1122334455667788);
  auto sent = (*socket)->send(batch);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().answers_lost);
  EXPECT_NE(sent.error().text.find("No buffer space"), std::string::npos) << sent.error().text;
  auto stamp = (*socket)->stamp_of(table.name);
  ASSERT_TRUE(stamp) << stamp.error();
  EXPECT_EQ(*stamp, std::optional<std::uint64_t>(0x1122334455667788));
  EXPECT_TRUE(table_present("harrowmark_probe"));
  EXPECT_EQ(*(*socket)->stamp_of("harrowmark_absent"), std::nullopt);

  // Through the engine: a commit whose answers are lost counts as made when the kernel made it.
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  engine->shrink_receive_buffer(1);
  std::vector<std::uint32_t> many;
  for (std::uint32_t i = 0; i < 3000; ++i) many.push_back(0x01000000 + i * 4);
  many.push_back(BLOCKED);
  WfpSessionHandle s = session_with_blocks(*engine, true, many);
  auto ids = list_own_filter_ids(*engine, s);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), many.size());
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
  bool told = false;
  for (const auto& line : diag_) told |= line.find("answers were lost; its tables say the batch was applied") != std::string::npos;
  EXPECT_TRUE(told);
}

// Stands in for the BPF marker: records what the engine asks for.
class FakeMarker final : public AppMarker {
 public:
  struct Log {
    std::vector<std::pair<ExecutableKey, std::uint32_t>> set;
    std::vector<ExecutableKey> cleared;
    std::map<ExecutableKey, std::uint32_t> held;  // what marks() lists
    bool kept = false;
    std::optional<KeepError> keep_fails;           // what keep_after_exit(true) answers
    bool set_fails = false;
  };
  explicit FakeMarker(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  std::expected<void, std::string> set_mark(ExecutableKey key, std::uint32_t mark) override {
    if (log_->set_fails) return std::unexpected(std::string("cannot set an executable's mark: No space left"));
    log_->set.emplace_back(key, mark);
    log_->held[key] = mark;
    return {};
  }
  std::expected<void, std::string> clear_mark(ExecutableKey key) override {
    log_->cleared.push_back(key);
    log_->held.erase(key);
    return {};
  }
  std::expected<std::map<ExecutableKey, std::uint32_t>, std::string> marks() const override { return log_->held; }
  std::expected<void, KeepError> keep_after_exit(bool keep) override {
    if (keep && log_->keep_fails) return std::unexpected(*log_->keep_fails);
    log_->kept = keep;
    return {};
  }
  bool kept_after_exit() const override { return log_->kept; }

 private:
  std::shared_ptr<Log> log_;
};

// 0 when a TCP connection made from a socket carrying `mark` succeeded, else its errno.
int connect_marked(std::uint32_t address, std::uint16_t port, std::uint32_t mark) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address);
  int result = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
  close(fd);
  return result;
}

TEST_F(NftKernel, AnApplicationRuleMatchesTheMarkOfItsExecutableOnly) {
  auto log = std::make_shared<FakeMarker::Log>();
  WfpEngineNft::Setup setup;
  setup.record_file = dir_ / "nft-record";
  setup.marker = std::make_unique<FakeMarker>(log);
  auto opened = WfpEngineNft::open(std::move(setup));
  ASSERT_TRUE(opened) << opened.error();
  WfpEngineNft& engine = **opened;
  WfpSessionHandle s = session_with_blocks(engine, false, {});
  std::vector<std::uint8_t> app;
  const std::filesystem::path exe = dir_ / "app";
  std::filesystem::copy_file("/bin/true", exe);
  ASSERT_EQ(engine.app_id_from_file_name(exe.string(), app), 0u);
  struct stat info {};
  ASSERT_EQ(::stat(exe.c_str(), &info), 0);
  const ExecutableKey key{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};

  WfpFilter block_app{LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER, PROVIDER, "app", "app", 0x3800, false,
                      WFP_ACTION_BLOCK, {WfpAppIdEquals{app}}};
  std::uint64_t id = 0;
  ASSERT_EQ(engine.filter_add(s, block_app, id), 0u);
  ASSERT_EQ(log->set.size(), 1u);
  EXPECT_EQ(log->set[0].first, key);
  const std::uint32_t mark = log->set[0].second;
  EXPECT_EQ(mark & 0xFFFF0000u, APP_MARK_BASE);
  EXPECT_EQ(connect_marked(OPEN, port_, mark), ECONNREFUSED);
  EXPECT_EQ(connect_marked(OPEN, port_, mark + 1), 0);
  EXPECT_EQ(connect_marked(OPEN, port_, 0), 0);

  ASSERT_EQ(engine.filter_delete_by_id(s, id), 0u);
  EXPECT_EQ(log->cleared, std::vector<ExecutableKey>{key});
  EXPECT_EQ(connect_marked(OPEN, port_, mark), 0);
}

std::unique_ptr<WfpEngineNft> open_with_marker(const std::filesystem::path& record, std::unique_ptr<AppMarker> marker,
                                               std::vector<std::string>* diag = nullptr) {
  WfpEngineNft::Setup setup;
  setup.record_file = record;
  setup.marker = std::move(marker);
  if (diag) setup.diag = [diag](std::string_view, std::string_view line) { diag->emplace_back(line); };
  auto opened = WfpEngineNft::open(std::move(setup));
  EXPECT_TRUE(opened) << opened.error();
  return opened ? std::move(*opened) : nullptr;
}

WfpFilter app_block(const std::vector<std::uint8_t>& app, bool persistent) {
  return WfpFilter{LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER, PROVIDER, "app", "app", 0x3800, persistent,
                   WFP_ACTION_BLOCK, {WfpAppIdEquals{app}}};
}

// The marks an earlier run's persistent table matches keep their meaning; new executables get
// marks past them, and marks that are not of this program's kind are cleared.
TEST_F(NftKernel, MarksAnEarlierRunLeftAreTakenOverAndKeptOnlyForPersistentRules) {
  ExecutableKey a, b;
  const auto app_a = program("a", &a), app_b = program("b", &b);
  const ExecutableKey foreign{0x801, 13}, zero{0x801, 14};
  auto first = std::make_shared<FakeMarker::Log>();
  std::uint32_t mark_a = 0;
  {
    auto engine = open_with_marker(dir_ / "nft-record", std::make_unique<FakeMarker>(first));
    ASSERT_TRUE(engine);
    make_known(*engine, app_a);
    make_known(*engine, app_b);
    WfpSessionHandle s = session_with_blocks(*engine, true, {});
    std::uint64_t id_b = 0, id_a = 0;
    ASSERT_EQ(engine->filter_add(s, app_block(app_b, true), id_b), 0u);
    EXPECT_TRUE(first->kept);
    ASSERT_EQ(engine->filter_add(s, app_block(app_a, true), id_a), 0u);
    ASSERT_EQ(engine->filter_delete_by_id(s, id_b), 0u);
    ASSERT_EQ(first->held.size(), 1u);
    mark_a = first->held.at(a);
    EXPECT_NE(mark_a, APP_MARK_BASE | 1) << "b had the first mark";
    EXPECT_TRUE(first->kept);
  }

  // The next run's marker still holds a's mark, and two that are not ours.
  auto next = std::make_shared<FakeMarker::Log>();
  next->held = {{a, mark_a}, {foreign, 0x1234}, {zero, APP_MARK_BASE}};
  next->kept = true;
  auto engine = open_with_marker(dir_ / "nft-record", std::make_unique<FakeMarker>(next));
  ASSERT_TRUE(engine);
  EXPECT_TRUE(next->set.empty()) << "a's mark is in force already";
  EXPECT_EQ(next->cleared, (std::vector<ExecutableKey>{foreign, zero}));
  EXPECT_EQ(connect_marked(OPEN, port_, mark_a), ECONNREFUSED);
  EXPECT_EQ(connect_marked(OPEN, port_, APP_MARK_BASE | 1), 0);

  WfpSessionHandle s = session_with_blocks(*engine, true, {});
  std::uint64_t id = 0;
  make_known(*engine, app_b);
  ASSERT_EQ(engine->filter_add(s, app_block(app_b, false), id), 0u);
  ASSERT_EQ(next->set.size(), 1u);
  EXPECT_EQ(next->set[0].second, mark_a + 1);

  EXPECT_TRUE(next->kept);

  // Only a dynamic application rule left: the marks need not outlive the run.
  auto ids = list_own_filter_ids(*engine, s);
  ASSERT_TRUE(ids);
  for (std::uint64_t own : *ids) {
    if (own == id) continue;
    ASSERT_EQ(engine->filter_delete_by_id(s, own), 0u);
  }
  EXPECT_FALSE(next->kept);
  EXPECT_EQ(next->held, (std::map<ExecutableKey, std::uint32_t>{{b, mark_a + 1}}));
  EXPECT_EQ(connect_marked(OPEN, port_, mark_a + 1), ECONNREFUSED);
}

TEST_F(NftKernel, MarksThatCannotBeKeptFailTheCommitUnlessThereIsNoPlaceToKeepThem) {
  const auto app = program("a");
  auto log = std::make_shared<FakeMarker::Log>();
  log->keep_fails = AppMarker::KeepError{"/sys/fs/bpf/harrowmark is not on a BPF file system (bpffs)", true};
  std::vector<std::string> diag;
  auto engine = open_with_marker(dir_ / "nft-record", std::make_unique<FakeMarker>(log), &diag);
  ASSERT_TRUE(engine);
  make_known(*engine, app);
  WfpSessionHandle s = session_with_blocks(*engine, true, {});
  std::uint64_t id = 0;
  ASSERT_EQ(engine->filter_add(s, app_block(app, true), id), 0u);
  ASSERT_EQ(engine->filter_add(s, app_block(app, true), id), 0u);
  const std::uint32_t mark = log->held.begin()->second;
  EXPECT_EQ(connect_marked(OPEN, port_, mark), ECONNREFUSED);
  EXPECT_EQ(diag, std::vector<std::string>{"[wfp] persistent application filters match nothing after this run ends: "
                                           "/sys/fs/bpf/harrowmark is not on a BPF file system (bpffs)"})
      << "said once";

  // Any other failure to keep them refuses the commit: the kernel keeps what it had.
  log->keep_fails = AppMarker::KeepError{"cannot pin: No space left on device", false};
  ASSERT_EQ(engine->transaction_begin(s), 0u);
  auto ids = list_own_filter_ids(*engine, s);
  ASSERT_TRUE(ids);
  for (std::uint64_t own : *ids) engine->filter_delete_by_id(s, own);
  WfpFilter other = app_block(app, true);
  other.conditions.push_back(WfpRemoteRangeV4{BLOCKED, BLOCKED});
  ASSERT_EQ(engine->filter_add(s, other, id), 0u);
  EXPECT_NE(engine->transaction_commit(s), 0u);
  EXPECT_EQ(connect_marked(OPEN, port_, mark), ECONNREFUSED);
  EXPECT_EQ(diag.back(), "[wfp] application marks cannot be kept after the run: cannot pin: No space left on device");
}

// A filter may name only an app id the engine made from a file it was shown: a key for another
// file, a zero key, a file nobody asked about, or bytes that are no app id are refused at the
// add, each with a line saying why (once per interval, with how many were not logged).
TEST_F(NftKernel, AFilterNamingAnAppIdTheEngineDidNotMakeIsRefusedAtTheAdd) {
  ExecutableKey key;
  const auto made = program("a", &key);
  const auto never_asked = program("b");
  const std::string path = parse_linux_app_id(made)->path;
  auto log = std::make_shared<FakeMarker::Log>();
  auto engine = open_with_marker(dir_ / "nft-record", std::make_unique<FakeMarker>(log), &diag_);
  ASSERT_TRUE(engine);
  make_known(*engine, made);
  WfpSessionHandle s = session_with_blocks(*engine, false, {});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> app_id;
  };
  const std::vector<Case> forged = {
      {"another inode", make_linux_app_id(path, ExecutableKey{key.device, key.inode + 1}, ::geteuid())},
      {"a zero key", make_linux_app_id(path, ExecutableKey{}, ::geteuid())},
      {"another user's", make_linux_app_id(path, key, ::geteuid() + 1)},
      {"no user's", make_linux_app_id(path, key, APP_ID_NO_USER)},
      {"a file nobody asked about", never_asked},
      {"no app id", std::vector<std::uint8_t>{'/', 0, 'x', 0, 0, 0}},
  };
  for (const Case& c : forged) {
    SCOPED_TRACE(c.what);
    const bool first = &c == &forged.front();
    const std::size_t lines = diag_lines();
    std::uint64_t id = 0;
    EXPECT_EQ(engine->filter_add(s, app_block(c.app_id, false), id), wfp_code::access_denied);
    if (first) {
      const auto said = diag_since(lines);
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0], fmt::format("[wfp] filter refused (0x00000005): its app id for {} was not made by this "
                                     "engine for user {} from a descriptor of the file",
                                     path, ::geteuid()));
    }
  }
  EXPECT_TRUE(log->set.empty()) << "a refused id marked a file";
  std::uint64_t id = 0;
  EXPECT_EQ(engine->filter_add(s, app_block(made, false), id), 0u);
  EXPECT_EQ(log->held, (std::map<ExecutableKey, std::uint32_t>{{key, APP_MARK_BASE | 1}}));
}

// The app id user `user` gets for `path` by showing the file `file`, as a client's descriptor.
std::uint32_t show(WfpEngineNft& engine, const std::filesystem::path& file, const std::string& path, uid_t user,
                   std::vector<std::uint8_t>& app_id) {
  const int fd = ::open(file.c_str(), O_PATH | O_CLOEXEC);
  const std::uint32_t status = engine.app_id_of_open_file(fd, path, 0, user, app_id);
  ::close(fd);
  return status;
}

// Each user's rules for a path follow that user's descriptors alone: a member who names another
// user's program with a descriptor of a file of its own moves only its own rules, whether or not
// they share the mark of a file; where the engine sees the path, a descriptor of another file
// than the one there is refused, with a line.
TEST_F(NftKernel, AUsersRulesForAPathFollowItsOwnDescriptorsAlone) {
  constexpr uid_t A = 1000, B = 1001;
  ExecutableKey a_key, b_key;
  program("a", &a_key);
  program("b", &b_key);
  const std::filesystem::path a_file = dir_ / "a", b_file = dir_ / "b";
  // A path the engine cannot look at (its folder is missing here), as in a home folder of A's own.
  const std::string hidden = (dir_ / "home-of-a" / "prog").string();
  auto log = std::make_shared<FakeMarker::Log>();
  auto engine = open_with_marker(dir_ / "nft-record", std::make_unique<FakeMarker>(log), &diag_);
  ASSERT_TRUE(engine);
  WfpSessionHandle sa = session_with_blocks(*engine, false, {}), sb = session_with_blocks(*engine, false, {});
  engine->set_session_user(sa, A);
  engine->set_session_user(sb, B);
  std::vector<std::uint8_t> a_id, b_id;
  std::uint64_t id = 0;
  ASSERT_EQ(show(*engine, a_file, hidden, A, a_id), 0u);
  ASSERT_EQ(engine->filter_add(sa, app_block(a_id, false), id), 0u);
  const std::uint32_t a_mark = log->held.at(a_key);
  auto a_blocked = [&] { return connect_marked(OPEN, port_, a_mark) == ECONNREFUSED && log->held.at(a_key) == a_mark; };
  EXPECT_TRUE(a_blocked());

  // B shows a file of its own for A's path: B gets an id of its own, and nothing moves.
  ASSERT_EQ(show(*engine, b_file, hidden, B, b_id), 0u);
  EXPECT_NE(b_id, a_id);
  EXPECT_EQ(log->held, (std::map<ExecutableKey, std::uint32_t>{{a_key, a_mark}}));
  EXPECT_EQ(engine->filter_add(sb, app_block(a_id, false), id), wfp_code::access_denied) << "A's id, from B";
  EXPECT_EQ(engine->filter_add(sa, app_block(b_id, false), id), wfp_code::access_denied) << "B's id, from A";
  // B's rule for the path: its own file, with a mark of its own.
  ASSERT_EQ(engine->filter_add(sb, app_block(b_id, false), id), 0u);
  const std::uint32_t b_mark = log->held.at(b_key);
  EXPECT_NE(b_mark, a_mark);
  EXPECT_EQ(connect_marked(OPEN, port_, b_mark), ECONNREFUSED);
  EXPECT_TRUE(a_blocked());
  // B shows A's file: B's rules look for its mark (written again), and B's own file's goes.
  ASSERT_EQ(show(*engine, a_file, hidden, B, b_id), 0u);
  EXPECT_EQ(log->held, (std::map<ExecutableKey, std::uint32_t>{{a_key, a_mark}}));
  EXPECT_TRUE(wait_until([&] { return connect_marked(OPEN, port_, b_mark) == 0; }));
  EXPECT_TRUE(a_blocked());
  // And back to its own file: B's rules get a mark of their own again; A's stay on A's file.
  ASSERT_EQ(show(*engine, b_file, hidden, B, b_id), 0u);
  ASSERT_TRUE(log->held.contains(b_key));
  const std::uint32_t b_again = log->held.at(b_key);
  EXPECT_NE(b_again, a_mark);
  EXPECT_TRUE(wait_until([&] { return connect_marked(OPEN, port_, b_again) == ECONNREFUSED; }));
  EXPECT_TRUE(a_blocked());

  // Where the engine sees the path, the descriptor must be of the file there.
  const std::size_t lines = diag_lines();
  std::vector<std::uint8_t> refused;
  EXPECT_EQ(show(*engine, b_file, a_file.string(), B, refused), wfp_code::access_denied);
  EXPECT_TRUE(refused.empty());
  const auto said = diag_since(lines);
  ASSERT_EQ(said.size(), 1u) << testing::PrintToString(said);
  EXPECT_EQ(said[0], "[wfp] app id refused (0x00000005): user 1001 sent a descriptor of another file than the one at " +
                         a_file.string());
  EXPECT_TRUE(a_blocked());
}

// No user holds more than its share of the application marks, the users other than root
// together leave root the marks kept for it, and no user's rules name more paths than its bound;
// a refused commit says which bound it met and changes nothing. Here four marks, two a user, one
// kept for root, three paths a user.
TEST_F(NftKernel, EachUserHasAShareOfTheMarksAndRootKeepsRoom) {
  constexpr uid_t A = 1000, B = 1001, ROOT = 0;
  std::map<std::string, ExecutableKey> keys;
  for (const char* name : {"p1", "p2", "p3", "p4", "p5", "p6"}) program(name, &keys[name]);
  auto log = std::make_shared<FakeMarker::Log>();
  WfpEngineNft::Setup setup;
  setup.record_file = dir_ / "nft-record";
  setup.marker = std::make_unique<FakeMarker>(log);
  setup.bounds.service.app_marks = 4;
  setup.bounds.user.app_marks = 2;
  setup.bounds.service.app_marks_kept_for_root = 1;
  setup.bounds.user.program_paths = 3;
  tell_diag(setup);
  auto opened = WfpEngineNft::open(std::move(setup));
  ASSERT_TRUE(opened) << opened.error();
  WfpEngineNft& engine = **opened;
  std::map<uid_t, WfpSessionHandle> sessions;
  for (uid_t user : {A, B, ROOT}) {
    sessions[user] = session_with_blocks(engine, false, {});
    engine.set_session_user(sessions[user], user);
  }
  struct Step {
    uid_t user;
    std::vector<std::string> paths;  // each shown with the file of the same name, or "made-up N" with p1's
    std::uint32_t status;
    const char* line;  // how the refusal's line starts
  };
  const std::vector<Step> steps = {
      {A, {"p1", "p2", "p3"}, wfp_code::no_system_resources,
       "[wfp] commit refused (0x000005AA): user 1000 holds its share of 2 application marks, none left for "},
      {A, {"p1", "p2"}, 0, nullptr},
      {B, {"p3", "p4"}, wfp_code::no_system_resources,
       "[wfp] commit refused (0x000005AA): the application marks other users may hold are in use (the last 1 are "
       "root's), none left for "},
      {B, {"p3"}, 0, nullptr},
      {B, {"p1"}, 0, nullptr},  // A's file: its mark, which users hold already
      {ROOT, {"p5"}, 0, nullptr},
      {ROOT, {"p6"}, wfp_code::no_system_resources,  // refused at the add already
       "[wfp] filter refused (0x000005AA): all 4 application marks are in use (for "},
      {A, {"made-up 1", "made-up 2"}, wfp_code::not_enough_quota,
       "[wfp] commit refused (0x00000718): user 1000 has rules for its limit of 3 program paths, none left for "},
      {A, {"made-up 1"}, 0, nullptr},
  };
  std::map<uid_t, std::size_t> marks_held = {{A, 0}, {B, 0}, {ROOT, 0}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    const WfpSessionHandle s = sessions[step.user];
    const std::size_t lines = diag_lines();
    const auto before = log->held;
    ASSERT_EQ(engine.transaction_begin(s), 0u);
    std::uint32_t status = 0;
    for (const std::string& name : step.paths) {
      const bool made_up = name.starts_with("made-up");
      const std::string path = made_up ? (dir_ / "missing" / name).string() : (dir_ / name).string();
      std::vector<std::uint8_t> app;
      ASSERT_EQ(show(engine, dir_ / (made_up ? "p1" : name), path, step.user, app), 0u);
      std::uint64_t id = 0;
      if ((status = engine.filter_add(s, app_block(app, false), id))) break;
    }
    if (status) EXPECT_EQ(engine.transaction_abort(s), 0u);
    else status = engine.transaction_commit(s);
    EXPECT_EQ(status, step.status);
    const auto said = diag_since(lines);
    if (step.line) {
      ASSERT_EQ(said.size(), 1u) << testing::PrintToString(said);
      EXPECT_TRUE(said[0].starts_with(step.line)) << said[0];
      EXPECT_EQ(log->held, before) << "a refused commit changed the marks";
    } else {
      EXPECT_TRUE(said.empty()) << testing::PrintToString(said);
    }
  }
  EXPECT_EQ(engine.holding_of(A).marks, 2u);
  EXPECT_EQ(engine.holding_of(A).paths, 3u);
  EXPECT_EQ(engine.holding_of(B).marks, 2u);
  EXPECT_EQ(engine.holding_of(ROOT).marks, 1u);
  EXPECT_EQ(log->held.size(), 4u);
}

// A damaged file of the marks' files (binary bytes, a line of 4 MB, a path that is none) is told
// once and read only as far as a written line reaches; the whole lines around the damage count.
TEST_F(NftKernel, ADamagedFileOfTheMarksFilesIsToldOnce) {
  ExecutableKey key;
  const auto app = program("a", &key);
  const std::string path = parse_linux_app_id(app)->path;
  {
    std::ofstream out(dir_ / "nft-record.app-keys", std::ios::binary);
    out << std::string("\x01\x02\xff\x00 damage\n", 12) << std::string(4 << 20, '7') << '\n'
        << key.device << ' ' << key.inode << ' ' << ::geteuid() << ' ' << path << '\n'
        << "12 34 not/absolute\n";
  }
  auto log = std::make_shared<FakeMarker::Log>();
  auto engine = open_with_marker(dir_ / "nft-record", std::make_unique<FakeMarker>(log), &diag_);
  ASSERT_TRUE(engine);
  const auto said = diag_since(0);
  const auto damaged = [](const std::string& line) { return line.find("damaged") != std::string::npos; };
  EXPECT_EQ(std::ranges::count_if(said, damaged), 1) << testing::PrintToString(said);
  EXPECT_TRUE(std::ranges::any_of(said, [&](const std::string& line) {
    return line == "[wfp] " + (dir_ / "nft-record.app-keys").string() +
                       ": 3 damaged lines left out; their programs are marked again at the next descriptor for them";
  })) << testing::PrintToString(said);
  // The whole line was read: its file counts as shown by a descriptor.
  WfpSessionHandle s = session_with_blocks(*engine, false, {});
  std::uint64_t id = 0;
  EXPECT_EQ(engine->filter_add(s, app_block(app, false), id), 0u);
}

// Marks go back to the free ones once no filter needs them; with none free, an add that needs a
// new one is refused, and a commit of more new programs than there are free marks too, each with
// a line saying so. Two marks here.
TEST_F(NftKernel, ApplicationMarksAreReusedAndTheirEndIsAClearError) {
  std::map<std::string, std::vector<std::uint8_t>> apps;
  std::map<std::string, ExecutableKey> keys;
  for (const char* name : {"a", "b", "c", "d"}) apps[name] = program(name, &keys[name]);
  auto log = std::make_shared<FakeMarker::Log>();
  WfpEngineNft::Setup setup;
  setup.record_file = dir_ / "nft-record";
  setup.marker = std::make_unique<FakeMarker>(log);
  setup.bounds.service.app_marks = 2;
  tell_diag(setup);
  auto opened = WfpEngineNft::open(std::move(setup));
  ASSERT_TRUE(opened) << opened.error();
  WfpEngineNft& engine = **opened;
  for (const auto& [name, app] : apps) make_known(engine, app);
  WfpSessionHandle s = session_with_blocks(engine, false, {});
  std::map<std::string, std::uint64_t> ids;

  enum class Op { Add, Delete, AddTwoInOneCommit };
  struct Step {
    Op op;
    std::vector<std::string> names;
    std::uint32_t status;
    std::map<std::string, std::uint32_t> marks_after;  // by program; the others hold none
    const char* line;                                   // how the log's line starts, if there is one
  };
  const std::uint32_t one = APP_MARK_BASE | 1, two = APP_MARK_BASE | 2;
  const std::vector<Step> steps = {
      {Op::Add, {"a"}, 0, {{"a", one}}, nullptr},
      {Op::Add, {"b"}, 0, {{"a", one}, {"b", two}}, nullptr},
      {Op::Add, {"c"}, wfp_code::no_system_resources, {{"a", one}, {"b", two}},
       "[wfp] filter refused (0x000005AA): all 2 application marks are in use (for {c})"},
      {Op::Add, {"a"}, 0, {{"a", one}, {"b", two}}, nullptr},  // a has its mark: a second filter needs none
      {Op::Delete, {"a"}, 0, {{"a", one}, {"b", two}}, nullptr},  // one of a's two filters
      {Op::Delete, {"a"}, 0, {{"b", two}}, nullptr},
      {Op::Add, {"c"}, 0, {{"b", two}, {"c", one}}, nullptr},  // a's mark, free again
      {Op::Delete, {"b"}, 0, {{"c", one}}, nullptr},
      {Op::AddTwoInOneCommit, {"a", "d"}, wfp_code::no_system_resources, {{"c", one}},
       "[wfp] commit refused (0x000005AA): all 2 application marks are in use, none left for "},
      {Op::Add, {"d"}, 0, {{"c", one}, {"d", two}}, nullptr},
  };
  std::map<std::string, std::vector<std::uint64_t>> filters_of;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    const std::size_t lines = diag_lines();
    std::uint32_t status = 0;
    if (step.op == Op::Add) {
      std::uint64_t id = 0;
      status = engine.filter_add(s, app_block(apps[step.names[0]], false), id);
      if (status == 0) filters_of[step.names[0]].push_back(id);
    } else if (step.op == Op::Delete) {
      status = engine.filter_delete_by_id(s, filters_of[step.names[0]].back());
      filters_of[step.names[0]].pop_back();
    } else {
      ASSERT_EQ(engine.transaction_begin(s), 0u);
      for (const std::string& name : step.names) {
        std::uint64_t id = 0;
        ASSERT_EQ(engine.filter_add(s, app_block(apps[name], false), id), 0u) << "each alone has a free mark";
      }
      status = engine.transaction_commit(s);
    }
    EXPECT_EQ(status, step.status);
    std::map<ExecutableKey, std::uint32_t> held;
    for (const auto& [name, mark] : step.marks_after) held[keys[name]] = mark;
    EXPECT_EQ(log->held, held);
    const auto said = diag_since(lines);
    if (step.line) {
      std::string line = step.line;
      if (auto at = line.find("{c}"); at != std::string::npos) line.replace(at, 3, parse_linux_app_id(apps["c"])->path);
      ASSERT_EQ(said.size(), 1u) << testing::PrintToString(said);
      EXPECT_TRUE(said[0].starts_with(line)) << said[0];
    } else {
      EXPECT_TRUE(said.empty()) << testing::PrintToString(said);
    }
  }
  // Refused commits leave the kernel as the last good one did.
  EXPECT_EQ(connect_marked(OPEN, port_, one), ECONNREFUSED);
  EXPECT_EQ(connect_marked(OPEN, port_, two), ECONNREFUSED);
}

// A commit that leaves the application rules as the last one left them (another user's
// addresses come or go) does not read their app ids again; its rules still look for the marks
// their paths have now: after a commit refused in between, and after a path's program became a
// file that carries another path's mark.
TEST_F(NftKernel, ACommitOfAddressesAloneKeepsTheApplicationRulesOnTheirMarks) {
  ExecutableKey key_a, key_b;
  const auto a = program("a", &key_a);
  const auto b = program("b", &key_b);
  auto log = std::make_shared<FakeMarker::Log>();
  WfpEngineNft::Setup setup;
  setup.record_file = dir_ / "nft-record";
  setup.marker = std::make_unique<FakeMarker>(log);
  setup.bounds.service.root_program_paths = 2;
  auto opened = WfpEngineNft::open(std::move(setup));
  ASSERT_TRUE(opened) << opened.error();
  WfpEngineNft& engine = **opened;
  make_known(engine, a);
  make_known(engine, b);
  WfpSessionHandle s = session_with_blocks(engine, false, {});
  std::uint64_t id = 0;
  ASSERT_EQ(engine.filter_add(s, app_block(a, false), id), 0u);
  ASSERT_EQ(engine.filter_add(s, app_block(b, false), id), 0u);
  const std::uint32_t mark_a = log->held.at(key_a), mark_b = log->held.at(key_b);
  const WfpFilter block{LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER, PROVIDER, "b", "b", 0x1000, false, WFP_ACTION_BLOCK,
                        {WfpRemoteRangeV4{BLOCKED, BLOCKED}}};

  // A third path is past the bound: the commit, and its block, are refused.
  const auto c = program("c");
  make_known(engine, c);
  ASSERT_EQ(engine.transaction_begin(s), 0u);
  ASSERT_EQ(engine.filter_add(s, app_block(c, false), id), 0u);
  ASSERT_EQ(engine.filter_add(s, block, id), 0u);
  ASSERT_EQ(engine.transaction_commit(s), wfp_code::not_enough_quota);
  EXPECT_EQ(connect_to(BLOCKED), 0);

  // The rules of a and b as they were, the block beside them.
  std::uint64_t block_id = 0;
  ASSERT_EQ(engine.filter_add(s, block, block_id), 0u);
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
  EXPECT_EQ(connect_marked(OPEN, port_, mark_a), ECONNREFUSED);
  EXPECT_EQ(connect_marked(OPEN, port_, mark_b), ECONNREFUSED);
  EXPECT_EQ(engine.holding_of(::geteuid()).paths, 2u);

  // a's path now names b's file: its rule moves to b's mark, and a's mark is let go.
  const std::filesystem::path exe_a = parse_linux_app_id(a)->path;
  std::filesystem::remove(exe_a);
  std::filesystem::create_hard_link(parse_linux_app_id(b)->path, exe_a);
  std::vector<std::uint8_t> shown;
  ASSERT_EQ(engine.app_id_from_file_name(exe_a.string(), shown), 0u);
  EXPECT_TRUE(wait_until([&] { return !log->held.contains(key_a); }));
  EXPECT_TRUE(wait_until([&] { return connect_marked(OPEN, port_, mark_a) == 0; })) << "a's old mark is still blocked";
  ASSERT_EQ(engine.filter_delete_by_id(s, block_id), 0u);
  EXPECT_EQ(connect_to(BLOCKED), 0);
  EXPECT_EQ(connect_marked(OPEN, port_, mark_b), ECONNREFUSED);
  EXPECT_EQ(connect_marked(OPEN, port_, mark_a), 0);
  EXPECT_EQ(engine.holding_of(::geteuid()).paths, 2u);
  EXPECT_EQ(log->held, (std::map<ExecutableKey, std::uint32_t>{{key_b, mark_b}}));
}

// A persistent filter's program that was replaced (its path now names another file, as a client
// showed) is found again by the next run: the file the mark was on is kept beside the record,
// not taken from the filter's app id, which names the file before the update.
TEST_F(NftKernel, APersistentFiltersReplacedProgramKeepsItsMarkAcrossEngines) {
  ExecutableKey before;
  const auto app = program("a", &before);
  const std::filesystem::path exe = parse_linux_app_id(app)->path;
  auto first = std::make_shared<FakeMarker::Log>();
  ExecutableKey after;
  std::uint32_t mark = 0;
  {
    auto engine = open_with_marker(dir_ / "nft-record", std::make_unique<FakeMarker>(first));
    ASSERT_TRUE(engine);
    make_known(*engine, app);
    WfpSessionHandle s = session_with_blocks(*engine, true, {});
    std::uint64_t id = 0;
    ASSERT_EQ(engine->filter_add(s, app_block(app, true), id), 0u);
    const std::filesystem::path update = dir_ / "a.new";
    std::filesystem::copy_file("/bin/true", update);
    ASSERT_EQ(std::rename(update.c_str(), exe.c_str()), 0);
    after = *executable_key_of(exe);
    std::vector<std::uint8_t> shown;
    ASSERT_EQ(engine->app_id_from_file_name(exe.string(), shown), 0u);
    ASSERT_TRUE(wait_until([&] { return first->held.contains(after) && !first->held.contains(before); }));
    mark = first->held.at(after);
  }
  auto next = std::make_shared<FakeMarker::Log>();
  next->held = first->held;
  next->kept = true;
  auto engine = open_with_marker(dir_ / "nft-record", std::make_unique<FakeMarker>(next));
  ASSERT_TRUE(engine);
  EXPECT_TRUE(next->cleared.empty()) << "the updated program's mark was taken away";
  EXPECT_EQ(next->held, (std::map<ExecutableKey, std::uint32_t>{{after, mark}}));
  EXPECT_EQ(connect_marked(OPEN, port_, mark), ECONNREFUSED);
  // And the filter's own app id, of the file before the update, may still be added.
  WfpSessionHandle s = session_with_blocks(*engine, true, {});
  std::uint64_t id = 0;
  EXPECT_EQ(engine->filter_add(s, app_block(app, true), id), 0u);
}

// With the BPF marker: a persistent application filter keeps the programs and the marks after
// the engine, the next engine matches the same marks, and removing the filter removes the pins.
TEST_F(NftKernel, PersistentApplicationFiltersKeepTheirMarksAcrossEngines) {
  if (auto reason = test::kernel_sandbox_unavailable()) GTEST_SKIP() << *reason;
  // Mounts of this test's own, gone with the process.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const std::filesystem::path bpffs = dir_ / "bpffs", pins = bpffs / "harrowmark";
  std::filesystem::create_directory(bpffs);
  ASSERT_EQ(mount("bpf", bpffs.c_str(), "bpf", 0, "mode=0700"), 0) << std::strerror(errno);
  auto cgroup = test::TestCgroup::create();
  if (!cgroup) GTEST_SKIP() << cgroup.error();
  const std::filesystem::path& cgroup_path = (*cgroup)->path();

  auto app_of = [&](const char* name, ExecutableKey& key) {
    const std::filesystem::path exe = dir_ / name;
    std::filesystem::copy_file("/bin/true", exe);
    struct stat info {};
    EXPECT_EQ(::stat(exe.c_str(), &info), 0);
    key = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    return make_linux_app_id(exe.string(), key, ::geteuid());
  };
  ExecutableKey a, b;
  const auto app_a = app_of("a", a), app_b = app_of("b", b);
  auto open_engine_with_marker = [&](AppMarker*& view) -> std::unique_ptr<WfpEngineNft> {
    auto marker = AppMarker::attach(cgroup_path, pins);
    EXPECT_TRUE(marker) << marker.error();
    if (!marker) return nullptr;
    view = marker->get();
    return open_with_marker(dir_ / "nft-record", std::move(*marker), &diag_);
  };

  std::uint32_t mark_a = 0;
  {
    AppMarker* marker = nullptr;
    auto engine = open_engine_with_marker(marker);
    ASSERT_TRUE(engine);
    make_known(*engine, app_a);
    make_known(*engine, app_b);
    EXPECT_FALSE(marker->kept_after_exit());
    WfpSessionHandle s = session_with_blocks(*engine, true, {});
    std::uint64_t id_b = 0, id_a = 0;
    ASSERT_EQ(engine->filter_add(s, app_block(app_b, true), id_b), 0u);
    ASSERT_EQ(engine->filter_add(s, app_block(app_a, true), id_a), 0u);
    ASSERT_EQ(engine->filter_delete_by_id(s, id_b), 0u);
    EXPECT_TRUE(marker->kept_after_exit());
    auto marks = marker->marks();
    ASSERT_TRUE(marks) << marks.error();
    ASSERT_EQ(marks->size(), 1u);
    mark_a = marks->at(a);
  }
  EXPECT_TRUE(test::hooks_hold_soon(cgroup_path, 1));
  EXPECT_EQ(connect_marked(OPEN, port_, mark_a), ECONNREFUSED);

  AppMarker* marker = nullptr;
  auto engine = open_engine_with_marker(marker);
  ASSERT_TRUE(engine);
  auto marks = marker->marks();
  ASSERT_TRUE(marks) << marks.error();
  EXPECT_EQ(*marks, (std::map<ExecutableKey, std::uint32_t>{{a, mark_a}}));
  EXPECT_EQ(connect_marked(OPEN, port_, mark_a), ECONNREFUSED);
  EXPECT_EQ(connect_marked(OPEN, port_, APP_MARK_BASE | 1), 0) << "b's old mark means nothing now";
  EXPECT_TRUE(test::hooks_hold_soon(cgroup_path, 1)) << "the pinned links got the new programs";

  auto removed = remove_all_rules(engine.get());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(std::filesystem::exists(pins));
  marks = marker->marks();
  ASSERT_TRUE(marks) << marks.error();
  EXPECT_TRUE(marks->empty());
  engine.reset();
  EXPECT_TRUE(test::hooks_hold_soon(cgroup_path, 0));
  for (const auto& line : diag_) ADD_FAILURE() << line;
  EXPECT_EQ(umount(bpffs.c_str()), 0);
}

// With the BPF marker in a cgroup of the test's own: the engine, a rule blocking the program at
// `exe`, and what a fresh run of a program answers to a connect.
class FollowedProgram {
 public:
  std::optional<std::string> set_up(const std::filesystem::path& record, const std::filesystem::path& exe,
                                    std::uint16_t port) {
    if (auto reason = test::kernel_sandbox_unavailable()) return *reason;
    auto cgroup = test::TestCgroup::create();
    if (!cgroup) return cgroup.error();
    cgroup_ = std::move(*cgroup);
    auto marker = AppMarker::attach(cgroup_->path(), std::nullopt);
    if (!marker) return marker.error();
    marker_ = marker->get();
    engine_ = open_with_marker(record, std::move(*marker));
    if (!engine_) return "the engine did not open";
    exe_ = exe;
    port_ = port;
    WfpSessionHandle s;
    engine_->engine_open(WFP_AUTHN_WINNT, WfpSession{"t", "t", true, 0}, s);
    engine_->provider_add(s, WfpProvider{PROVIDER, "p", "p", false});
    engine_->sublayer_add(s, WfpSublayer{SUBLAYER, "s", "s", false, PROVIDER, 0xF000});
    std::vector<std::uint8_t> app;
    if (engine_->app_id_from_file_name(exe.string(), app) != 0) return "no app id for " + exe.string();
    std::uint64_t id = 0;
    if (engine_->filter_add(s, app_block(app, false), id) != 0) return "the filter was not added";
    return std::nullopt;
  }
  // A run of `program` in the test's cgroup.
  std::unique_ptr<test::Probe> run(const std::filesystem::path& program) {
    return std::make_unique<test::Probe>(program, cgroup_.get(), test::Privileges::Root);
  }
  // "connected" or "refused": a connect from a new socket of `probe`.
  std::string connect_from(test::Probe& probe) {
    probe.ask("socket tcp 4");
    return probe.ask("try 22.33.44.55 " + std::to_string(port_));
  }
  std::string connect_from(const std::filesystem::path& program) { return connect_from(*run(program)); }
  AppMarker& marker() { return *marker_; }

 private:
  std::unique_ptr<test::TestCgroup> cgroup_;
  AppMarker* marker_ = nullptr;
  std::unique_ptr<WfpEngineNft> engine_;
  std::filesystem::path exe_;
  std::uint16_t port_ = 0;
};

// A blocked program that an update replaces (a new file renamed over its path, as a package
// upgrade does) is refused again, while the file that was there before, still running, is not;
// a deleted program's file loses its mark at once, so no new file on its inode is refused.
TEST_F(NftKernel, AnApplicationRuleFollowsItsPath) {
  const std::filesystem::path exe = test::copy_probe(dir_, "app");
  FollowedProgram followed;
  if (auto reason = followed.set_up(dir_ / "nft-record", exe, port_)) GTEST_SKIP() << *reason;
  EXPECT_EQ(followed.connect_from(exe), "refused");
  const std::filesystem::path other = test::copy_probe(dir_, "other");
  EXPECT_EQ(followed.connect_from(other), "connected");

  auto running = followed.run(exe);  // the file before the update, still running after it
  EXPECT_EQ(followed.connect_from(*running), "refused");
  const std::filesystem::path update = test::copy_probe(dir_, "app.new");
  const auto old_key = executable_key_of(exe);
  ASSERT_EQ(std::rename(update.c_str(), exe.c_str()), 0);
  EXPECT_TRUE(wait_until([&] { return followed.connect_from(exe) == "refused"; }));
  auto marks = followed.marker().marks();
  ASSERT_TRUE(marks) << marks.error();
  EXPECT_FALSE(marks->contains(*old_key)) << "the replaced file keeps its mark";
  EXPECT_TRUE(marks->contains(*executable_key_of(exe)));
  EXPECT_EQ(followed.connect_from(*running), "connected");
  running.reset();

  const auto new_key = executable_key_of(exe);
  std::filesystem::remove(exe);
  EXPECT_TRUE(wait_until([&] {
    auto now = followed.marker().marks();
    return now && now->empty();
  }));
  // Whatever inode a new file gets (the freed one, on most file systems), it is not refused.
  const std::filesystem::path fresh = test::copy_probe(dir_, "fresh");
  EXPECT_EQ(followed.connect_from(fresh), "connected") << "inode " << new_key->inode << " then "
                                                       << executable_key_of(fresh)->inode;
  // And the path is followed on: a program put there again is refused again.
  std::filesystem::copy_file(fresh, exe);
  EXPECT_TRUE(wait_until([&] { return followed.connect_from(exe) == "refused"; }));
}

// On a btrfs subvolume, stat gives each subvolume a device of its own while the kernel knows the
// running program by its file system's device: the rule must refuse the program all the same.
TEST_F(NftKernel, AnApplicationRuleOnABtrfsSubvolumeRefusesItsProgram) {
  if (auto reason = test::kernel_sandbox_unavailable()) GTEST_SKIP() << *reason;
  if (std::system("command -v mkfs.btrfs >/dev/null") != 0) GTEST_SKIP() << "mkfs.btrfs is missing (btrfs-progs)";
  // A mount of the test's own, gone with the process.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const std::filesystem::path image = dir_ / "btrfs.img", top = dir_ / "btrfs";
  std::filesystem::create_directory(top);
  const std::string made = "truncate -s 256M " + image.string() + " && mkfs.btrfs -q " + image.string() +
                           " >/dev/null 2>&1 && mount -o loop " + image.string() + " " + top.string();
  if (std::system(made.c_str()) != 0) GTEST_SKIP() << "the kernel cannot mount a btrfs image here";
  ASSERT_EQ(std::system(("btrfs -q subvolume create " + (top / "sub").string()).c_str()), 0);
  const std::filesystem::path exe = test::copy_probe(top / "sub", "app");
  struct stat info {};
  ASSERT_EQ(::stat(exe.c_str(), &info), 0);
  EXPECT_NE(info.st_dev, executable_key_of(exe)->device) << "stat gives the subvolume's own device";
  {
    FollowedProgram followed;
    if (auto reason = followed.set_up(dir_ / "nft-record", exe, port_)) GTEST_SKIP() << *reason;
    EXPECT_EQ(followed.connect_from(exe), "refused");
    EXPECT_EQ(followed.connect_from(test::copy_probe(top / "sub", "other")), "connected");
  }
  EXPECT_EQ(umount2(top.c_str(), MNT_DETACH), 0);
}

TEST_F(NftKernel, AKilledProcessLeavesNoSessionTable) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    WfpEngineNft::Setup setup;
    setup.record_file = dir_ / "child-record";
    auto engine = WfpEngineNft::open(std::move(setup));
    if (!engine) _exit(1);
    session_with_blocks(**engine, false, {BLOCKED});
    char byte = 1;
    (void)write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_TRUE(table_present("harrowmark_session"));
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(table_present("harrowmark_session"));
  EXPECT_EQ(connect_to(BLOCKED), 0);
}

TEST_F(NftKernel, ADamagedRecordIsSetAsideAndBlockingStaysUntilTheFirstCommit) {
  {
    auto engine = open_engine();
    ASSERT_TRUE(engine);
    session_with_blocks(*engine, true, {BLOCKED});
  }
  std::filesystem::resize_file(dir_ / "nft-record", 5);
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    kept |= entry.path().filename().string().starts_with("nft-record.bad-");
  EXPECT_TRUE(kept);
  ASSERT_FALSE(diag_.empty());
  EXPECT_NE(diag_.front().find("filter record damaged"), std::string::npos);
  // The engine works from an empty record: an apply replaces what the kernel held.
  WfpSessionHandle s = session_with_blocks(*engine, true, {OPEN});
  (void)s;
  EXPECT_EQ(connect_to(BLOCKED), 0);
  EXPECT_EQ(connect_to(OPEN), ECONNREFUSED);
}

// A record that reads, but holds what the engine never writes (a range's bounds swapped, as one
// flipped digit does), is set aside like a damaged one: blocking stays, nothing is counted as
// left over, and removing every rule reports what it took out of the kernel as the table goes.
TEST_F(NftKernel, ARecordWithSwappedBoundsIsSetAsideAndNoRemovalIsClaimed) {
  const std::uint32_t low = BLOCKED & 0xFFFFFF00u, high = low | 0xFF;
  {
    auto engine = open_engine();
    ASSERT_TRUE(engine);
    WfpSessionHandle s = session_with_blocks(*engine, true, {});
    WfpFilter f{LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER, PROVIDER, "b", "b", 0x1000, true, WFP_ACTION_BLOCK,
                {WfpRemoteRangeV4{low, high}}};
    std::uint64_t id = 0;
    ASSERT_EQ(engine->filter_add(s, f, id), 0u);
  }
  std::string text = *read_file(dir_ / "nft-record");
  const std::string range = "v4:" + std::to_string(low) + "-" + std::to_string(high);
  ASSERT_NE(text.find(range), std::string::npos) << text;
  text.replace(text.find(range), range.size(), "v4:" + std::to_string(high) + "-" + std::to_string(low));
  ASSERT_TRUE(write_file_atomic(dir_ / "nft-record", text));

  auto engine = open_engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
  EXPECT_TRUE(std::ranges::any_of(diag_since(0), [](const std::string& l) {
    return l.find("filter record damaged") != std::string::npos;
  }));
  EXPECT_EQ(count_leftover_persistent(engine.get()), 0u);
  // As the command line removes them: through the service.
  ServedEngine served(*engine, dir_);
  ASSERT_TRUE(served.client);
  auto removed = remove_all_rules(served.client.get());
  ASSERT_TRUE(removed);
  EXPECT_EQ(remove_all_rules_report(removed), "removed 1 persistent WFP filters");  // the kernel's one range
  EXPECT_FALSE(table_present("harrowmark"));
  EXPECT_EQ(connect_to(BLOCKED), 0);
}

// Filters the kernel refuses at start (here: their programs cannot be marked) set the record
// aside too, and filtering goes on from the kernel's tables.
TEST_F(NftKernel, ARecordTheKernelRefusesIsSetAsideAndFilteringGoesOn) {
  const auto app = program("a");
  {
    auto log = std::make_shared<FakeMarker::Log>();
    auto engine = open_with_marker(dir_ / "nft-record", std::make_unique<FakeMarker>(log));
    ASSERT_TRUE(engine);
    make_known(*engine, app);
    session_with_blocks(*engine, true, {BLOCKED});
    WfpSessionHandle s = session_with_blocks(*engine, true, {});
    std::uint64_t id = 0;
    ASSERT_EQ(engine->filter_add(s, app_block(app, true), id), 0u);
  }
  auto log = std::make_shared<FakeMarker::Log>();
  log->set_fails = true;
  std::vector<std::string> diag;
  auto engine = open_with_marker(dir_ / "nft-record", std::make_unique<FakeMarker>(log), &diag);
  ASSERT_TRUE(engine);
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
  EXPECT_TRUE(std::ranges::any_of(diag, [](const std::string& l) {
    return l.find("filter record refused (0x0000001D), kept as") != std::string::npos;
  })) << testing::PrintToString(diag);
  log->set_fails = false;
  WfpSessionHandle s = session_with_blocks(*engine, true, {OPEN});
  (void)s;
  EXPECT_EQ(connect_to(BLOCKED), 0);
  EXPECT_EQ(connect_to(OPEN), ECONNREFUSED);
}

// A record that is gone, or holds no filter (a kill before its first change was written), takes
// nothing away at start: the kernel's table refuses every connect until the first commit.
TEST_F(NftKernel, AMissingOrEmptyRecordLetsNothingThroughAtTheNextStart) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty record" : "no record");
    {
      auto engine = open_engine();
      ASSERT_TRUE(engine);
      session_with_blocks(*engine, true, {BLOCKED});
    }
    std::filesystem::remove(dir_ / "nft-record");
    if (empty) {
      ASSERT_TRUE(write_file_atomic(dir_ / "nft-record", "harrowmark-wfp-store 1\n"));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> through{0}, tried{0};
    std::thread connects([&] {
      while (!stop) {
        if (connect_to(BLOCKED) == 0) ++through;
        ++tried;
      }
    });
    auto engine = open_engine();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(wait_until([&] { return tried > 200; }));
    session_with_blocks(*engine, true, {BLOCKED});  // the program's first apply
    const int before = tried;
    EXPECT_TRUE(wait_until([&] { return tried > before + 200; }));
    stop = true;
    connects.join();
    EXPECT_EQ(through, 0) << "of " << tried;
    engine.reset();
    ASSERT_EQ(std::system("nft delete table inet harrowmark"), 0);
  }
}

// A range moved so that its start falls on its old end, and back: the kernel takes each change.
TEST_F(NftKernel, RangesThatMoveOntoTheirOldEndsCommit) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  WfpSessionHandle s = session_with_blocks(*engine, false, {});
  auto replace = [&](std::uint32_t shift) {
    ASSERT_EQ(engine->transaction_begin(s), 0u);
    auto ids = list_own_filter_ids(*engine, s);
    ASSERT_TRUE(ids);
    for (std::uint64_t id : *ids) engine->filter_delete_by_id(s, id);
    for (std::uint32_t i = 0; i < 4; ++i) {
      std::uint32_t low = 0x20000000u + i * 512 + (i < 2 ? shift : 0);
      WfpFilter f{LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER, PROVIDER, "b", "b", 0x1000, false, WFP_ACTION_BLOCK,
                  {WfpRemoteRangeV4{low, low + 255}}};
      std::uint64_t id = 0;
      ASSERT_EQ(engine->filter_add(s, f, id), 0u);
    }
    EXPECT_EQ(engine->transaction_commit(s), 0u);
  };
  ASSERT_EQ(std::system("ip addr add 32.0.1.44/32 dev lo"), 0);  // inside the moved range only
  replace(0);
  EXPECT_EQ(connect_to(0x2000012C), 0);
  replace(256);
  EXPECT_EQ(connect_to(0x2000012C), ECONNREFUSED);
  replace(0);
  EXPECT_EQ(connect_to(0x2000012C), 0);
  for (const auto& line : diag_) ADD_FAILURE() << line;
}
}  // namespace
}  // namespace hm
