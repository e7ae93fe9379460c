/*
 * Runs posted jobs on threads that share one queue, with mutex_ guarding both the queue and
 * closing_. post() wakes one worker for its job, while the destructor sets closing_ and wakes them
 * all.
 */
#include "util/worker_pool.hpp"

namespace ostrell {

WorkerPool::WorkerPool(size_t size)
{
  for (size_t i = 0; i < size; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
          // Empty after the wait means closing_ is set; remaining jobs still run first.
          if (jobs_.empty()) {
            return;
          }
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        // Run without the lock, so other workers and post() can go on.
        job();
      }
    });
  }
}

WorkerPool::~WorkerPool()
{
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) {
    thread.join();
  }
}

void WorkerPool::post(std::function<void()> job)
{
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

} // namespace ostrell
