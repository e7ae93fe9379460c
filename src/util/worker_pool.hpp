// A fixed set of threads that run blocking jobs in the order they were queued.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrell {

class WorkerPool {
public:
  // Starts `size` threads.
  explicit WorkerPool(size_t size);
  // Lets queued jobs finish, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Queues a job; it must not throw.
  void post(std::function<void()> job);

private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

} // namespace ostrell
