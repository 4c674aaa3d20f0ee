// The nftables engine against the kernel, each test in a private network namespace of its own
// (the test process unshares it first), so nothing here filters the machine.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "../support/cgroup_programs.hpp"
#include "../support/kernel_sandbox.hpp"
#include "platform/linux/wfp_engine_nft.hpp"
#include "wfp/filter_removal.hpp"

namespace hm {
namespace {

constexpr Guid SUBLAYER = make_guid("7c2d4e68-8f2b-4a2b-c5fd-0ac3e7d65b02");
constexpr Guid PROVIDER = make_guid("6a1b2d57-7f1a-4f1a-b4ec-f9b2d6c54a01");
constexpr std::uint32_t BLOCKED = 0x0B16212C;  // 11.22.33.44
constexpr std::uint32_t OPEN = 0x16212C37;     // 22.33.44.55

struct Drops {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<WfpNetEvent> events;
  static void callback(void* context, const WfpNetEvent* event) {
    auto* self = static_cast<Drops*>(context);
    std::lock_guard lock(self->mutex);
    self->events.push_back(*event);
    self->cv.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= count; });
  }
};

class NftKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no private network namespace here";
    if (std::system("ip link set lo up && ip addr add 11.22.33.44/32 dev lo && ip addr add 22.33.44.55/32 dev lo") != 0)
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
  }
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::unique_ptr<WfpEngineNft> open_engine() {
    WfpEngineNft::Setup setup;
    setup.record_file = dir_ / "nft-record";
    setup.diag = [this](std::string_view line) { diag_.emplace_back(line); };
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

  std::filesystem::path dir_;
  std::vector<std::string> diag_;
  int listener_ = -1;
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

TEST_F(NftKernel, LostTableIsInstalledAgainAtTheNextCommitChangedOrNot) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  WfpSessionHandle s = session_with_blocks(*engine, true, {BLOCKED});
  // A commit that changes no filter brings it back as well.
  ASSERT_EQ(std::system("nft flush ruleset"), 0);
  EXPECT_EQ(connect_to(BLOCKED), 0);
  ASSERT_EQ(engine->transaction_begin(s), 0u);
  ASSERT_EQ(engine->transaction_commit(s), 0u);
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
  ASSERT_EQ(std::system("nft flush ruleset"), 0);
  EXPECT_EQ(connect_to(BLOCKED), 0);
  WfpFilter f{LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER, PROVIDER, "b", "b", 0x1000, true, WFP_ACTION_BLOCK,
              {WfpRemoteRangeV4{OPEN, OPEN}}};
  std::uint64_t id = 0;
  ASSERT_EQ(engine->filter_add(s, f, id), 0u);
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
  EXPECT_EQ(connect_to(OPEN), ECONNREFUSED);
  bool noted = false;
  for (const auto& line : diag_) noted |= line.find("was gone from the kernel") != std::string::npos;
  EXPECT_TRUE(noted);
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
  EXPECT_LE(engine->last_batch_messages(), 2u);  // one delete and one add of elements
  EXPECT_EQ(connect_to(BLOCKED), ECONNREFUSED);
}

TEST_F(NftKernel, ACommitTheKernelRefusesChangesNeitherKernelNorRecord) {
  // Another socket owns a table of the session's name: the kernel refuses our batch.
  auto other = NftSocket::open();
  ASSERT_TRUE(other);
  NftBatch claim;
  NftTable squatter{std::string(NFT_SESSION_TABLE), true, {}};
  NftGroup g;
  g.key = 1;
  g.has_addresses = true;
  g.v4 = {{OPEN, OPEN}};
  g.owners_v4 = {{OPEN, OPEN, 1}};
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

TEST_F(NftKernel, LostAnswersFailTheBatch) {
  auto socket = NftSocket::open();
  ASSERT_TRUE(socket);
  (*socket)->shrink_receive_buffer(1);  // the kernel's smallest: a few acks overflow it
  NftTable table{"harrowmark_probe", false, {}};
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
  auto sent = (*socket)->send(batch);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().find("No buffer space"), std::string::npos) << sent.error();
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
  };
  explicit FakeMarker(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  std::expected<void, std::string> set_mark(ExecutableKey key, std::uint32_t mark) override {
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
  if (diag) setup.diag = [diag](std::string_view line) { diag->emplace_back(line); };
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
  const ExecutableKey a{0x801, 11}, b{0x801, 12}, foreign{0x801, 13}, zero{0x801, 14};
  const auto app_a = make_linux_app_id("/opt/a", a), app_b = make_linux_app_id("/opt/b", b);
  auto first = std::make_shared<FakeMarker::Log>();
  std::uint32_t mark_a = 0;
  {
    auto engine = open_with_marker(dir_ / "nft-record", std::make_unique<FakeMarker>(first));
    ASSERT_TRUE(engine);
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
  const auto app = make_linux_app_id("/opt/a", ExecutableKey{0x801, 11});
  auto log = std::make_shared<FakeMarker::Log>();
  log->keep_fails = AppMarker::KeepError{"/sys/fs/bpf/harrowmark is not on a BPF file system (bpffs)", true};
  std::vector<std::string> diag;
  auto engine = open_with_marker(dir_ / "nft-record", std::make_unique<FakeMarker>(log), &diag);
  ASSERT_TRUE(engine);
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
    return make_linux_app_id(exe.string(), key);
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
