// A real TCP connection to a global address, made in a private network namespace, seen by
// the monitor on this machine's tables and shown by whole frames; blocking its country from
// the row's menu reaches a real WFP worker, and undo takes it back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "monitor/monitor.hpp"
#include "panel_fixture.hpp"
#include "platform/linux/connection_tables.hpp"
#include "platform/linux/proc_process_info.hpp"
#include "platform/wfp_engine_sim.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;

// A global address, so the built-in tables give it the country, ASN and organisation checked
// below. It is put on the namespace's loopback, so the connection never leaves the machine.
constexpr const char* kRemote = "11.22.33.44";

// A listener on the remote address and one connection to it; -1 in `client` on failure.
struct Pair {
  // A descriptor of -1 is not open; the destructor closes the others, whatever stage the setup
  // reached.
  int listener = -1, client = -1, server = -1;
  ~Pair() {
    for (int fd : {client, server, listener})
      if (fd >= 0) ::close(fd);
  }
};

// The address is bound with port 0, so the system picks a free port, which getsockname reads back
// for connect. A backlog of 1 lets connect complete before accept takes the server end. A failed
// bind, listen or connect leaves client at -1.
void connect_to_remote(Pair& p) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, kRemote, &addr.sin_addr);
  socklen_t len = sizeof addr;
  p.listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::bind(p.listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(p.listener, 1) != 0) return;
  ::getsockname(p.listener, reinterpret_cast<sockaddr*>(&addr), &len);
  p.client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(p.client, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(p.client);
    p.client = -1;
    return;
  }
  p.server = ::accept(p.listener, nullptr, nullptr);
}

// Polls up to 200 times at 50 ms, about ten seconds, and a missing file reads as empty. after
// skips text already matched, so a later state must be written anew.
bool wait_for_line(const std::filesystem::path& file, std::string_view text, std::size_t after = 0) {
  for (int i = 0; i < 200; ++i) {
    const std::string content = read_file(file).value_or("");
    if (content.find(text, after) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

using RealConnection = test::PanelFixture;

TEST_F(RealConnection, ShowsItsRowAndBlocksItsCountryThroughTheWorker) {
  app.tables = std::make_shared<const IpTables>(load_ip_tables(dir.path()));  // the built-in tables
  app.world_map = load_world_map();
  const std::filesystem::path diag = dir.path() / "wfp-diag.log";
  // The worker drives a simulated engine stored under the test folder and writes its diagnostics
  // to diag.
  std::thread worker(run_wfp_worker, std::move(wfp_rx), std::move(block_tx), app.wfp.status,
                     WfpWorkerSetup{std::make_shared<WfpEngineSim>(dir.path() / "wfp-store"), app.platform.fs, diag});

  std::string failure;
  std::thread([&] {
    // The namespace is this thread's alone; the commands it starts inherit it.
    if (::unshare(CLONE_NEWNET) != 0) {
      // A lack of permission for a namespace leads to a skip, marked apart from the failures that
      // fail the test.
      failure = "skip";
      return;
    }
    // A new namespace's loopback starts down and without the remote address; the ip command runs
    // inside this namespace and sets both.
    if (std::system("ip link set lo up && ip addr add 11.22.33.44/32 dev lo") != 0) {
      failure = "cannot set up the namespace's loopback";
      return;
    }
    Pair pair;
    connect_to_remote(pair);
    if (pair.client < 0) {
      failure = "no connection";
      return;
    }
    // thread-self reads this thread's namespace, whereas self would show the main thread's.
    auto tables = make_proc_connection_tables("/proc", "/proc/thread-self/net");
    ProcProcessInfo processes;
    ConnectionMonitor monitor(*tables, processes, app.tables, utc.clock());
    // One poll runs while the sockets are still open and sends the rows to the panel's channel;
    // the sockets close when the lambda returns.
    monitor.poll(monitor_tx);
  }).join();

  std::string drawn;
  if (failure.empty()) {
    run_frame();
    drawn = run_frame();
  }
  const auto stop_worker = [&] {
    app.wfp.commands = Sender<WfpCommand>();
    worker.join();
  };
  // The worker is joined before skipping, because destroying a joinable std::thread ends the
  // program.
  if (failure == "skip") {
    stop_worker();
    GTEST_SKIP() << "no permission to make a network namespace";
  }
  ASSERT_EQ(failure, "");

  const std::string process = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  // Both ends belong to this process, so the one connection gives two rows.
  ASSERT_EQ(app.conn_view->table.size(), 2u);  // both ends of the one connection
  for (const auto& [key, row] : app.conn_view->table) {
    EXPECT_EQ(row.process_name, process);
    EXPECT_EQ(row.country, "US");
    EXPECT_EQ(row.asn, 749u);
    EXPECT_EQ(row.org, "United States Department of Defense (DoD)");
  }
  EXPECT_TRUE(has(drawn, process + " " + std::to_string(::getpid()) + " 11.22.33.44:")) << drawn;
  EXPECT_TRUE(has(drawn, " US United States")) << drawn;

  right_click("##connection_row_0");
  // The menu opened by the right-click needs one drawn frame before its item can be clicked.
  run_frame();
  click("Block country US");
  EXPECT_EQ(blocklist_snapshot(*app.settings).countries, std::vector<std::string>{"US"});
  EXPECT_TRUE(has(file_text("blocklist.json"), "\"US\""));
  EXPECT_TRUE(wait_for_line(diag, "blocklist countries=1,"));
  // Marks where the block line stands, so the wait below needs a countries=0 line written after
  // it, not an earlier one.
  const std::size_t blocked_at = file_text("wfp-diag.log").find("blocklist countries=1,");

  const std::string undo = fmt::format("Undo block {}", country_display_name(*app.world_map, "US"));
  EXPECT_EQ(app.undo_label, undo);
  run_frame();
  click(undo);
  EXPECT_TRUE(blocklist_snapshot(*app.settings).countries.empty());
  EXPECT_FALSE(has(file_text("blocklist.json"), "\"US\""));
  EXPECT_TRUE(wait_for_line(diag, "blocklist countries=0,", blocked_at));
  stop_worker();
}

}  // namespace
}  // namespace hm
