#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "monitor/socket_rows.hpp"
#include "platform/linux/connection_tables.hpp"
#include "platform/linux/proc_process_info.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A /proc tree in a temporary folder: socket lists, fd links and process files.
class ProcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("hm-proc-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "net");
    for (const char* name : {"tcp", "tcp6", "udp", "udp6"}) write("net/" + std::string(name), kHeader);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  void socket_link(unsigned pid, unsigned fd, std::uint64_t inode) {
    fs::create_directories(root_ / std::to_string(pid) / "fd");
    fs::create_symlink("socket:[" + std::to_string(inode) + "]", root_ / std::to_string(pid) / "fd" / std::to_string(fd));
  }

  fs::path root_;
};

std::string tcp_line(const std::string& local, const std::string& remote, const std::string& st, std::uint64_t inode) {
  return "   0: " + local + " " + remote + " " + st + " 00000000:00000000 00:00000000 00000000  1000        0 " +
         std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

TEST_F(ProcFixture, ReadsTheFourTablesInOrderWithOwnersStatesAndPorts) {
  write("net/tcp", std::string(kHeader) +
                       tcp_line("0100007F:0277", "00000000:0000", "0A", 1001) +  // 127.0.0.1:631 listening
                       tcp_line("0A00000A:D2F0", "08080808:01BB", "01", 1002) +  // 10.0.0.10:54000 -> 8.8.8.8:443
                       tcp_line("0A00000A:D2F2", "08080808:01BB", "06", 0) +     // time-wait, no socket inode
                       "   3: garbage line that does not parse\n");
  write("net/tcp6", std::string(kHeader) +
                        tcp_line("B80D0120000000000000000001000000:1F90", "B80D0120000000000000000002000000:0050",
                                 "08", 1003));
  write("net/udp", std::string(kHeader) + tcp_line("00000000:0035", "00000000:0000", "07", 1004));
  write("net/udp6", std::string(kHeader) +
                        tcp_line("00000000000000000000000001000000:14E9", "00000000000000000000000000000000:0000",
                                 "07", 1005));
  socket_link(100, 3, 1001);
  socket_link(100, 4, 1002);
  socket_link(250, 7, 1003);
  socket_link(250, 9, 1002);  // inherited by a child: the lower pid owns it
  socket_link(300, 1, 1004);
  // 1005 has no owner.

  auto tables = make_proc_connection_tables(root_);
  std::vector<SocketRow> rows = read_socket_rows(*tables);
  ASSERT_EQ(rows.size(), 6u);

  auto v4 = [](const char* text, std::uint16_t port) { return SocketAddr{*parse_ip(text), port}; };
  EXPECT_EQ(rows[0].local, v4("127.0.0.1", 631));
  EXPECT_EQ(rows[0].remote, v4("0.0.0.0", 0));
  EXPECT_EQ(rows[0].state, 2u);
  EXPECT_EQ(rows[0].pid, 100u);
  EXPECT_EQ(rows[1].local, v4("10.0.0.10", 54000));
  EXPECT_EQ(rows[1].remote, v4("8.8.8.8", 443));
  EXPECT_EQ(rows[1].state, 5u);
  EXPECT_EQ(rows[1].pid, 100u);
  EXPECT_EQ(rows[2].state, 11u);
  EXPECT_EQ(rows[2].pid, 0u);
  EXPECT_EQ(rows[3].local, (SocketAddr{*parse_ip("2001:db8::1"), 8080}));
  EXPECT_EQ(rows[3].remote, (SocketAddr{*parse_ip("2001:db8::2"), 80}));
  EXPECT_EQ(rows[3].state, 8u);
  EXPECT_EQ(rows[3].pid, 250u);
  EXPECT_EQ(rows[3].proto, Proto::Tcp);
  EXPECT_EQ(rows[4].local, v4("0.0.0.0", 53));
  EXPECT_EQ(rows[4].state, std::nullopt);
  EXPECT_EQ(rows[4].proto, Proto::Udp);
  EXPECT_EQ(rows[4].pid, 300u);
  EXPECT_EQ(rows[5].local, (SocketAddr{*parse_ip("::1"), 5353}));
  EXPECT_EQ(rows[5].remote, (SocketAddr{*parse_ip("::"), 0}));
  EXPECT_EQ(rows[5].pid, 0u);
}

TEST_F(ProcFixture, SizeQueryThenFetchFollowTheTableContract) {
  write("net/tcp", std::string(kHeader) + tcp_line("0A00000A:D2F0", "08080808:01BB", "01", 0));
  auto tables = make_proc_connection_tables(root_);

  std::uint32_t size = 0;
  EXPECT_EQ(tables->tcp_table(nullptr, &size, AddressFamily::Inet), TABLE_STATUS_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 4u + sizeof(TcpRowV4));
  std::vector<std::uint8_t> small(size - 1);
  std::uint32_t small_size = size - 1;
  EXPECT_EQ(tables->tcp_table(small.data(), &small_size, AddressFamily::Inet), TABLE_STATUS_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small_size, size);

  // An empty table still has room for one row, with a count of 0.
  EXPECT_EQ(tables->udp_table(nullptr, &size, AddressFamily::Inet6), TABLE_STATUS_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 4u + sizeof(UdpRowV6));
  std::vector<std::uint8_t> buffer(size, 0xff);
  EXPECT_EQ(tables->udp_table(buffer.data(), &size, AddressFamily::Inet6), TABLE_STATUS_OK);
  EXPECT_EQ(buffer[0] | buffer[1] | buffer[2] | buffer[3], 0);

  EXPECT_EQ(tables->tcp_table(nullptr, &size, static_cast<AddressFamily>(7)), TABLE_STATUS_INVALID_PARAMETER);
}

// The four tables of one poll come from one reading of the lists, so the owners found for
// them are of one moment; asking for the first table again starts a new reading.
TEST_F(ProcFixture, OnePollReadsTheFourListsTogether) {
  write("net/tcp6", std::string(kHeader) +
                        tcp_line("B80D0120000000000000000001000000:1F90", "B80D0120000000000000000002000000:0050",
                                 "01", 1003));
  socket_link(250, 7, 1003);
  auto tables = make_proc_connection_tables(root_);
  std::vector<std::uint8_t> buffer;
  ASSERT_TRUE(fetch_tcp_table(*tables, AddressFamily::Inet, buffer));
  fs::remove(root_ / "net/tcp6");
  ASSERT_TRUE(fetch_tcp_table(*tables, AddressFamily::Inet6, buffer));
  std::uint32_t count;
  std::memcpy(&count, buffer.data(), 4);
  EXPECT_EQ(count, 1u);
  ASSERT_TRUE(fetch_tcp_table(*tables, AddressFamily::Inet, buffer));
  EXPECT_FALSE(fetch_tcp_table(*tables, AddressFamily::Inet6, buffer));
  EXPECT_EQ(tables->owner_scans(), 1u);
}

TEST_F(ProcFixture, MissingOrDamagedTableAddsNoRowsAndOthersStillCount) {
  fs::remove(root_ / "net/tcp6");
  write("net/tcp", "  sl  local_address\n   0: 0A00000A:D2F0 0808");  // cut short
  write("net/udp", std::string(kHeader) + tcp_line("00000000:0035", "00000000:0000", "07", 0));
  auto tables = make_proc_connection_tables(root_);
  std::vector<std::uint8_t> buffer;
  EXPECT_FALSE(fetch_tcp_table(*tables, AddressFamily::Inet6, buffer));
  std::vector<SocketRow> rows = read_socket_rows(*tables);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].proto, Proto::Udp);
}

TEST_F(ProcFixture, OwnersAreScannedOnlyWhenAnUnknownSocketAppears) {
  std::string lines = std::string(kHeader) + tcp_line("0A00000A:D2F0", "08080808:01BB", "01", 1002) +
                      tcp_line("0A00000A:D2F1", "08080808:01BB", "01", 1009);  // 1009: nobody's
  write("net/tcp", lines);
  socket_link(100, 4, 1002);
  auto tables = make_proc_connection_tables(root_);
  read_socket_rows(*tables);
  EXPECT_EQ(tables->owner_scans(), 1u);
  for (int poll = 0; poll < 3; ++poll) read_socket_rows(*tables);
  EXPECT_EQ(tables->owner_scans(), 1u);

  write("net/tcp", lines + tcp_line("0A00000A:D2F4", "08080808:01BB", "01", 1010));
  socket_link(120, 5, 1010);
  std::vector<SocketRow> rows = read_socket_rows(*tables);
  EXPECT_EQ(tables->owner_scans(), 2u);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].pid, 100u);
  EXPECT_EQ(rows[1].pid, 0u);
  EXPECT_EQ(rows[2].pid, 120u);
}

// Told which sockets matter, the reader never looks for the owner of the others: a new UDP,
// listening or loopback socket starts no scan, a new connection to a global address does.
TEST_F(ProcFixture, SocketsWhoseOwnerIsNotWantedStartNoScan) {
  std::string tcp = std::string(kHeader) + tcp_line("0A00000A:D2F0", "08080808:01BB", "01", 1002);
  write("net/tcp", tcp);
  socket_link(100, 4, 1002);
  auto tables = make_proc_connection_tables(root_, root_ / "net", [](const IpAddr& remote) { return remote.bytes[0] == 8; });
  ASSERT_EQ(read_socket_rows(*tables).size(), 1u);
  EXPECT_EQ(tables->owner_scans(), 1u);

  tcp += tcp_line("0100007F:0277", "00000000:0000", "0A", 1003) +  // listening
         tcp_line("0100007F:D2F1", "0100007F:0277", "01", 1004);   // loopback
  write("net/tcp", tcp);
  write("net/udp", std::string(kHeader) + tcp_line("00000000:0035", "08080808:0035", "07", 1005));
  socket_link(100, 5, 1003);
  socket_link(100, 6, 1004);
  socket_link(100, 7, 1005);
  std::vector<SocketRow> rows = read_socket_rows(*tables);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(tables->owner_scans(), 1u);
  EXPECT_EQ(rows[0].pid, 100u);
  EXPECT_EQ(rows[1].pid, 0u);  // never looked for

  write("net/tcp", tcp + tcp_line("0A00000A:D2F4", "08080808:01BB", "01", 1010));
  socket_link(120, 5, 1010);
  rows = read_socket_rows(*tables);
  EXPECT_EQ(tables->owner_scans(), 2u);
  EXPECT_EQ(rows[3].pid, 120u);
  EXPECT_EQ(rows[1].pid, 100u);  // seen by that scan
}

// A scan reads again only the links that may have changed since the last one: all but those
// of sockets still listed. A number whose socket is still listed (the process closed its copy
// of a shared socket) but that now holds a new one is found by reading every link again.
TEST_F(ProcFixture, ScansReadOnlyTheLinksThatMayHaveChanged) {
  std::string tcp = std::string(kHeader);
  for (unsigned fd = 3; fd < 13; ++fd) {
    tcp += tcp_line("0A00000A:D2F0", "08080808:01BB", "01", 2000 + fd);
    socket_link(100, fd, 2000 + fd);
  }
  fs::create_symlink("/dev/null", root_ / "100" / "fd" / "0");
  socket_link(250, 4, 2004);  // shared with another process
  write("net/tcp", tcp);
  auto tables = make_proc_connection_tables(root_);
  read_socket_rows(*tables);
  EXPECT_EQ(tables->links_read(), 11u);  // process 100 holds every socket: the look ends there

  struct Case {
    const char* what;
    unsigned fd;
    std::uint64_t links_read;  // by the scans of this reading
  };
  const Case cases[] = {
      {"a new number", 20, 1 + 1},  // and the file's link
      {"the number of a closed socket", 3, 1 + 1},
      {"the number of a file", 0, 1},
      {"the number of a socket still listed", 4, 13},  // the quick scan reads none, the full one all 13
  };
  std::uint64_t inode = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++inode;
    if (c.fd == 3) {
      const std::string closed = tcp_line("0A00000A:D2F0", "08080808:01BB", "01", 2003);
      tcp.erase(tcp.find(closed), closed.size());
    }
    fs::remove(root_ / "100" / "fd" / std::to_string(c.fd));
    socket_link(100, c.fd, inode);
    tcp += tcp_line("0A00000A:D2F9", "08080808:01BB", "01", inode);
    write("net/tcp", tcp);
    const std::uint64_t before = tables->links_read();
    std::vector<SocketRow> rows = read_socket_rows(*tables);
    EXPECT_EQ(tables->links_read() - before, c.links_read);
    EXPECT_EQ(rows.back().pid, 100u);
  }
}

// A list read again unchanged gives the same table without being parsed again; a change of
// any list is seen, and an owner found by the scan that a change started shows in the tables
// of the lists that did not change too.
TEST_F(ProcFixture, UnchangedListsGiveTheSameTablesAndChangesAreSeen) {
  const std::string v4 = std::string(kHeader) + tcp_line("0A00000A:D2F0", "08080808:01BB", "01", 1002);
  write("net/tcp", v4);
  socket_link(100, 4, 1002);
  auto tables = make_proc_connection_tables(root_);
  std::vector<std::uint8_t> first, again;
  ASSERT_TRUE(fetch_tcp_table(*tables, AddressFamily::Inet, first));
  ASSERT_TRUE(fetch_tcp_table(*tables, AddressFamily::Inet, again));
  EXPECT_EQ(again, first);

  write("net/tcp", std::string(kHeader) + tcp_line("0A00000A:D2F0", "08080808:01BB", "08", 1002));
  std::vector<SocketRow> rows = read_socket_rows(*tables);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, 8u);  // close-wait

  // The socket passed to another process; a new connection elsewhere starts a scan.
  fs::remove_all(root_ / "100");
  socket_link(90, 6, 1002);
  write("net/tcp6", std::string(kHeader) + tcp_line("B80D0120000000000000000001000000:1F90",
                                                    "B80D0120000000000000000002000000:0050", "01", 1003));
  socket_link(90, 7, 1003);
  rows = read_socket_rows(*tables);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].pid, 90u);
  EXPECT_EQ(rows[1].pid, 90u);

  // A list that can no longer be read adds nothing, and is read afresh once it is back.
  fs::remove(root_ / "net/tcp6");
  EXPECT_EQ(read_socket_rows(*tables).size(), 1u);
  write("net/tcp6", std::string(kHeader) + tcp_line("B80D0120000000000000000001000000:1F90",
                                                    "B80D0120000000000000000002000000:0050", "01", 1003));
  EXPECT_EQ(read_socket_rows(*tables).size(), 2u);
}

TEST_F(ProcFixture, AListOfManyReadsIsReadWhole) {
  std::string tcp = kHeader;
  char remote[16];
  for (unsigned port = 1; port <= 3000; ++port) {  // about 400 KB
    std::snprintf(remote, sizeof remote, "08080808:%04X", port);
    tcp += tcp_line("0A00000A:D2F0", remote, "01", 0);
  }
  write("net/tcp", tcp);
  auto tables = make_proc_connection_tables(root_);
  EXPECT_EQ(read_socket_rows(*tables).size(), 3000u);
}

TEST_F(ProcFixture, ProcessPathAndStartTime) {
  fs::create_directories(root_ / "42");
  fs::create_symlink("/opt/app/bin/tool", root_ / "42" / "exe");
  write("42/stat", "42 (a (odd) name) S 1 42 42 0 -1 4194560 1 0 0 0 3 1 0 0 20 0 1 0 987654 1000 10\n");
  fs::create_directories(root_ / "43");
  fs::create_symlink("/opt/caf\xc3\xa9/b\xffin", root_ / "43" / "exe");
  write("43/stat", "43 (short) S 1\n");

  ProcProcessInfo info(root_);
  EXPECT_EQ(info.image_path(42), "/opt/app/bin/tool");
  EXPECT_EQ(info.start_time(42), 987654u);
  EXPECT_EQ(info.image_path(43), "/opt/caf\xc3\xa9/b\xef\xbf\xbdin");
  EXPECT_EQ(info.start_time(43), std::nullopt);
  EXPECT_EQ(info.image_path(44), std::unexpected(ImagePathError::NoProcess));
  EXPECT_EQ(info.start_time(44), std::nullopt);
}

TEST(LinuxTcpStates, MapToTheTableNumbering) {
  EXPECT_EQ(tcp_state_from_linux(1), TcpState::Established);
  EXPECT_EQ(tcp_state_from_linux(6), TcpState::TimeWait);
  EXPECT_EQ(tcp_state_from_linux(8), TcpState::CloseWait);
  EXPECT_EQ(tcp_state_from_linux(10), TcpState::Listen);
  EXPECT_EQ(tcp_state_from_linux(11), TcpState::Closing);
  EXPECT_EQ(tcp_state_from_linux(12), TcpState::SynRcvd);
}

// The machine's own tables: a loopback connection made here shows with this process as owner.
TEST(RealProc, SeesOwnLoopbackConnection) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  sockaddr_in client_addr{};
  len = sizeof client_addr;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&client_addr), &len);
  std::uint16_t port = ntohs(addr.sin_port), client_port = ntohs(client_addr.sin_port);

  auto tables = make_proc_connection_tables();
  std::vector<SocketRow> rows = read_socket_rows(*tables);
  auto pid = static_cast<std::uint32_t>(::getpid());
  SocketAddr loop{*parse_ip("127.0.0.1"), port};
  bool listening = false, outbound = false;
  for (const auto& r : rows) {
    if (r.proto == Proto::Tcp && r.local == loop && r.state == 2u && r.pid == pid) listening = true;
    if (r.proto == Proto::Tcp && r.local.port == client_port && r.remote == loop && r.state == 5u && r.pid == pid)
      outbound = true;
  }
  EXPECT_TRUE(listening);
  EXPECT_TRUE(outbound);

  ProcProcessInfo info;
  EXPECT_EQ(info.image_path(pid), fs::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(info.start_time(pid).has_value());
  ::close(server);
  ::close(client);
  ::close(listener);
}

// A program run from a folder nested so deep that its path is longer than a page: the exe link
// cannot give such a path, and it is still read in full.
TEST(RealProc, ReadsTheWholePathOfAProgramDeeperThanAPage) {
  const std::string base = (fs::temp_directory_path() / ("hm-deep-" + std::to_string(::getpid()))).string();
  fs::create_directories(base);
  int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::string path = base;
  const std::string part(200, 'd');
  while (path.size() < 4400) {
    ASSERT_EQ(::mkdirat(dir, part.c_str(), 0700), 0);
    int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(dir);
    dir = next;
    path += "/" + part;
  }
  path += "/sleeper";
  {
    std::ifstream in("/bin/sleep", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    int out = ::openat(dir, "sleeper", O_WRONLY | O_CREAT | O_CLOEXEC, 0700);
    ASSERT_GE(out, 0);
    const std::string text = bytes.str();
    ASSERT_EQ(::write(out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(out);
  }
  // The pipe closes on exec: once it reads end of file, the process runs the copied program.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::fchdir(dir) == 0) ::execl("./sleeper", "sleeper", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char byte;
  while (::read(ready[0], &byte, 1) > 0) {
  }
  ::close(ready[0]);
  ::close(dir);

  ProcProcessInfo info;
  const auto read = info.image_path(static_cast<std::uint32_t>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::system(("rm -rf " + base).c_str());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), path.size());
  EXPECT_EQ(*read, path);
}

}  // namespace
}  // namespace hm
