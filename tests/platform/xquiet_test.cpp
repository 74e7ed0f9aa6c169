// Connections from open_display never end the process, not even when the
// server hangs up while the connection is still being opened.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// Xlib after gtest: its macros (None, Bool) clash with gtest's names.
#include "platform/xquiet.h"

// A connection whose server hung up inside XOpenDisplay is given up where
// it stands: Xlib can no longer free it, so its memory stays behind on
// purpose and the leak check of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:XOpenDisplay\nleak:xcb_connect_to_fd\nleak:XCreateGC\n";
}

namespace ze {
namespace {

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, uint16_t(v));
  put16(b, uint16_t(v >> 16));
}

// The smallest accepted connection setup (little-endian): one 640 x 480
// screen of depth 24 with one TrueColor visual.
std::vector<uint8_t> setup_reply() {
  std::vector<uint8_t> d;
  put32(d, 1);                                                  // release
  put32(d, 0x00200000);                                         // resource id base
  put32(d, 0x001fffff);                                         // resource id mask
  put32(d, 0);                                                  // motion buffer
  put16(d, 4);                                                  // vendor length
  put16(d, 0xffff);                                             // largest request
  d.insert(d.end(), {1, 1, 0, 0, 32, 32, 8, 255, 0, 0, 0, 0});  // screens, formats, orders, pads, keycodes
  d.insert(d.end(), {'f', 'a', 'k', 'e'});
  d.insert(d.end(), {24, 32, 32, 0, 0, 0, 0, 0});  // the one pixmap format
  put32(d, 0x100);                                 // root
  put32(d, 0x20);                                  // colormap
  put32(d, 0xffffff);
  put32(d, 0);
  put32(d, 0);  // event masks
  put16(d, 640);
  put16(d, 480);
  put16(d, 170);
  put16(d, 127);
  put16(d, 1);
  put16(d, 1);
  put32(d, 0x21);                                // root visual
  d.insert(d.end(), {0, 0, 24, 1});              // backing store, save unders, depth, depths
  d.insert(d.end(), {24, 0, 1, 0, 0, 0, 0, 0});  // depth 24 with one visual
  put32(d, 0x21);
  d.insert(d.end(), {4, 8});  // TrueColor, 8 bits per channel
  put16(d, 256);
  put32(d, 0xff0000);
  put32(d, 0xff00);
  put32(d, 0xff);
  put32(d, 0);
  std::vector<uint8_t> reply{1, 0};
  put16(reply, 11);
  put16(reply, 0);
  put16(reply, uint16_t(d.size() / 4));
  reply.insert(reply.end(), d.begin(), d.end());
  return reply;
}

bool read_all(int fd, uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= std::size_t(got);
  }
  return true;
}

TEST(XQuiet, ServerHangingUpDuringTheOpenIsNoEndOfTheProcess) {
  // A server on loopback that answers the setup and hangs up at once, so
  // Xlib's first requests of the opening meet a closed connection.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int number = -1;
  for (int n = 100; n < 400 && number < 0; ++n) {
    addr.sin_port = htons(uint16_t(6000 + n));
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) number = n;
  }
  ASSERT_GE(number, 0);
  ASSERT_EQ(listen(listener, 4), 0);
  std::thread server([listener] {
    for (int round = 0; round < 3; ++round) {
      int c = accept(listener, nullptr, nullptr);
      if (c < 0) return;
      uint8_t head[12];
      if (read_all(c, head, sizeof head)) {
        const auto pad = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
        std::vector<uint8_t> auth(pad(head[6] | (head[7] << 8)) + pad(head[8] | (head[9] << 8)));
        if (read_all(c, auth.data(), auth.size())) {
          const auto reply = setup_reply();
          (void)!write(c, reply.data(), reply.size());
        }
      }
      shutdown(c, SHUT_RDWR);
      close(c);
    }
  });
  for (int round = 0; round < 3; ++round) {
    x11::DisplayPtr dpy = x11::open_display("127.0.0.1:" + std::to_string(number));
    // Either no connection or a broken one whose calls fail.
    if (dpy) {
      XSync(dpy.get(), False);
      XNoOp(dpy.get());
      XFlush(dpy.get());
    }
  }
  server.join();
  close(listener);
  // Nothing of Xlib stays locked: a real server is reached as before.
  x11::DisplayPtr real = x11::open_display();
  ASSERT_NE(real, nullptr);
  EXPECT_NE(XSync(real.get(), False), 0);
}

}  // namespace
}  // namespace ze
