#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace ze {

Status random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      return fail("Zufallsquelle nicht verfuegbar: " + std::generic_category().message(err));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace ze
