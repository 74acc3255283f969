#include "runtime/blocking_pool.h"

#include <chrono>
#include <thread>

namespace hand {

namespace {
constexpr auto kIdleLife = std::chrono::seconds(10);
}

BlockingPool& BlockingPool::instance() {
  // Never destroyed: pool threads may still be finishing when static destructors run.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    cv_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  std::thread([this] { worker(); }).detach();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void BlockingPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      const bool got = cv_.wait_for(lock, kIdleLife, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job's failure is the job's business; the thread stays usable.
    }
    job = nullptr;
    lock.lock();
  }
}

}  // namespace hand
