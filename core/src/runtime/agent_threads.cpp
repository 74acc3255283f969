#include "runtime/agent_threads.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace hand {

namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable ended;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::thread> running;
  // Threads whose body is done; they only return from here on and are joined by the next
  // start or join.
  std::vector<std::thread> finished;
};

Registry& registry() {
  // Never destroyed: a registered thread may still be finishing when static destructors run.
  static Registry* r = new Registry();
  return *r;
}

void join_all(std::vector<std::thread> threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace

void start_agent_thread(std::function<void()> body) {
  Registry& r = registry();
  std::vector<std::thread> done;
  {
    // Held while the thread starts: its end, which takes the lock, finds it registered.
    std::lock_guard lock(r.mu);
    const std::uint64_t id = ++r.next_id;
    std::thread t([&r, id, body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
      }
      // What the body holds (a core, a terminal) goes before the thread counts as ended.
      body = nullptr;
      std::lock_guard lock(r.mu);
      auto it = r.running.find(id);
      r.finished.push_back(std::move(it->second));
      r.running.erase(it);
      r.ended.notify_all();
    });
    r.running.emplace(id, std::move(t));
    done.swap(r.finished);
  }
  join_all(std::move(done));
}

bool join_agent_threads(std::chrono::steady_clock::duration timeout) {
  Registry& r = registry();
  std::vector<std::thread> done;
  bool all = false;
  {
    std::unique_lock lock(r.mu);
    all = r.ended.wait_for(lock, timeout, [&] { return r.running.empty(); });
    done.swap(r.finished);
  }
  join_all(std::move(done));
  return all;
}

std::size_t running_agent_threads() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.running.size();
}

}  // namespace hand
