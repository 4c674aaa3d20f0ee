// A process that does one thing of start-up and ends, for bench_startup to time from exec. It
// links what the program links, so both pay the same to start:
//   startup_child tables       the IP tables as the program loads them at start (from a data
//                              folder without replacement files) and one lookup in each
//   startup_child read FILE    FILE read whole once
#include <fcntl.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "lokar/ip_tables.hpp"

namespace {

int tables_ready() {
  const hm::IpTables tables = hm::load_ip_tables(HM_BINARY_DIR "/no-such-data-folder");
  const auto address = hm::parse_ip("8.8.8.8");
  return hm::lookup_country(tables, *address) && hm::lookup_asn(tables, *address) ? 0 : 1;
}

int read_once(const char* path) {
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return 1;
  std::vector<char> buffer(std::size_t{1} << 20);
  ssize_t n = 0;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
  }
  ::close(fd);
  return n == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "tables") return tables_ready();
  if (argc == 3 && std::string_view(argv[1]) == "read") return read_once(argv[2]);
  return 2;
}
