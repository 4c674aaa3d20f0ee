/*
 * Tests IpHelperConnectionTables in two ways. With recording functions passed in place of the
 * system's, it checks that each query is forwarded once with the right family, table class, order
 * and reserved arguments, and that the raw status and size come back untouched. The recordings
 * share the globals `calls`, `answer_status` and `answer_size`, which tests reset before use.
 * Against the real tables, tests open loopback sockets in this process, read a table with
 * `read_table` (a size query, then a fetch), and search it with `find_row` for the socket's row,
 * its TCP state and its owning process.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows/ip_helper_connection_tables.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "../support/under_wine.hpp"

namespace hm {
namespace {

// What the recording calls saw, and what they answer.
struct TableCall {
  bool tcp = false;
  PVOID table = nullptr;
  DWORD size_in = 0;
  BOOL order = TRUE;
  ULONG family = 0;
  int table_class = -1;
  ULONG reserved = 1;
};
std::vector<TableCall> calls;
DWORD answer_status = NO_ERROR;
DWORD answer_size = 0;

// Records the size the caller passed before overwriting it with the scripted answer, so tests see
// both what went in and what came out.
DWORD record(bool tcp, PVOID table, PDWORD size, BOOL order, ULONG family, int table_class, ULONG reserved) {
  calls.push_back({tcp, table, *size, order, family, table_class, reserved});
  *size = answer_size;
  return answer_status;
}
// Has the parameter list of GetExtendedTcpTable, so it can be passed where that function is
// expected; the UDP one does the same for its own call.
DWORD WINAPI recording_tcp(PVOID table, PDWORD size, BOOL order, ULONG family, TCP_TABLE_CLASS table_class,
                           ULONG reserved) {
  return record(true, table, size, order, family, table_class, reserved);
}
DWORD WINAPI recording_udp(PVOID table, PDWORD size, BOOL order, ULONG family, UDP_TABLE_CLASS table_class,
                           ULONG reserved) {
  return record(false, table, size, order, family, table_class, reserved);
}

TEST(IpHelperConnectionTables, PassesEachQueryThroughWithItsTableClassAndRawAnswer) {
  struct Case {
    const char* what;
    bool tcp;
    AddressFamily family;
    bool with_buffer;
    std::uint32_t size_in;
    DWORD status;  // what the system answers
    DWORD size_out;
    ULONG expected_family;
    int expected_class;
    DWORD expected_size_in;
  };
  // A fetch into a buffer passes the caller's size through as it is (28 in and 52 back for the
  // grown TCP table). Every status comes back unchanged, including a failure such as
  // ERROR_NOT_SUPPORTED.
  const Case cases[] = {
      // A size query goes with a size of 0, whatever the caller left in it.
      {"tcp v4 size query", true, AddressFamily::Inet, false, 77, ERROR_INSUFFICIENT_BUFFER, 4 + 24 * 3, AF_INET,
       TCP_TABLE_OWNER_PID_ALL, 0},
      {"tcp v6 fetch", true, AddressFamily::Inet6, true, 4 + 56, NO_ERROR, 4 + 56, AF_INET6, TCP_TABLE_OWNER_PID_ALL,
       60},
      {"tcp v4 grew", true, AddressFamily::Inet, true, 28, ERROR_INSUFFICIENT_BUFFER, 52, AF_INET,
       TCP_TABLE_OWNER_PID_ALL, 28},
      {"udp v4 size query", false, AddressFamily::Inet, false, 0, ERROR_INSUFFICIENT_BUFFER, 16, AF_INET,
       UDP_TABLE_OWNER_PID, 0},
      {"udp v6 fetch", false, AddressFamily::Inet6, true, 32, NO_ERROR, 32, AF_INET6, UDP_TABLE_OWNER_PID, 32},
      {"udp v6 not supported", false, AddressFamily::Inet6, true, 32, ERROR_NOT_SUPPORTED, 32, AF_INET6,
       UDP_TABLE_OWNER_PID, 32},
  };
  for (const Case& c : cases) {
    calls.clear();
    answer_status = c.status;
    answer_size = c.size_out;
    // Each case builds a fresh object around the two recording functions, so no state carries over
    // between cases.
    IpHelperConnectionTables tables({&recording_tcp, &recording_udp});
    std::vector<std::uint8_t> buffer(c.size_in);
    std::uint32_t size = c.size_in;
    // A size query passes no buffer, and the null table pointer must reach the system call as it
    // is.
    void* given = c.with_buffer ? buffer.data() : nullptr;
    std::uint32_t status = c.tcp ? tables.tcp_table(given, &size, c.family) : tables.udp_table(given, &size, c.family);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(size, c.size_out) << c.what;
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(calls[0].tcp, c.tcp) << c.what;
    EXPECT_EQ(calls[0].table, given) << c.what;
    EXPECT_EQ(calls[0].size_in, c.expected_size_in) << c.what;
    // Every query asks for an unsorted table and passes 0 as the reserved argument.
    EXPECT_EQ(calls[0].order, FALSE) << c.what;
    EXPECT_EQ(calls[0].family, c.expected_family) << c.what;
    EXPECT_EQ(calls[0].table_class, c.expected_class) << c.what;
    EXPECT_EQ(calls[0].reserved, 0u) << c.what;
  }
}

TEST(IpHelperConnectionTables, NoSizeIsAnInvalidParameterWithoutACall) {
  calls.clear();
  IpHelperConnectionTables tables({&recording_tcp, &recording_udp});
  // Without a size pointer the class answers TABLE_STATUS_INVALID_PARAMETER by itself, and the
  // empty recording shows the system call was never made.
  EXPECT_EQ(tables.tcp_table(nullptr, nullptr, AddressFamily::Inet), TABLE_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(tables.udp_table(nullptr, nullptr, AddressFamily::Inet6), TABLE_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(calls.empty());
}

class IpHelperRealTables : public ::testing::Test {
 protected:
  // Winsock must be started before any socket is created, and each WSAStartup here is matched by
  // one WSACleanup.
  void SetUp() override { ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data_), 0); }
  void TearDown() override { WSACleanup(); }

 private:
  WSADATA data_{};
};

// A socket of this process bound to the loopback address (listening for TCP), closed at the end
// with the sockets it was sent to from.
class LoopbackSocket {
 public:
  // The address is zeroed, so the socket binds port 0 and the system picks a free port, which
  // getsockname then reads back. Any failing step returns early and leaves port_ at 0.
  LoopbackSocket(bool tcp, bool v6) : tcp_(tcp) {
    socket_ = ::socket(v6 ? AF_INET6 : AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, tcp ? IPPROTO_TCP : IPPROTO_UDP);
    if (socket_ == INVALID_SOCKET) return;
    sockaddr_storage address{};
    int length = 0;
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(address);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      length = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(address);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof a;
    }
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
    // TCP listens so another socket can connect to it; a backlog of 1 holds one pending
    // connection.
    if (tcp && ::listen(socket_, 1) != 0) return;
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    port_ = v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port : reinterpret_cast<sockaddr_in&>(address).sin_port;
  }
  ~LoopbackSocket() {
    // Closes the bound socket, the sender and the accepted connection, skipping any that were
    // never made.
    for (SOCKET s : {socket_, sender_, accepted_})
      if (s != INVALID_SOCKET) ::closesocket(s);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  // The bound port in network order, none when the socket could not be made.
  std::optional<std::uint16_t> port() const { return port_ ? std::optional(port_) : std::nullopt; }

  // Another socket of this process sends one byte to this one (connected to it first, for
  // TCP), which receives it; the sender's port in network order, none on failure.
  std::optional<std::uint16_t> send_from_another_socket() {
    sockaddr_storage to{};
    // length works both ways: it gives the size of `to` and receives the size of the address
    // written.
    int length = sizeof to;
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&to), &length) != 0) return std::nullopt;
    // The sender uses the bound socket's own family, read from its address.
    sender_ = ::socket(to.ss_family, tcp_ ? SOCK_STREAM : SOCK_DGRAM, tcp_ ? IPPROTO_TCP : IPPROTO_UDP);
    if (sender_ == INVALID_SOCKET) return std::nullopt;
    const char byte = 'x';
    char received = 0;
    if (tcp_) {
      if (::connect(sender_, reinterpret_cast<sockaddr*>(&to), length) != 0) return std::nullopt;
      // connect completes against the listen backlog before accept is called, so both blocking
      // calls return in this order on one thread.
      accepted_ = ::accept(socket_, nullptr, nullptr);
      if (accepted_ == INVALID_SOCKET || ::send(sender_, &byte, 1, 0) != 1 || ::recv(accepted_, &received, 1, 0) != 1)
        return std::nullopt;
    } else {
      // sendto binds an unbound UDP sender to a port as a side effect, and connect does the same
      // for TCP, so the sender's port can be read afterwards.
      if (::sendto(sender_, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), length) != 1 ||
          ::recv(socket_, &received, 1, 0) != 1)
        return std::nullopt;
    }
    sockaddr_storage from{};
    length = sizeof from;
    if (::getsockname(sender_, reinterpret_cast<sockaddr*>(&from), &length) != 0) return std::nullopt;
    // Returns the sender's port, not the bound socket's, because the test looks up the row of the
    // socket that carried data.
    return from.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(from).sin6_port
                                      : reinterpret_cast<sockaddr_in&>(from).sin_port;
  }

 private:
  bool tcp_ = false;
  SOCKET socket_ = INVALID_SOCKET;
  SOCKET sender_ = INVALID_SOCKET;
  SOCKET accepted_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

// The table as the monitor reads it: a size query, then one fetch of that size. The table may
// grow between the two, so a few tries are allowed.
std::vector<std::uint8_t> read_table(IpHelperConnectionTables& tables, bool tcp, AddressFamily family) {
  // A round fails only if the table grew past the size just measured.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::uint32_t size = 0;
    std::uint32_t status = tcp ? tables.tcp_table(nullptr, &size, family) : tables.udp_table(nullptr, &size, family);
    // A query without a buffer must report INSUFFICIENT_BUFFER and ask for at least the leading
    // row count.
    EXPECT_EQ(status, TABLE_STATUS_INSUFFICIENT_BUFFER);
    EXPECT_GE(size, sizeof(std::uint32_t));
    std::vector<std::uint8_t> buffer(size);
    // The fetch gets its own size variable, so `size` keeps the measured value for the check
    // below.
    std::uint32_t fetched = size;
    status = tcp ? tables.tcp_table(buffer.data(), &fetched, family)
                 : tables.udp_table(buffer.data(), &fetched, family);
    if (status == TABLE_STATUS_OK) {
      EXPECT_LE(fetched, size);
      // The table may have shrunk between the two calls, so the buffer is cut to the bytes
      // actually written.
      buffer.resize(fetched);
      return buffer;
    }
    EXPECT_EQ(status, TABLE_STATUS_INSUFFICIENT_BUFFER);
  }
  ADD_FAILURE() << "the table kept growing";
  return {};
}

struct FoundRow {
  std::uint32_t state = 0;  // 0 for UDP
  std::uint32_t pid = 0;
};

template <class Row>
std::optional<FoundRow> find_row(const std::vector<std::uint8_t>& table, std::uint16_t port) {
  // The table starts with a 32-bit row count followed by `count` rows of the fixed size of Row. A
  // buffer shorter than the count holds no rows.
  if (table.size() < sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t count = 0;
  std::memcpy(&count, table.data(), sizeof count);
  EXPECT_LE(sizeof count + count * sizeof(Row), table.size());
  // The loop stops at `count` or at the last whole row inside the buffer, whichever comes first.
  // With 3 rows of 20 bytes in a 50-byte buffer, only rows 0 and 1 are read: they end at 44 bytes,
  // while a third would need 64.
  for (std::uint32_t i = 0; i < count && sizeof count + (i + 1) * sizeof(Row) <= table.size(); ++i) {
    Row row;
    std::memcpy(&row, table.data() + sizeof count + i * sizeof(Row), sizeof row);
    // Only the low 16 bits of the row's port are compared, against the port in network order as
    // getsockname gave it.
    if ((row.local_port & 0xFFFF) != port) continue;
    FoundRow found;
    // UDP rows have no state member, so the requires-expression leaves state at 0 for them.
    if constexpr (requires { row.state; }) found.state = row.state;
    found.pid = row.owning_pid;
    return found;
  }
  return std::nullopt;
}

struct SocketCase {
  const char* what;
  bool tcp;
  bool v6;
};
// Tests index their results by position in this array, so its order ties each result to its case.
constexpr SocketCase SOCKET_CASES[] = {
    {"tcp v4", true, false}, {"tcp v6", true, true}, {"udp v4", false, false}, {"udp v6", false, true}};

// For each case, the row of a loopback socket this process holds open while the table is read.
std::vector<std::optional<FoundRow>> rows_of_own_sockets() {
  IpHelperConnectionTables tables;
  std::vector<std::optional<FoundRow>> found;
  for (const SocketCase& c : SOCKET_CASES) {
    // The entry is added before anything can fail, so `found` stays aligned with SOCKET_CASES even
    // when a socket cannot be opened.
    found.emplace_back();
    // The socket lives until the end of this iteration, so it is still open while its table is
    // read.
    LoopbackSocket socket(c.tcp, c.v6);
    if (!socket.port()) {
      ADD_FAILURE() << c.what << ": cannot open a loopback socket";
      continue;
    }
    const AddressFamily family = c.v6 ? AddressFamily::Inet6 : AddressFamily::Inet;
    const std::uint16_t port = *socket.port();
    std::vector<std::uint8_t> table = read_table(tables, c.tcp, family);
    if (c.tcp)
      found.back() = c.v6 ? find_row<TcpRowV6>(table, port) : find_row<TcpRowV4>(table, port);
    else
      found.back() = c.v6 ? find_row<UdpRowV6>(table, port) : find_row<UdpRowV4>(table, port);
    EXPECT_TRUE(found.back()) << c.what << ": the socket's port is not in the table";
  }
  return found;
}

TEST_F(IpHelperRealTables, RealTablesListTheSocketsOfThisProcess) {
  std::vector<std::optional<FoundRow>> found = rows_of_own_sockets();
  for (std::size_t i = 0; i < found.size(); ++i) {
    // Only TCP rows carry a state, and a socket that is bound and listening must be in the
    // listening state.
    if (found[i] && SOCKET_CASES[i].tcp) {
      EXPECT_EQ(found[i]->state, static_cast<std::uint32_t>(TcpState::Listen)) << SOCKET_CASES[i].what;
    }
  }
}

// Sockets that are only bound (and listening) name this process on Windows. Under Wine such a
// socket has owner 0: Wine names a socket's process only once it has sent or received through it.
TEST_F(IpHelperRealTables, RealTablesNameThisProcessAsTheOwner) {
  std::vector<std::optional<FoundRow>> found = rows_of_own_sockets();
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!found[i]) continue;
    if (found[i]->pid == 0)
      HM_SKIP_UNDER_WINE("it gives owner 0 for a socket its process has not yet sent or received through");
    EXPECT_EQ(found[i]->pid, GetCurrentProcessId()) << SOCKET_CASES[i].what;
  }
}

// A socket this process has sent through names it, under Wine too, except a TCP connection over
// IPv6: Wine gives that one owner 0 even then (the other cases are still checked).
TEST_F(IpHelperRealTables, RealTablesNameThisProcessAsTheOwnerOfAConnectionItSentThrough) {
  IpHelperConnectionTables tables;
  // Set when Wine's known gap is met, so the skip comes after all four cases have been checked
  // instead of at the first one.
  bool wine_gave_no_owner = false;
  for (const SocketCase& c : SOCKET_CASES) {
    SCOPED_TRACE(c.what);
    LoopbackSocket socket(c.tcp, c.v6);
    ASSERT_TRUE(socket.port());
    std::optional<std::uint16_t> sender = socket.send_from_another_socket();
    // On failure the message includes the Winsock error code.
    ASSERT_TRUE(sender) << WSAGetLastError();
    const AddressFamily family = c.v6 ? AddressFamily::Inet6 : AddressFamily::Inet;
    std::vector<std::uint8_t> table = read_table(tables, c.tcp, family);
    std::optional<FoundRow> row;
    if (c.tcp)
      row = c.v6 ? find_row<TcpRowV6>(table, *sender) : find_row<TcpRowV4>(table, *sender);
    else
      row = c.v6 ? find_row<UdpRowV6>(table, *sender) : find_row<UdpRowV4>(table, *sender);
    ASSERT_TRUE(row) << "the sending socket's port is not in the table";
    // Data has flowed over the connection, so the sender's TCP row must be established rather than
    // listening.
    if (c.tcp) EXPECT_EQ(row->state, static_cast<std::uint32_t>(TcpState::Established));
    if (c.tcp && c.v6 && row->pid == 0 && test::running_under_wine()) {
      wine_gave_no_owner = true;
      continue;
    }
    EXPECT_EQ(row->pid, GetCurrentProcessId());
  }
  if (wine_gave_no_owner) HM_SKIP_UNDER_WINE("it gives owner 0 for a TCP connection over IPv6 that has carried data");
}

TEST(IpHelperConnectionTables, RealFetchIntoTooSmallABufferGivesTheSizeNeeded) {
  IpHelperConnectionTables tables;
  for (AddressFamily family : {AddressFamily::Inet, AddressFamily::Inet6}) {
    // Shorter than the row count that starts every table.
    std::uint8_t buffer[3] = {};
    // The size is reset before each call because the failing call overwrites it with the size
    // needed.
    std::uint32_t size = sizeof buffer;
    EXPECT_EQ(tables.tcp_table(buffer, &size, family), TABLE_STATUS_INSUFFICIENT_BUFFER);
    EXPECT_GE(size, sizeof(std::uint32_t));
    size = sizeof buffer;
    EXPECT_EQ(tables.udp_table(buffer, &size, family), TABLE_STATUS_INSUFFICIENT_BUFFER);
    EXPECT_GE(size, sizeof(std::uint32_t));
  }
}

}  // namespace
}  // namespace hm
