// A STUN Binding responder on loopback for tests. It answers each Binding
// request with the address it came from, in one of several modes that
// imitate the servers and faults a client meets:
//   xor        XOR-MAPPED-ADDRESS (the default)
//   mapped     MAPPED-ADDRESS only
//   ipv6first  an IPv6 XOR-MAPPED-ADDRESS first, then an IPv4 MAPPED-ADDRESS
//   wrongid    a success response with a different transaction id
//   error      a Binding Error Response
//   overlong   a first attribute that claims more bytes than the message has
//   silent     no answer at all
// --shift N adds N to the reported port, as a NAT with a mapping per
// destination would. --host A.B.C.D binds another IPv4 address than
// 127.0.0.1. Prints "STUN bereit HOST:PORT" once listening.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t cookie = 0x2112A442;

void put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

void address_attribute(std::vector<std::uint8_t>& b, unsigned type, std::uint32_t addr, unsigned port,
                       bool x) {
  put16(b, type);
  put16(b, 8);
  b.push_back(0);
  b.push_back(1);
  put16(b, x ? port ^ (cookie >> 16) : port);
  put32(b, x ? addr ^ cookie : addr);
}

std::vector<std::uint8_t> answer(const std::string& mode, const std::uint8_t* request, std::uint32_t addr,
                                 unsigned port) {
  std::vector<std::uint8_t> b;
  put16(b, mode == "error" ? 0x0111 : 0x0101);
  put16(b, 0);  // length, fixed below
  put32(b, cookie);
  b.insert(b.end(), request + 8, request + 20);
  if (mode == "wrongid") b[8] ^= 0xFF;
  if (mode == "mapped" || mode == "error") {
    address_attribute(b, 0x0001, addr, port, false);
  } else if (mode == "ipv6first") {
    put16(b, 0x0020);
    put16(b, 20);
    b.push_back(0);
    b.push_back(2);
    put16(b, port ^ (cookie >> 16));
    for (int i = 0; i < 16; ++i) b.push_back(static_cast<std::uint8_t>(0x20 + i));
    address_attribute(b, 0x0001, addr, port, false);
  } else if (mode == "overlong") {
    put16(b, 0x8022);
    put16(b, 200);
    put32(b, 0);
    address_attribute(b, 0x0020, addr, port, true);
  } else {
    address_attribute(b, 0x0020, addr, port, true);
  }
  unsigned length = static_cast<unsigned>(b.size() - 20);
  b[2] = static_cast<std::uint8_t>(length >> 8);
  b[3] = static_cast<std::uint8_t>(length);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "xor";
  int port = 0;
  int shift = 0;
  std::string host = "127.0.0.1";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--mode")
      mode = argv[i + 1];
    else if (key == "--port")
      port = std::atoi(argv[i + 1]);
    else if (key == "--shift")
      shift = std::atoi(argv[i + 1]);
    else if (key == "--host")
      host = argv[i + 1];
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "stun: bad --host %s\n", host.c_str());
    return 2;
  }
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("stun: bind");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("STUN bereit %s:%u\n", host.c_str(), ntohs(addr.sin_port));
  std::fflush(stdout);
  std::uint8_t buf[1500];
  for (;;) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01 || mode == "silent") continue;
    unsigned reported = (ntohs(from.sin_port) + shift) & 0xFFFF;
    auto out = answer(mode, buf, ntohl(from.sin_addr.s_addr), reported);
    ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}
