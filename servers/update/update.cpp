// Stand-in update server on one plain HTTP port: the release manifest at
// /qx/dist/version-ombri.json and the package it names at /files/package.
//
//   z-elmora-update --listen 127.0.0.1:PORT --file PACKAGE --version V [--test-hooks]
//
// With --test-hooks, POST /test/mode with one of these bodies changes every
// later answer (an empty body goes back to normal):
//   size    the manifest names one byte more than the package has
//   hash    the manifest names the hash of other bytes
//   nonelf  the package is a text file; size and hash match it
//   mz      the package starts with "MZ"; size and hash match it
//   dotdot  the manifest's version is "9.9/../../x"
//   older   the manifest's version is "0.29.3"
//   stall   the package's answer stops after half of its bytes
// One log line per request goes to standard output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "common/hex.h"
#include "common/hostport.h"

namespace {

constexpr std::size_t kMaxRequest = 64u << 10;

struct Server {
  std::string package;
  std::string version;
  std::string base;  // http://host:port
  bool hooks = false;
  std::mutex mutex;
  std::string mode;
};

void log_line(const std::string& line) {
  std::printf("update: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string sha256_hex(const std::string& bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return ze::hex_lower(digest);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string head_text(int status, std::size_t length, const char* type) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
         "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

void reply(int fd, int status, const std::string& body, const char* type = "application/json") {
  send_all(fd, head_text(status, body.size(), type) + body);
}

// The package as the current mode serves it.
std::string package_bytes(const Server& s, const std::string& mode) {
  if (mode == "nonelf") return "#!/bin/sh\necho kein ELF\n";
  if (mode == "mz") return "MZ" + s.package.substr(2);
  return s.package;
}

std::string manifest(const Server& s, const std::string& mode) {
  std::string bytes = package_bytes(s, mode);
  std::string version = mode == "dotdot" ? "9.9/../../x" : mode == "older" ? "0.29.3" : s.version;
  std::size_t size = bytes.size() + (mode == "size" ? 1 : 0);
  std::string hash = sha256_hex(mode == "hash" ? bytes + "x" : bytes);
  return "{\"version\":\"" + version + "\",\"notes\":\"Testpaket\",\"mac_url\":\"" + s.base +
         "/files/package\",\"mac_sha256\":\"" + hash + "\",\"mac_size\":" + std::to_string(size) + "}";
}

void handle(int fd, Server& s) {
  std::string data;
  std::array<char, 4096> buf{};
  std::size_t end = std::string::npos;
  while ((end = data.find("\r\n\r\n")) == std::string::npos && data.size() < kMaxRequest) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (end == std::string::npos) return;
  std::string head = data.substr(0, end);
  std::string body = data.substr(end + 4);
  auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  std::string method = head.substr(0, sp1), path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  log_line(method + " " + path);
  std::string mode;
  {
    std::lock_guard lock(s.mutex);
    mode = s.mode;
  }
  if (method == "POST" && path == "/test/mode" && s.hooks) {
    // Bodies are a word at most: what arrived with the head is all of it.
    std::lock_guard lock(s.mutex);
    s.mode = body;
    log_line("mode: " + (body.empty() ? std::string("normal") : body));
    reply(fd, 200, "{}");
  } else if (method == "GET" && path == "/qx/dist/version-ombri.json") {
    reply(fd, 200, manifest(s, mode));
  } else if (method == "GET" && path == "/files/package") {
    std::string bytes = package_bytes(s, mode);
    if (mode != "stall") return reply(fd, 200, bytes, "application/octet-stream");
    send_all(fd,
             head_text(200, bytes.size(), "application/octet-stream") + bytes.substr(0, bytes.size() / 2));
    // Holds the connection until the client gives up.
    while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
  } else {
    reply(fd, 404, "{}");
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: z-elmora-update --listen HOST:PORT --file PACKAGE --version V [--test-hooks]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8789", file;
  Server server;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc)
      listen = argv[++i];
    else if (a == "--file" && i + 1 < argc)
      file = argv[++i];
    else if (a == "--version" && i + 1 < argc)
      server.version = argv[++i];
    else if (a == "--test-hooks")
      server.hooks = true;
    else
      return usage();
  }
  if (file.empty() || server.version.empty()) return usage();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "update: %s: not readable\n", file.c_str());
    return 1;
  }
  server.package.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (server.package.size() < 2) {
    std::fprintf(stderr, "update: %s: too short\n", file.c_str());
    return 1;
  }
  // Port 0 asks the system for a free one.
  auto where = ze::parse_host_port(listen);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (!where || ::inet_pton(AF_INET, where->host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "update: --listen %s: not an IPv4 address and port\n", listen.c_str());
    return usage();
  }
  addr.sin_port = htons(where->port);
  // A test's server goes when the test process goes, even when it crashed.
  if (server.hooks) prctl(PR_SET_PDEATHSIG, SIGKILL);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "update: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  server.base = "http://" + where->host + ":" + std::to_string(ntohs(addr.sin_port));
  log_line("listening on " + server.base);
  for (;;) {
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread([client, &server] {
      handle(client, server);
      ::close(client);
    }).detach();
  }
}
