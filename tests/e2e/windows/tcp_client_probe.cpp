// A Windows program that opens a TCP connection to the IPv4 address and port it is given and
// holds it until the peer closes it or the program is ended: the connection the end-to-end
// script expects the program under test to log.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tcp_client_probe ADDRESS PORT\n");
    return 2;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return 2;
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET || connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::fprintf(stderr, "connect failed: %d\n", WSAGetLastError());
    return 1;
  }
  char byte;
  while (recv(s, &byte, 1, 0) > 0) {
  }
  closesocket(s);
  return 0;
}
