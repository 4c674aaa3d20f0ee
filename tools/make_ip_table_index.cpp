// Writes the lookup indexes of the built-in IP tables, which the program links in beside them
// (see src/lokar/ip_table_image.hpp):
//   make_ip_table_index <country.bin> <asn.bin> <index out>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lokar/ip_table_image.hpp"

namespace {

// Reads the raw bytes of the file into a vector, with no text or whitespace handling; returns
// nullopt only when the file cannot be opened, so an empty file gives an empty vector.
std::optional<std::vector<std::uint8_t>> read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Prints the reason and path to stderr and returns exit status 1, so each caller can simply return
// its result.
int fail(const char* what, const char* path) {
  std::fprintf(stderr, "make_ip_table_index: %s: %s\n", what, path);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count exits with 2, apart from the 1 of read, table and write failures.
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_ip_table_index <country.bin> <asn.bin> <index out>\n");
    return 2;
  }
  auto country_bytes = read_whole(argv[1]);
  if (!country_bytes) return fail("cannot read", argv[1]);
  auto asn_bytes = read_whole(argv[2]);
  if (!asn_bytes) return fail("cannot read", argv[2]);
  const auto image = hm::write_ip_table_index(*country_bytes, *asn_bytes);
  // When the tables are not accepted, the tool exits before the output file is opened, so nothing
  // is written.
  if (!image) return fail("not a country and an ASN table", argv[1]);
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out.write(image->data(), static_cast<std::streamsize>(image->size()));
  // Closing before the check lets a failed final flush be caught along with a failed open or
  // write.
  out.close();
  if (!out) return fail("cannot write", argv[3]);
  return 0;
}
