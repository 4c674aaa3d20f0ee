// A small program whose copies the socket-marking tests run: it answers each command line on
// standard input with one line "mark N" (the SO_MARK of its current socket) or "error TEXT".
//   socket tcp|udp|raw 4|6 opens a new socket (closing the last); raw: ICMP or ICMPv6, as ping
//   own-mark N             sets the socket's own SO_MARK
//   connect ADDRESS PORT   connects it (a refused connect still answers with the mark)
//   sendto ADDRESS PORT    sends one datagram without connecting
//   send                   sends one datagram on the connected socket
//   try ADDRESS PORT       connects it, answering "connected", "refused" or "error TEXT"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int current = -1;

bool to_address(const std::string& text, int port, sockaddr_storage& address, socklen_t& length) {
  std::memset(&address, 0, sizeof address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
    return true;
  }
  return false;
}

std::string mark_answer() {
  unsigned mark = 0;
  socklen_t length = sizeof mark;
  if (::getsockopt(current, SOL_SOCKET, SO_MARK, &mark, &length) != 0) return "error getsockopt";
  return "mark " + std::to_string(mark);
}

std::string answer(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "socket") {
    std::string kind;
    int family = 0;
    in >> kind >> family;
    if (current >= 0) ::close(current);
    const int domain = family == 6 ? AF_INET6 : AF_INET;
    if (kind == "raw") current = ::socket(domain, SOCK_RAW, family == 6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP);
    else current = ::socket(domain, kind == "tcp" ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (current < 0) return std::string("error socket: ") + std::strerror(errno);
    return mark_answer();
  }
  if (current < 0) return "error no socket";
  if (command == "own-mark") {
    unsigned mark = 0;
    in >> mark;
    if (::setsockopt(current, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
      return std::string("error setsockopt: ") + std::strerror(errno);
    return mark_answer();
  }
  if (command == "send") {
    char byte = 0;
    if (::send(current, &byte, 1, 0) != 1) return std::string("error send: ") + std::strerror(errno);
    return mark_answer();
  }
  std::string host;
  int port = 0;
  in >> host >> port;
  sockaddr_storage address;
  socklen_t length = 0;
  if (!to_address(host, port, address, length)) return "error address";
  if (command == "connect") {
    ::connect(current, reinterpret_cast<sockaddr*>(&address), length);
    return mark_answer();
  }
  if (command == "try") {
    if (::connect(current, reinterpret_cast<sockaddr*>(&address), length) == 0) return "connected";
    if (errno == ECONNREFUSED) return "refused";
    return std::string("error connect: ") + std::strerror(errno);
  }
  if (command == "sendto") {
    char byte = 0;
    if (::sendto(current, &byte, 1, 0, reinterpret_cast<sockaddr*>(&address), length) != 1)
      return std::string("error sendto: ") + std::strerror(errno);
    return mark_answer();
  }
  return "error unknown command";
}

}  // namespace

int main() {
  for (std::string line; std::getline(std::cin, line);) std::cout << answer(line) << std::endl;
}
