// Runs a program in a network namespace of its own that holds real TCP connections:
//   connection_holder COUNT PROGRAM [ARGUMENT...]
// makes COUNT connections to a global-looking address, both ends held by child processes that
// end with the program, and then executes PROGRAM (an absolute path) in its place.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../real_connections.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: connection_holder COUNT PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  const std::string error = hm::bench::open_real_connections(std::atoi(argv[1]), true);
  if (!error.empty()) {
    std::fprintf(stderr, "connection_holder: %s\n", error.c_str());
    return 1;
  }
  ::execv(argv[2], argv + 2);
  std::perror("connection_holder: exec");
  return 127;
}
