#pragma once
// Threads beside the async runtime: starting one with a failure as text,
// and the set a window keeps for the requests it never waits for. Free of
// the network library, so window code can hold such a set.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace ze {

// Starts a thread. A system without a thread to spare is a failure with a
// text (never an exception): the caller logs it and ends its session.
Result<std::thread> start_thread(std::string name, std::function<void()> body);

// Threads a window starts for requests it never waits for. Finished ones are
// joined when the next one starts; the rest when the set goes, so no thread
// outlives the state it reports into.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads();
  Status start(std::string name, std::function<void()> body);
  std::size_t running() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void join_finished();
  std::vector<Worker> workers_;
};

}  // namespace ze
