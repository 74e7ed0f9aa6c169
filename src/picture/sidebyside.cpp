#include "picture/sidebyside.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace ze {

unsigned picture_cores() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

void run_side_by_side(std::size_t count, const std::function<void(std::size_t)>& job) {
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < count; ++i) {
    try {
      helpers.emplace_back(job, i);
    } catch (const std::system_error&) {
      job(i);  // no thread to be had: the caller does it
    }
  }
  if (count > 0) job(0);
}

}  // namespace ze
