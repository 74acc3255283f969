#include "runtime/blocking_pool.h"

#include <chrono>
#include <thread>

namespace hand {

namespace {
constexpr auto kIdleLife = std::chrono::seconds(10);

// Runs the job and lets it go before the thread looks for more work.
void run(BlockingPool::Job& job) {
  try {
    job();
  } catch (...) {
    // A job's failure is the job's business; the thread stays usable.
  }
  job = nullptr;
}
}

BlockingPool& BlockingPool::instance() {
  // Never destroyed: pool threads may still be finishing when static destructors run.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mu_);
  if (failure_) {
    if (fail_after_ == 0) {
      std::exception_ptr failure = std::exchange(failure_, nullptr);
      lock.unlock();
      std::rethrow_exception(failure);
    }
    --fail_after_;
  }
  if (idle_ > jobs_.size()) {
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  // The new thread takes the job itself: when it cannot start, no one else may run it.
  try {
    std::thread([this, job = std::move(job)]() mutable { worker(std::move(job)); }).detach();
  } catch (...) {
    lock.lock();
    --threads_;
    idle_cv_.notify_all();
    throw;
  }
}

void BlockingPool::fail_submit_after(std::size_t accepted, std::exception_ptr failure) {
  std::lock_guard lock(mu_);
  fail_after_ = accepted;
  failure_ = std::move(failure);
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

bool BlockingPool::wait_idle(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [this] { return jobs_.empty() && idle_ == threads_; });
}

void BlockingPool::worker(Job first) {
  run(first);
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      idle_cv_.notify_all();
      const bool got = cv_.wait_for(lock, kIdleLife, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        idle_cv_.notify_all();
        return;
      }
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run(job);
    lock.lock();
  }
}

}  // namespace hand
