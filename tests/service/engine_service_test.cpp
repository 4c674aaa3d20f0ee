// The engine service with the stand-in engine behind it, and the program's client in front:
// sessions, their scopes and their end, streamed transactions, enumerations, drop events, who may
// filter, and clients that misbehave.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "../support/temp_dir.hpp"
#include "platform/linux/wfp_engine_client.hpp"
#include "service/nft/wfp_engine_nft.hpp"
#include "platform/wfp_engine_sim.hpp"
#include "service/engine_server.hpp"
#include "service/process_scopes.hpp"
#include "service/service_log.hpp"
#include "wfp/filter_removal.hpp"
#include "wfp/wfp_error.hpp"
#include "wfp/wfp_session.hpp"
#include "wfp/wfp_worker.hpp"

namespace hm {
namespace {

namespace ep = engine_protocol;
using namespace std::chrono_literals;

// Waits up to a generous limit for `done`.
template <class Done>
bool eventually(Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

WfpFilter range_filter(std::uint32_t low, std::string name = "country US v4", bool persistent = false) {
  return WfpFilter{LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER_KEY, PROVIDER_KEY, name, name, 0x1000, persistent,
                   WFP_ACTION_BLOCK, {WfpRemoteRangeV4{low, low + 1}}};
}

std::vector<WfpFilter> range_filters(std::size_t n, std::uint32_t moved_from = UINT32_MAX) {
  std::vector<WfpFilter> out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(range_filter(i * 4 + (i >= moved_from ? 2 : 0)));
  return out;
}

// What an apply does: in one transaction, delete every filter of the program and add `filters`;
// the ids the engine gave, as the caller was told them.
std::vector<std::uint64_t> replace(WfpEngineApi& api, WfpSessionHandle session, const std::vector<WfpFilter>& filters,
                                   std::uint32_t* commit = nullptr) {
  EXPECT_EQ(api.transaction_begin(session), 0u);
  auto listed = list_own_filter_ids(api, session);
  EXPECT_TRUE(listed);
  for (std::uint64_t id : *listed) EXPECT_EQ(api.filter_delete_by_id(session, id), 0u);
  std::vector<std::uint64_t> ids;
  for (const WfpFilter& f : filters) {
    std::uint64_t id = 0;
    EXPECT_EQ(api.filter_add(session, f, id), 0u);
    ids.push_back(id);
  }
  const std::uint32_t status = api.transaction_commit(session);
  if (commit) *commit = status;
  else EXPECT_EQ(status, 0u);
  return ids;
}

std::vector<std::uint64_t> stored_ids(WfpEngineSim& sim) {
  std::vector<std::uint64_t> ids;
  for (const auto& f : sim.stored_filters()) ids.push_back(f.id);
  return ids;
}

WfpSessionHandle open(WfpEngineApi& api, bool dynamic) {
  WfpSessionHandle session;
  EXPECT_EQ(api.engine_open(WFP_AUTHN_WINNT, worker_session(!dynamic), session), 0u);
  return session;
}

// The program's provider and sublayer, as the worker adds them (one left by another is used).
void add_objects(WfpEngineApi& api, WfpSessionHandle session, bool persistent) {
  for (std::uint32_t status : {api.provider_add(session, program_provider(persistent)),
                               api.sublayer_add(session, program_sublayer(persistent))})
    EXPECT_TRUE(status == wfp_code::ok || status == wfp_code::already_exists) << status;
}

// A client that speaks the protocol by hand: for clients that misbehave.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // A message that never comes fails the test instead of holding it up.
    const timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() { ::close(fd_); }
  void send(const ep::Request& request) {
    std::string frame;
    ep::encode(request, frame);
    send_bytes(frame);
  }
  void send_bytes(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // The next message, or nothing at the end of the connection (or after a minute of silence).
  std::optional<ep::ServiceMessage> next() {
    while (true) {
      auto size = ep::complete_frame(std::span(buffer_), ep::MAX_SERVICE_FRAME_BYTES);
      if (size && *size) {
        auto message = ep::decode_service_message(std::span(buffer_).subspan(4, **size - 4));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(**size));
        EXPECT_TRUE(message);
        return std::move(*message);
      }
      std::uint8_t chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
  }
  std::uint32_t status() {
    auto message = next();
    if (!message) return 0xFFFFFFFF;
    if (auto* s = std::get_if<ep::reply::Status>(&*message)) return s->status;
    if (auto* b = std::get_if<ep::reply::TransactionBegun>(&*message)) return b->status;
    if (auto* c = std::get_if<ep::reply::Committed>(&*message)) return c->status;
    if (auto* a = std::get_if<ep::reply::FilterAdded>(&*message)) return a->status;
    if (auto* h = std::get_if<ep::reply::Handle>(&*message)) return h->status;
    return 0xFFFFFFFE;
  }
  void open_session() {
    send(ep::request::Hello{});
    ASSERT_EQ(status(), 0u);
    send(ep::request::Open{WFP_AUTHN_WINNT, worker_session(false)});
    ASSERT_EQ(status(), 0u);
  }

 private:
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
};

// A child process that runs `body` once released and exits with what it returns; unreleased, it
// ends with the test. It is forked while this process has no other thread: the child of a process
// with threads may find a lock (the sanitizers' allocator's among them) held by a thread it does
// not have, and wait on it forever.
class HeldChild {
 public:
  explicit HeldChild(std::function<int()> body) {
    auto alone = [] {
      std::filesystem::directory_iterator tasks("/proc/self/task");
      return std::distance(begin(tasks), end(tasks)) == 1;
    };
    EXPECT_TRUE(eventually(alone)) << "a thread outlived the service";
    int go[2];
    EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(0);
      try {
        ::_exit(body());
      } catch (...) {
        ::_exit(96);
      }
    }
    ::close(go[0]);
    go_ = go[1];
  }
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;
  ~HeldChild() {
    ::close(go_);
    kill();
  }
  void release() { EXPECT_EQ(::write(go_, "x", 1), 1); }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    wait();
  }
  // Its exit code, once it ends; -1 if a signal ended it.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(std::exchange(pid_, -1), &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

class EngineService : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  void start(ServiceBounds bounds = {}, std::optional<gid_t> group = std::nullopt) {
    sim->set_quotas(bounds.record_quotas());
    auto listening = EngineServer::listen(host, EngineServerSetup{socket, group, bounds});
    ASSERT_TRUE(listening) << listening.error();
    server = std::move(*listening);
    ASSERT_EQ(::pipe2(stop_pipe, O_CLOEXEC), 0);
    thread = std::thread([this] { server->run(stop_pipe[0]); });
  }
  void stop() {
    if (!server) return;
    ASSERT_EQ(::write(stop_pipe[1], "x", 1), 1);
    thread.join();
    server.reset();
    ::close(stop_pipe[0]);
    ::close(stop_pipe[1]);
  }
  bool logged(std::string_view part) { return times_logged(part) > 0; }
  std::size_t times_logged(std::string_view part) {
    std::lock_guard lock(log_mutex);
    return std::ranges::count_if(log, [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  hm::test::TempDir dir;
  std::filesystem::path socket = dir.path() / "engine.sock";
  std::shared_ptr<WfpEngineSim> sim = std::make_shared<WfpEngineSim>(dir.path() / "record");
  std::mutex log_mutex;
  std::vector<std::string> log;
  // Lines of a kind are told once in an hour here: no test's count depends on how fast the
  // machine is. `flush_log` tells what was held back, as a later interval would; the lines after
  // it are held back until the next.
  ServiceLog service_log{[this](std::string_view line) {
                           std::lock_guard lock(log_mutex);
                           log.emplace_back(line);
                         },
                         std::chrono::hours(1)};
  void flush_log() { service_log.flush(ServiceLog::Clock::now() + ++flushes * std::chrono::hours(2)); }
  int flushes = 0;
  EngineHost host{*sim, *sim, linux_app_id_of_open_file, service_log};
  std::unique_ptr<EngineServer> server;
  std::thread thread;
  int stop_pipe[2] = {-1, -1};
  WfpEngineClient client{socket};
};

// The caller is told the ids the engine gives, with no round trip per filter: new ones, the same
// ones again for an unchanged set, and for a changed set the kept ones until the first change.
TEST_F(EngineService, AnApplyIsToldTheEnginesIdsWithoutWaitingPerFilter) {
  const WfpSessionHandle session = open(client, true);
  add_objects(client, session, false);
  const auto first = replace(client, session, range_filters(5000));
  EXPECT_EQ(first, stored_ids(*sim));

  const std::uint64_t trips = client.round_trips();
  const auto same = replace(client, session, range_filters(5000));
  EXPECT_EQ(same, first);
  EXPECT_LT(client.round_trips() - trips, 20u);

  const auto changed = replace(client, session, range_filters(5000, 4000));
  EXPECT_EQ(changed, stored_ids(*sim));
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 4000, changed.begin()));
  EXPECT_NE(changed[4000], first[4000]);
  EXPECT_EQ(sim->stored_filters()[4000].filter, range_filters(5000, 4000)[4000]);

  // A range added and one removed in the middle: the engine takes the unchanged filters after
  // them back by their ranges, and the client tells the same ids without asking.
  std::vector<WfpFilter> middle = range_filters(5000, 4000);
  middle.insert(middle.begin() + 1000, range_filter(1000 * 4 - 1));
  middle.erase(middle.begin() + 3001);
  std::uint32_t committed = 1;
  const std::uint64_t trips_before_middle = client.round_trips();
  const auto kept = replace(client, session, middle, &committed);
  EXPECT_EQ(committed, 0u);
  std::vector<std::uint64_t> kept_in_order = kept;
  std::ranges::sort(kept_in_order);
  EXPECT_EQ(kept_in_order, stored_ids(*sim));
  EXPECT_EQ(kept[1001], changed[1000]);
  EXPECT_EQ(kept[4000], changed[4000]);
  EXPECT_LT(client.round_trips() - trips_before_middle, 20u);

  // An add the engine refuses (as the client cannot know) fails the commit, and nothing of the
  // transaction stays.
  sim->fail_call(WfpCall::FilterAdd, 3, wfp_code::type_mismatch);
  std::uint32_t commit = 0;
  replace(client, session, range_filters(10, 0), &commit);
  EXPECT_EQ(commit, wfp_code::type_mismatch);
  EXPECT_EQ(stored_ids(*sim), kept_in_order);
  EXPECT_EQ(client.engine_close(session), 0u);
  EXPECT_TRUE(sim->stored_filters().empty());
}

// Applies of changed sets, told by the client without waiting, end as the engine alone ends them
// when it is called filter by filter: the same ids for the caller, the same filters kept. Only
// the changes reach the engine: the new filters and the deletions no add took back.
TEST_F(EngineService, AChangedApplyEndsAsTheEngineAloneAndSendsOnlyItsChanges) {
  hm::test::TempDir reference_dir;
  WfpEngineSim reference(reference_dir.path() / "record");
  const WfpSessionHandle session = open(client, true);
  const WfpSessionHandle direct = open(reference, true);
  add_objects(client, session, false);
  add_objects(reference, direct, false);

  using Rules = std::vector<std::pair<std::string, std::vector<std::uint32_t>>>;  // rule, range starts
  auto filters_of = [](const Rules& rules) {
    std::vector<WfpFilter> out;
    for (const auto& [name, lows] : rules)
      for (std::uint32_t low : lows) out.push_back(range_filter(low, name));
    return out;
  };
  auto spaced = [](std::uint32_t from, std::size_t n) {
    std::vector<std::uint32_t> lows;
    for (std::uint32_t i = 0; i < n; ++i) lows.push_back(from + i * 8);
    return lows;
  };
  const Rules base{{"country US v4", spaced(0, 600)}, {"country DE v4", spaced(100'000, 400)}};
  std::vector<std::pair<std::string, Rules>> cases{{"the first set", base}, {"unchanged", base}};
  Rules front = base;
  for (std::size_t i = 0; i < 6; ++i) front[0].second[i] += 2;  // the first ranges moved
  cases.emplace_back("the first ranges moved", front);
  Rules middle = base;
  middle[0].second.insert(middle[0].second.begin() + 300, 300 * 8 - 4);
  middle[1].second.erase(middle[1].second.begin() + 200);
  cases.emplace_back("one range in and one out in the middle", middle);
  cases.emplace_back("a rule gone", Rules{base[1]});
  cases.emplace_back("a rule back before the others", Rules{base[0], base[1]});
  Rules twice = base;
  twice[0].second.insert(twice[0].second.begin() + 10, twice[0].second[10]);
  cases.emplace_back("a range twice", twice);
  Rules reversed = base;
  std::ranges::reverse(reversed[1].second);
  cases.emplace_back("a rule's ranges in reverse", reversed);
  std::mt19937 random(11);
  Rules drift = base;
  for (int round = 0; round < 24; ++round) {
    for (auto& [name, lows] : drift) {
      for (int k = 0; k < 8 && lows.size() > 1; ++k)
        lows.erase(lows.begin() + static_cast<std::ptrdiff_t>(random() % lows.size()));
      for (int k = 0; k < 8; ++k) lows.push_back(lows.front() + static_cast<std::uint32_t>(random() % 8000));
      if (round % 5 != 4) std::ranges::sort(lows);
    }
    if (round % 7 == 6) std::ranges::reverse(drift);
    cases.emplace_back("drift round " + std::to_string(round), drift);
  }

  // Each engine numbers its filters from a first id of its own.
  std::optional<std::uint64_t> first, first_of_reference;
  std::set<std::uint64_t> before;
  for (const auto& [what, rules] : cases) {
    SCOPED_TRACE(what);
    const std::vector<WfpFilter> filters = filters_of(rules);
    const unsigned adds = sim->call_count(WfpCall::FilterAdd), deletes = sim->call_count(WfpCall::FilterDelete);
    const std::vector<std::uint64_t> told = replace(client, session, filters);
    const std::vector<std::uint64_t> given = replace(reference, direct, filters);
    ASSERT_EQ(told.size(), given.size());
    if (!first) first = told.front(), first_of_reference = given.front();
    for (std::size_t i = 0; i < told.size(); ++i) EXPECT_EQ(told[i] - *first, given[i] - *first_of_reference) << i;
    const auto kept = sim->stored_filters(), expected = reference.stored_filters();
    ASSERT_EQ(kept.size(), expected.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].id - *first, expected[i].id - *first_of_reference);
      EXPECT_EQ(kept[i].filter, expected[i].filter);
    }
    const std::set<std::uint64_t> after(told.begin(), told.end());
    const auto not_in = [](const std::set<std::uint64_t>& a, const std::set<std::uint64_t>& b) {
      return static_cast<unsigned>(std::ranges::count_if(a, [&](std::uint64_t id) { return !b.contains(id); }));
    };
    EXPECT_EQ(sim->call_count(WfpCall::FilterAdd) - adds, not_in(after, before) + (told.size() - after.size()));
    EXPECT_EQ(sim->call_count(WfpCall::FilterDelete) - deletes, not_in(before, after));
    before = after;
  }
}

// A deletion after the adds of a replace took every deleted filter back reaches the engine once,
// and so do the calls after it.
TEST_F(EngineService, ADeletionAfterTheAddsReachesTheEngineOnce) {
  const WfpSessionHandle session = open(client, true);
  add_objects(client, session, false);
  const std::vector<std::uint64_t> first = replace(client, session, range_filters(50));
  ASSERT_EQ(client.transaction_begin(session), 0u);
  auto listed = list_own_filter_ids(client, session);
  ASSERT_TRUE(listed);
  for (std::uint64_t id : *listed) EXPECT_EQ(client.filter_delete_by_id(session, id), 0u);
  std::uint64_t id = 0;
  for (const WfpFilter& f : range_filters(50)) EXPECT_EQ(client.filter_add(session, f, id), 0u);
  EXPECT_EQ(client.filter_delete_by_id(session, first[7]), 0u);
  EXPECT_EQ(client.filter_add(session, range_filter(9999), id), 0u);
  ASSERT_EQ(client.transaction_commit(session), 0u);
  std::vector<std::uint64_t> expected = first;
  expected.erase(expected.begin() + 7);
  expected.push_back(id);
  EXPECT_EQ(stored_ids(*sim), expected);
}

// What changed the engine's filters between two applies of a session, its own other sessions
// included, is seen by the next one: the filters it kept from the last are not trusted then.
TEST_F(EngineService, TheNextApplySeesWhatOthersChanged) {
  const WfpSessionHandle worker = open(client, true);
  add_objects(client, worker, false);
  const auto first = replace(client, worker, range_filters(100));
  ASSERT_TRUE(remove_all_rules(&client));  // a cleanup session of the same client
  EXPECT_TRUE(sim->stored_filters().empty());
  add_objects(client, worker, false);
  const auto again = replace(client, worker, range_filters(100));
  EXPECT_EQ(again, stored_ids(*sim));
  EXPECT_NE(again.front(), first.front());

  // An aborted transaction leaves the engine as it was, whatever the session did in it.
  ASSERT_EQ(client.transaction_begin(worker), 0u);
  auto listed = list_own_filter_ids(client, worker);
  ASSERT_TRUE(listed);
  for (std::uint64_t id : *listed) EXPECT_EQ(client.filter_delete_by_id(worker, id), 0u);
  std::uint64_t id = 0;
  EXPECT_EQ(client.filter_add(worker, range_filter(9999), id), 0u);
  ASSERT_EQ(client.transaction_abort(worker), 0u);
  EXPECT_EQ(replace(client, worker, range_filters(100)), again);
  EXPECT_EQ(stored_ids(*sim), again);
}

// Outcomes the client tells itself are those the engine gives, checks and all.
TEST_F(EngineService, RefusedAddsAnswerAsTheEngineDoes) {
  const WfpSessionHandle session = open(client, true);
  add_objects(client, session, false);
  ASSERT_EQ(client.transaction_begin(session), 0u);
  std::uint64_t id = 0;
  WfpFilter persistent = range_filter(1, "p", true);
  EXPECT_EQ(client.filter_add(session, persistent, id), wfp_code::dynamic_session_in_progress);
  WfpFilter inverted = range_filter(1);
  inverted.conditions = {WfpRemoteRangeV4{9, 1}};
  EXPECT_EQ(client.filter_add(session, inverted, id), wfp_code::invalid_range);
  WfpFilter no_provider = range_filter(1);
  no_provider.provider_key = make_guid("00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(client.filter_add(session, no_provider, id), wfp_code::provider_not_found);
  EXPECT_EQ(client.filter_delete_by_id(session, 12345), wfp_code::filter_not_found);
  EXPECT_EQ(client.filter_add(session, range_filter(1), id), 0u);
  // Next to a filter that passed, one of the same shape is checked for its range alone.
  std::uint64_t refused_id = 0;
  EXPECT_EQ(client.filter_add(session, inverted, refused_id), wfp_code::invalid_range);
  EXPECT_EQ(client.transaction_commit(session), 0u);
  EXPECT_EQ(stored_ids(*sim), std::vector<std::uint64_t>{id});
}

// Another client's dynamic filters are neither listed nor deleted; they go when its
// connection does, however it ends.
TEST_F(EngineService, AClientsDynamicFiltersAreItsOwnAndGoWithIt) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  stop();
  HeldChild other_client([&] {
    WfpEngineClient other(socket);
    WfpSessionHandle session;
    if (other.engine_open(WFP_AUTHN_WINNT, worker_session(false), session) != 0) return 1;
    other.provider_add(session, program_provider(false));
    other.sublayer_add(session, program_sublayer(false));
    replace(other, session, range_filters(3));
    (void)!::write(ready[1], "x", 1);
    ::pause();
    return 0;
  });
  ::close(ready[1]);  // a child that fails ends the wait below
  start();
  other_client.release();
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  const std::vector<std::uint64_t> theirs = stored_ids(*sim);
  ASSERT_EQ(theirs.size(), 3u);

  const WfpSessionHandle session = open(client, true);
  add_objects(client, session, false);
  EXPECT_EQ(replace(client, session, range_filters(2)).size(), 2u);  // deleted none of theirs
  EXPECT_EQ(sim->stored_filters().size(), 5u);
  ASSERT_EQ(client.transaction_begin(session), 0u);
  for (std::uint64_t id : theirs) EXPECT_EQ(client.filter_delete_by_id(session, id), wfp_code::filter_not_found);
  ASSERT_EQ(client.transaction_abort(session), 0u);

  other_client.kill();
  EXPECT_TRUE(eventually([&] { return sim->stored_filters().size() == 2; }));
}

TEST_F(EngineService, EnumerationPagesAreTheEnginesWhateverTheServicesPieces) {
  const WfpSessionHandle session = open(client, false);
  add_objects(client, session, false);
  auto pages_of = [&] {
    WfpEnumHandle handle;
    EXPECT_EQ(client.filter_create_enum_handle(session, own_filters_template(LAYER_ALE_AUTH_CONNECT_V4), handle), 0u);
    std::vector<std::size_t> sizes;
    std::vector<std::uint64_t> ids;
    std::vector<WfpFilterEntry> page;
    do {
      EXPECT_EQ(client.filter_enum(session, handle, FILTER_ENUM_PAGE, page), 0u);
      sizes.push_back(page.size());
      for (const auto& e : page) ids.push_back(e.id);
    } while (!page.empty());
    EXPECT_EQ(client.filter_destroy_enum_handle(session, handle), 0u);
    return std::pair(sizes, ids);
  };
  replace(client, session, range_filters(300));
  EXPECT_EQ(pages_of().first, (std::vector<std::size_t>{128, 128, 44, 0}));
  replace(client, session, range_filters(128));
  EXPECT_EQ(pages_of().first, (std::vector<std::size_t>{128, 0}));
  // More filters than one reply of the service holds.
  replace(client, session, range_filters(120'000));
  EXPECT_EQ(pages_of().second, stored_ids(*sim));
}

// In a transaction after its own apply, a session's enumerations are read from what the client
// holds. They are still the engine's: filters of several shapes come through one page's storage,
// and an enumeration shows what was there when it was made, whatever the transaction adds or
// deletes while it is read.
TEST_F(EngineService, AnEnumerationTheClientAnswersIsTheEnginesSnapshot) {
  const WfpSessionHandle session = open(client, true);
  add_objects(client, session, false);
  std::vector<WfpFilter> filters;
  for (std::uint32_t i = 0; i < 300; ++i) {
    WfpFilter f = range_filter(i * 4, i % 3 == 0 ? "country US v4" : "country FR v4");
    if (i % 3 == 2) f.conditions.push_back(WfpAppIdEquals{{1, 2, 3}});
    filters.push_back(f);
  }
  WfpFilter v6 = range_filter(0, "country US v6");
  v6.layer = LAYER_ALE_AUTH_CONNECT_V6;
  v6.conditions = {WfpRemoteRangeV6{{0x20}, {0x20, 1}}};
  filters.insert(filters.begin() + 150, v6);
  replace(client, session, filters);
  std::vector<WfpEngineSim::StoredFilter> expected;
  for (const auto& f : sim->stored_filters())
    if (f.filter.layer == LAYER_ALE_AUTH_CONNECT_V4) expected.push_back(f);

  ASSERT_EQ(client.transaction_begin(session), 0u);
  const std::uint64_t trips = client.round_trips();
  WfpEnumHandle handle;
  ASSERT_EQ(client.filter_create_enum_handle(session, own_filters_template(LAYER_ALE_AUTH_CONNECT_V4), handle), 0u);
  std::vector<WfpFilterEntry> read, page;
  ASSERT_EQ(client.filter_enum(session, handle, FILTER_ENUM_PAGE, page), 0u);
  read = page;
  EXPECT_EQ(client.filter_delete_by_id(session, expected.back().id), 0u);
  std::uint64_t id = 0;
  EXPECT_EQ(client.filter_add(session, range_filter(5000), id), 0u);
  do {
    ASSERT_EQ(client.filter_enum(session, handle, FILTER_ENUM_PAGE, page), 0u);
    read.insert(read.end(), page.begin(), page.end());
  } while (!page.empty());
  EXPECT_EQ(client.filter_destroy_enum_handle(session, handle), 0u);
  EXPECT_EQ(client.round_trips(), trips);  // read from the client
  ASSERT_EQ(read.size(), expected.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].id, expected[i].id);
    EXPECT_EQ(read[i].filter, expected[i].filter) << i;
  }
  ASSERT_EQ(client.transaction_abort(session), 0u);
}

struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<WfpNetEvent> seen;
  static void callback(void* context, const WfpNetEvent* event) {
    auto* self = static_cast<Events*>(context);
    std::lock_guard lock(self->mutex);
    self->seen.push_back(*event);
    self->cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 60s, [&] { return seen.size() >= n; });
  }
};

TEST_F(EngineService, DropEventsReachTheSubscriberUntilItUnsubscribes) {
  const WfpSessionHandle session = open(client, true);
  Events events;
  WfpSubscriptionHandle subscription;
  ASSERT_EQ(client.net_event_subscribe(session, Events::callback, &events, subscription), 0u);
  WfpNetEvent drop;
  drop.header.remote_addr_v4 = 0xCB007107;
  drop.header.remote_port = 443;
  drop.header.ip_protocol = 6;
  drop.header.app_id = {'/', 0, 'x', 0, 0, 0};
  drop.classify_drop = WfpClassifyDrop{77, 48};
  WfpNetEvent lost;
  lost.type = WFP_NET_EVENT_TYPE_DROPS_LOST;
  lost.drops_lost = 5;
  sim->inject_net_event(drop);
  sim->inject_net_event(lost);
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_EQ(events.seen[0].header.remote_addr_v4, 0xCB007107u);
  EXPECT_EQ(events.seen[0].header.app_id, drop.header.app_id);
  EXPECT_EQ(events.seen[0].classify_drop->filter_id, 77u);
  EXPECT_EQ(events.seen[1].type, WFP_NET_EVENT_TYPE_DROPS_LOST);
  EXPECT_EQ(events.seen[1].drops_lost, 5u);
  ASSERT_EQ(client.net_event_unsubscribe(session, subscription), 0u);
  sim->inject_net_event(drop);
  // A later call's reply comes after any event sent before it: none did.
  EXPECT_EQ(client.set_collect_net_events(session, 1), 0u);
  EXPECT_EQ(events.seen.size(), 2u);
}

// A client that stops reading holds up nobody: the engine hands over its events without
// waiting, the others go on, and the lost events are told once it reads again, a lost report
// of the engine's own losses as all the drops it told of.
TEST_F(EngineService, AClientThatStopsReadingLosesEventsAndHoldsUpNobody) {
  stop();
  ServiceBounds bounds;
  bounds.connection.queued_events = 8;
  start(bounds);
  RawClient slow(socket);
  slow.open_session();
  slow.send(ep::request::Subscribe{});
  ASSERT_EQ(slow.status(), 0u);
  WfpNetEvent drop;
  drop.classify_drop = WfpClassifyDrop{1, 48};
  WfpNetEvent engine_lost;
  engine_lost.type = WFP_NET_EVENT_TYPE_DROPS_LOST;
  engine_lost.drops_lost = 50;
  std::uint64_t told = 0;  // drops the engine told of, one by one or as lost
  for (std::uint64_t i = 0; i < 100'000; ++i) {
    const bool report = i % 1000 == 999;
    sim->inject_net_event(report ? engine_lost : drop);
    told += report ? engine_lost.drops_lost : 1;
  }
  const WfpSessionHandle session = open(client, false);
  add_objects(client, session, false);
  EXPECT_EQ(replace(client, session, range_filters(10)).size(), 10u);

  std::uint64_t drops = 0, lost = 0;
  while (drops + lost < told) {
    auto message = slow.next();
    ASSERT_TRUE(message);
    const auto& event = std::get<ep::NetEvent>(*message).event;
    if (event.type == WFP_NET_EVENT_TYPE_DROPS_LOST) lost += event.drops_lost;
    else ++drops;
  }
  EXPECT_EQ(drops + lost, told);
  EXPECT_GT(lost, 0u);
  EXPECT_TRUE(logged("drop events lost"));
}

// A transaction ends at its limit from its begin, whether its client goes quiet or keeps talking;
// the others then get their turn, and its client hears that it was aborted.
TEST_F(EngineService, ATransactionEndsAtItsLimitWhateverItsClientSends) {
  for (const bool talking : {false, true}) {
    SCOPED_TRACE(talking ? "a client that keeps talking" : "a quiet client");
    stop();
    ServiceBounds bounds;
    bounds.connection.transaction = 300ms;
    start(bounds);
    RawClient holder(socket);
    holder.open_session();
    holder.send(ep::request::TransactionBegin{});
    ASSERT_EQ(holder.status(), 0u);
    std::atomic<bool> done = false;
    std::thread talk;
    if (talking) {
      talk = std::thread([&] {
        // Requests that change nothing, each answered, until the other client had its turn.
        while (!done) {
          holder.send(ep::request::SetCollectNetEvents{1});
          if (holder.status() != 0) break;
        }
      });
    }
    const WfpSessionHandle session = open(client, false);
    EXPECT_EQ(client.transaction_begin(session), 0u);  // waits for the limit
    EXPECT_EQ(client.transaction_commit(session), 0u);
    EXPECT_EQ(client.engine_close(session), 0u);
    done = true;
    if (talk.joinable()) talk.join();
    holder.send(ep::request::FilterAdd{range_filter(1)});
    EXPECT_EQ(holder.status(), wfp_code::txn_aborted);
    holder.send(ep::request::TransactionCommit{});
    EXPECT_EQ(holder.status(), wfp_code::txn_aborted);
    // The second abort's line is held back, and told with its count.
    EXPECT_EQ(times_logged("transaction aborted, open for its limit of 300 ms"), 1u);
  }
  flush_log();
  EXPECT_TRUE(logged("transaction aborted, open for its limit of 300 ms (1 more like it in the last"));
  EXPECT_TRUE(sim->stored_filters().empty());
}

// A window killed while it waits behind another's transaction is closed at once: it stops
// waiting, never takes the transaction, and its dynamic filters go as soon as the one in force
// ends, however long its own wait would have been.
TEST_F(EngineService, AClientThatGoesAwayWhileWaitingIsClosedAtOnce) {
  auto waiter = std::make_unique<RawClient>(socket);
  waiter->open_session();
  waiter->send(ep::request::ProviderAdd{program_provider(false)});
  ASSERT_EQ(waiter->status(), 0u);
  waiter->send(ep::request::SublayerAdd{program_sublayer(false)});
  ASSERT_EQ(waiter->status(), 0u);
  waiter->send(ep::request::FilterAdd{range_filter(1)});
  ASSERT_EQ(waiter->status(), 0u);
  RawClient holder(socket);
  holder.open_session();
  holder.send(ep::request::TransactionBegin{});
  ASSERT_EQ(holder.status(), 0u);

  waiter->send(ep::request::TransactionBegin{});
  ASSERT_TRUE(eventually([&] { return host.turn.waiting() == 1; }));
  waiter.reset();
  EXPECT_TRUE(eventually([&] { return logged("went away while waiting for the transaction; session closed"); }));
  EXPECT_EQ(host.turn.waiting(), 0u);
  holder.send(ep::request::TransactionCommit{});
  EXPECT_EQ(holder.status(), 0u);
  EXPECT_TRUE(eventually([&] { return sim->stored_filters().empty(); }));
  const WfpSessionHandle session = open(client, false);
  EXPECT_EQ(client.transaction_begin(session), 0u);
  EXPECT_EQ(client.transaction_abort(session), 0u);
}

// A connection that does not greet, or stops inside a frame, is closed with a line; one that
// greeted may stay quiet between frames.
TEST_F(EngineService, AConnectionThatStallsIsClosed) {
  stop();
  ServiceBounds bounds;
  bounds.connection.greeting = 200ms;
  bounds.connection.frame_stall = 200ms;
  start(bounds);
  std::string hello;
  ep::encode(ep::Request(ep::request::Hello{}), hello);
  const struct {
    std::string bytes;
    std::string line;
  } cases[] = {
      {"", "no greeting within 200 ms; closed"},
      {hello.substr(0, 5), "no greeting within 200 ms; closed"},
      {hello + std::string("\x20\x00\x00\x00\x0d", 5), "a frame begun and not ended within 200 ms; closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RawClient stalled(socket);
    if (!c.bytes.empty()) stalled.send_bytes(c.bytes);
    if (c.bytes.size() > hello.size()) {
      EXPECT_EQ(stalled.status(), 0u);
    }
    EXPECT_FALSE(stalled.next());
    EXPECT_TRUE(eventually([&] { return logged(c.line); }));
  }
  RawClient quiet(socket);
  quiet.open_session();
  {
    RawClient later(socket);  // closed past its greeting's limit: `quiet` is older still
    EXPECT_FALSE(later.next());
  }
  // One line for the three connections that did not greet, and the count of the others.
  EXPECT_TRUE(eventually([&] { return server->connections() == 1; }));
  flush_log();
  EXPECT_EQ(times_logged("no greeting within"), 2u);
  EXPECT_TRUE(logged("no greeting within 200 ms; closed (2 more like it in the last"));
  quiet.send(ep::request::SetCollectNetEvents{1});
  EXPECT_EQ(quiet.status(), 0u);
}

// Enumeration state is the session's only for the handles it made, and goes on every path: a
// read or destroy of a handle it did not make, a read the engine refused, a destroy, a close.
TEST_F(EngineService, EnumerationStateGoesOnEveryPath) {
  ServiceBounds bounds;
  bounds.connection.enumerations = 4;
  EngineSession session(host, EnginePeer{::getpid(), 0, true, 1}, "direct", bounds);
  auto status = [&](ep::Request request) {
    EXPECT_TRUE(session.handle(std::move(request), -1));
    auto frame = session.outbox().next_frame();
    auto message = ep::decode_service_message(std::span(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()).subspan(4));
    if (auto* s = std::get_if<ep::reply::Status>(&*message)) return s->status;
    if (auto* h = std::get_if<ep::reply::Handle>(&*message)) return h->status;
    return std::get<ep::reply::FilterEntries>(*message).status;
  };
  auto create = [&] {
    EXPECT_TRUE(session.handle(ep::request::FilterEnumCreate{own_filters_template(LAYER_ALE_AUTH_CONNECT_V4)}, -1));
    auto frame = session.outbox().next_frame();
    auto message = ep::decode_service_message(std::span(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()).subspan(4));
    return std::get<ep::reply::Handle>(*message).handle;
  };
  ASSERT_EQ(status(ep::request::Hello{}), 0u);
  ASSERT_EQ(status(ep::request::Open{WFP_AUTHN_WINNT, worker_session(true)}), 0u);
  for (std::uint64_t handle = 1; handle < 100'000; handle += 7) {
    ASSERT_EQ(status(ep::request::FilterEnumRead{handle, 10}), wfp_code::invalid_enumerator);
    ASSERT_EQ(status(ep::request::FilterEnumDestroy{handle + 1}), wfp_code::invalid_enumerator);
  }
  EXPECT_EQ(session.open_enumerations(), 0u);
  // Many times the limit, read to the end or refused by the engine, then destroyed.
  for (int round = 0; round < 12; ++round) {
    const std::uint64_t handle = create();
    const bool refused = round % 2 == 1;
    if (refused) sim->fail_call(WfpCall::FilterEnum, 1, wfp_code::invalid_parameter);
    EXPECT_EQ(status(ep::request::FilterEnumRead{handle, 10}), refused ? wfp_code::invalid_parameter : 0u);
    EXPECT_EQ(status(ep::request::FilterEnumDestroy{handle}), 0u);
    EXPECT_EQ(session.open_enumerations(), 0u) << round;
  }
  create();
  create();
  EXPECT_EQ(status(ep::request::Close{}), 0u);
  EXPECT_EQ(session.open_enumerations(), 0u);
}

// Each user but root has a limit of connections, and so have all of them together: past either
// a connection is closed unanswered, its refusals logged once with their count, and root still
// gets in.
TEST_F(EngineService, EachUserAndAllOfThemHaveALimitOfConnectionsAndRootAlwaysGetsIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing users needs root";
  constexpr gid_t GROUP = 4242;
  constexpr int REFUSED = 20;
  const struct {
    std::size_t per_user, in_all;
    std::string line;
  } cases[] = {
      {2, 64, "the user has 2 connections open already; refused"},
      {16, 2, "the service has 2 connections of its users but root open already; refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    stop();
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    HeldChild member([&] {
      if (::setgroups(1, &GROUP) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 99;
      std::vector<std::unique_ptr<RawClient>> held;
      for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<RawClient>(socket));
        held.back()->send(ep::request::Hello{});
        if (held.back()->status() != 0) return 1;
      }
      for (int i = 0; i < REFUSED; ++i) {
        RawClient refused(socket);
        if (refused.next()) return 2;
      }
      (void)!::write(ready[1], "x", 1);
      ::pause();
      return 0;
    });
    ::close(ready[1]);
    ServiceBounds bounds;
    bounds.user.connections = c.per_user;
    bounds.service.connections = c.in_all;
    start(bounds, GROUP);
    ::chmod(dir.path().c_str(), 0755);
    member.release();
    char got;
    ASSERT_EQ(::read(ready[0], &got, 1), 1) << "the member's connections did not go as expected: " << member.wait();
    ::close(ready[0]);
    EXPECT_EQ(server->connections_of(65534), 2u);
    std::vector<WfpSessionHandle> roots;
    for (int i = 0; i < 4; ++i) roots.push_back(open(client, false));
    for (WfpSessionHandle session : roots) EXPECT_EQ(client.engine_close(session), 0u);
    EXPECT_EQ(times_logged(c.line), 1u);
    member.kill();
    EXPECT_TRUE(eventually([&] { return server->connections_of(65534) == 0; }));
  }
}

// What a session, and the whole service, hold of the engine's filters have limits: past one an
// add fails with a clear status (and a streamed one fails its commit), with one line however many
// adds are refused; deletions make room again. The window says what the status means.
TEST_F(EngineService, ASessionAndTheServiceHaveLimitsOfFilters) {
  stop();
  ServiceBounds bounds;
  bounds.connection.filters = 3;
  bounds.service.filters = 5;
  start(bounds);
  const WfpSessionHandle session = open(client, true);
  add_objects(client, session, false);
  std::uint32_t commit = 0;
  replace(client, session, range_filters(4), &commit);
  EXPECT_EQ(commit, wfp_code::not_enough_quota);
  EXPECT_TRUE(sim->stored_filters().empty());
  const auto ids = replace(client, session, range_filters(3));
  std::uint64_t id = 0;
  for (int i = 0; i < 5000; ++i)
    ASSERT_EQ(client.filter_add(session, range_filter(100), id), wfp_code::not_enough_quota);
  EXPECT_EQ(times_logged("an add refused, the session holds its limit of 3 filters"), 1u);
  flush_log();
  EXPECT_TRUE(logged("an add refused, the session holds its limit of 3 filters (5000 more like it in the last"));
  EXPECT_EQ(client.filter_delete_by_id(session, ids[0]), 0u);
  EXPECT_EQ(client.filter_add(session, range_filter(100), id), 0u);
  EXPECT_EQ(sim->stored_filters().size(), 3u);

  // The service's limit, over sessions.
  const WfpSessionHandle other = open(client, true);
  for (std::uint32_t i = 0; i < 2; ++i) EXPECT_EQ(client.filter_add(other, range_filter(200 + 4 * i), id), 0u);
  EXPECT_EQ(client.filter_add(other, range_filter(300), id), wfp_code::not_enough_quota);
  EXPECT_TRUE(logged("an add refused, the service holds its limit of 5 filters"));
  EXPECT_EQ(to_string(WfpError{WfpErrorKind::TransactionCommit, wfp_code::not_enough_quota}, &client),
            "the engine service is at a limit of what it holds (0x00000718; its log says which)");
}

// A connection's scope is its process: the pid with the process's start time and user. A pid
// that comes back for another process, of another user or the same, is another scope.
TEST(ProcessScopes, APidUsedAgainIsAnotherScope) {
  ProcessScopes scopes;
  const ProcessIdentity first{4321, 1000, 1000};
  const std::uint64_t scope = scopes.hold(first);
  EXPECT_EQ(scopes.hold(first), scope);  // the same process's second connection
  const struct {
    const char* what;
    std::optional<ProcessIdentity> process;
  } others[] = {
      {"the pid again, started later", ProcessIdentity{4321, 2000, 1000}},
      {"the pid again, of another user", ProcessIdentity{4321, 1000, 1001}},
      {"a process not seen", std::nullopt},
      {"another not seen", std::nullopt},
  };
  std::set<std::uint64_t> seen{scope};
  for (const auto& other : others) EXPECT_TRUE(seen.insert(scopes.hold(other.process)).second) << other.what;
  scopes.release(scope);
  EXPECT_EQ(scopes.hold(first), scope);  // one connection of it is still there
  for (std::uint64_t held : seen) scopes.release(held);
  scopes.release(scope);
  EXPECT_EQ(scopes.held(), 0u);
  EXPECT_NE(scopes.hold(first), scope);  // gone and back: nothing of the old one is reached
}

// The process that connected is who a connection belongs to: alive, it is known by its start
// time; ended (its socket kept by a child), it is nobody's, and its pid reaches nothing.
TEST(ProcessScopes, APeerThatEndedIsNobody) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto self = peer_process(pair[0], ::getpid(), ::getuid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_GT(self->start_time, 0u);
  ::close(pair[0]);
  ::close(pair[1]);

  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  hm::test::TempDir dir;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (dir.path() / "s").c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const pid_t connector = ::fork();
  if (connector == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::_exit(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(connector, &status, 0), connector);
  ASSERT_EQ(status, 0);
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  ucred cred{};
  socklen_t size = sizeof cred;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size), 0);
  EXPECT_EQ(cred.pid, connector);
  EXPECT_FALSE(peer_process(fd, cred.pid, cred.uid));
  ::close(fd);
  ::close(listener);
}

// Lines are told once per user, reason and interval, the count of the others with the next;
// root's alike, and the lines of code that serves every client are the served client's user's.
TEST(ServiceLog, RepeatedLinesAreToldOncePerUserReasonAndIntervalWithTheirCount) {
  std::vector<std::string> lines;
  ServiceLog log([&](std::string_view line) { lines.emplace_back(line); }, 60s);
  const ServiceLog::Clock::time_point t0{};
  for (int i = 0; i < 1000; ++i) log.line(1000, "limit", "refused " + std::to_string(i), t0 + i * 1ms);
  log.line(1001, "limit", "another user", t0 + 2s);
  log.line(1000, "greeting", "another reason", t0 + 2s);
  log.flush(t0 + 59s);
  EXPECT_EQ(lines, (std::vector<std::string>{"refused 0", "another user", "another reason"}));
  log.flush(t0 + 60s);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "refused 999 (999 more like it in the last 60 s)");
  log.line(1000, "limit", "again", t0 + 61s);
  log.line(1000, "limit", "and again", t0 + 130s);
  EXPECT_EQ(lines.back(), "and again (1 more like it in the last 70 s)");
  log.flush(t0 + 1000s);
  log.line(1000, "limit", "a new interval", t0 + 1001s);
  EXPECT_EQ(lines.back(), "a new interval");
  EXPECT_EQ(lines.size(), 6u);
  for (int i = 0; i < 3; ++i) log.line(0, "limit", "root's own", t0 + 1001s);
  EXPECT_EQ(lines.size(), 7u);

  // Served: the user's own lines; elsewhere, the service's.
  lines.clear();
  std::thread([&] {
    const ServiceLog::Serving serving(1002);
    log.line("engine", "for 1002");
    log.line("engine", "for 1002 again");
    log.line(1002, "engine", "for 1002 once more");
  }).join();
  log.line("engine", "the service's own");
  EXPECT_EQ(lines, (std::vector<std::string>{"for 1002", "the service's own"}));
}

// A malformed request ends its own connection, with a line, and nothing else.
TEST_F(EngineService, AMalformedRequestEndsOnlyItsConnection) {
  const struct {
    std::string bytes;
    std::string reason;
  } cases[] = {
      {std::string("\x01\x00\x00\x00\x7f", 5), "an unknown request"},
      {std::string("\x00\x00\x00\x02", 4), "a frame longer than the limit"},
  };
  for (const auto& c : cases) {
    RawClient bad(socket);
    bad.send_bytes(c.bytes);
    EXPECT_FALSE(bad.next());
    flush_log();  // the line, or its count, is in before the connection closes
    EXPECT_TRUE(logged("malformed request (" + c.reason + "); closed")) << c.reason;
  }
  {
    RawClient early(socket);  // a session's request before the greeting
    early.send(ep::request::TransactionBegin{});
    EXPECT_FALSE(early.next());
  }
  {
    RawClient streaming(socket);  // a streamed add outside a transaction
    streaming.open_session();
    streaming.send(ep::request::FilterAddStreamed{1, range_filter(1)});
    EXPECT_FALSE(streaming.next());
  }
  flush_log();
  EXPECT_TRUE(logged("malformed request (a streamed request outside a transaction); closed"));
  EXPECT_TRUE(sim->stored_filters().empty());
  const WfpSessionHandle session = open(client, false);
  EXPECT_EQ(client.engine_close(session), 0u);
}

// Who connects as root or with the group, among its supplementary groups too, may filter;
// anyone else is refused at the open with access denied, and so is every removal.
TEST_F(EngineService, OnlyRootOrAMemberOfTheGroupMayFilter) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing users needs root";
  constexpr gid_t GROUP = 4242;
  stop();

  // The open's status in a child process of these credentials.
  auto open_as = [&](gid_t gid, std::vector<gid_t> groups) {
    return HeldChild([&, gid, groups] {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(65534) != 0) return 99;
      WfpEngineClient other(socket);
      WfpSessionHandle session;
      const std::uint32_t status = other.engine_open(WFP_AUTHN_WINNT, worker_session(false), session);
      const auto removed = remove_all_rules(&other);
      return status == 0 ? (removed ? 0 : 98) : removed ? 97 : static_cast<int>(status);
    });
  };
  HeldChild member = open_as(65534, {GROUP});
  HeldChild primary = open_as(GROUP, {});
  HeldChild outsider = open_as(65534, {});

  // The peer check itself, where the socket's permissions would let anyone in: a child of these
  // credentials connects.
  const std::filesystem::path open_socket = dir.path() / "open.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, open_socket.c_str());
  auto connect_as = [&](gid_t gid, std::vector<gid_t> groups) {
    return HeldChild([&, gid, groups] {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(65534) != 0) return 99;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 98;
      char c;
      (void)!::read(fd, &c, 1);
      return 0;
    });
  };
  HeldChild supplementary = connect_as(65534, {1, GROUP});
  HeldChild in_group = connect_as(GROUP, {});
  HeldChild elsewhere = connect_as(65534, {1, 2});

  start({}, GROUP);
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, GROUP);
  ::chmod(dir.path().c_str(), 0755);
  auto status_of = [](HeldChild& child) {
    child.release();
    return child.wait();
  };
  EXPECT_EQ(status_of(member), 0);
  EXPECT_EQ(status_of(primary), 0);
  EXPECT_EQ(status_of(outsider), 5);
  const WfpSessionHandle session = open(client, false);  // root
  EXPECT_EQ(client.engine_close(session), 0u);

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::chmod(open_socket.c_str(), 0666);
  ASSERT_EQ(::listen(listener, 4), 0);
  auto peer_of = [&](HeldChild& child) {
    child.release();
    pollfd connecting{listener, POLLIN, 0};
    if (::poll(&connecting, 1, 60'000) != 1) {
      ADD_FAILURE() << "the child did not connect: " << child.wait();
      return false;
    }
    const int fd = ::accept(listener, nullptr, nullptr);
    auto peer = engine_peer(fd, GROUP);
    ::close(fd);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(peer) << peer.error();
    return peer && peer->may_filter;
  };
  EXPECT_TRUE(peer_of(supplementary));
  EXPECT_TRUE(peer_of(in_group));
  EXPECT_FALSE(peer_of(elsewhere));
  ::close(listener);

  // Refused by the service itself: the greeting is answered, then the connection ends.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::thread serve([&] { serve_engine_connection(host, pair[1], EnginePeer{1, 65534, false, 1}, "refused", {}); });
  std::string hello;
  ep::encode(ep::Request(ep::request::Hello{}), hello);
  ASSERT_EQ(::send(pair[0], hello.data(), hello.size(), 0), ssize_t(hello.size()));
  std::uint8_t reply[64];
  const ssize_t n = ::recv(pair[0], reply, sizeof reply, MSG_WAITALL);
  ASSERT_GT(n, 4);
  auto message = ep::decode_service_message(std::span(reply, static_cast<std::size_t>(n)).subspan(4));
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<ep::reply::Status>(*message).status, wfp_code::access_denied);
  serve.join();
  ::close(pair[0]);
  ::close(pair[1]);
}

// An app id is that of the file the client opened: its absolute path and its device and inode.
TEST_F(EngineService, AppIdsNameTheFileTheClientOpened) {
  const std::filesystem::path program = dir.path() / "bin" / "tool";
  std::filesystem::create_directories(program.parent_path());
  std::ofstream(program) << "x";
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  std::vector<std::uint8_t> id;
  ASSERT_EQ(client.app_id_from_file_name((dir.path() / "bin" / ".." / "bin" / "tool").string(), id), 0u);
  EXPECT_EQ(id, make_linux_app_id(program.string(), ExecutableKey{st.st_dev, st.st_ino}, ::geteuid()));
  EXPECT_EQ(client.app_id_from_file_name((dir.path() / "bin" / "missing").string(), id), wfp_code::file_not_found);
  EXPECT_EQ(client.app_id_from_file_name((dir.path() / "nowhere" / "tool").string(), id), wfp_code::path_not_found);
  EXPECT_EQ(client.app_id_from_file_name("", id), wfp_code::file_not_found);
}

// Without the service, a session cannot open (the engine is not there); when it goes away under
// one, its calls say so, and its close succeeds.
TEST_F(EngineService, AServiceThatGoesAwayIsToldApartFromOneThatRefuses) {
  const WfpSessionHandle session = open(client, true);
  stop();
  EXPECT_EQ(client.transaction_begin(session), wfp_code::rpc_server_unavailable);
  std::uint64_t id;
  EXPECT_EQ(client.filter_add(session, range_filter(1), id), wfp_code::rpc_server_unavailable);
  EXPECT_EQ(client.engine_close(session), 0u);
  WfpSessionHandle again;
  EXPECT_EQ(client.engine_open(WFP_AUTHN_WINNT, worker_session(false), again), wfp_code::ept_not_registered);
  EXPECT_EQ(remove_all_rules(&client).error(), (WfpError{WfpErrorKind::EngineOpen, wfp_code::ept_not_registered}));
}

// On Linux the texts for a service that is not there name the service and its socket, in the
// forms the window and the command line use.
TEST_F(EngineService, AnAbsentServiceIsNamed) {
  stop();
  EXPECT_EQ(remove_all_rules_report(remove_all_rules(&client), &client),
            "removed 0 persistent WFP filters (err: the engine service is not running (no socket at " +
                socket.string() + "))");
  EXPECT_EQ(engine_unavailable_text(WfpError{WfpErrorKind::EngineOpen, wfp_code::ept_not_registered}, &client),
            "the engine service is not running (no socket at " + socket.string() + ")");
  EXPECT_EQ(engine_unavailable_text(WfpError{WfpErrorKind::EngineOpen, wfp_code::access_denied}, &client),
            "no rights to filter");
  // A socket file that nothing answers on (a service that ended without removing it).
  const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  EXPECT_EQ(to_string(WfpError{WfpErrorKind::EngineOpen, wfp_code::ept_not_registered}, &client),
            "the engine service is not running (nothing answers at " + socket.string() + ")");
  EXPECT_EQ(to_string(WfpError{WfpErrorKind::TransactionBegin, wfp_code::rpc_server_unavailable}, &client),
            "the engine service went away (its connection at " + socket.string() + " closed)");
  EXPECT_EQ(to_string(WfpError{WfpErrorKind::TransactionBegin, wfp_code::txn_aborted}, &client),
            "FwpmTransactionBegin0 failed: 0x8032000F");
}

// The socket's folder, made by the service under the umask it keeps (077), is open to all: the
// socket itself says who may connect.
TEST_F(EngineService, TheSocketsFolderIsOpenWhateverTheUmask) {
  stop();
  socket = dir.path() / "run" / "engine.sock";
  const mode_t mask = ::umask(077);
  start();
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  WfpEngineClient here(socket);
  const WfpSessionHandle session = open(here, false);
  EXPECT_EQ(here.engine_close(session), 0u);
}

}  // namespace
}  // namespace hm
