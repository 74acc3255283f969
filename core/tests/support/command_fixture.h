#pragma once
// Commands run by a real bash against a core whose granted folder is a temporary "work"
// folder; the session's queue is installed as the online session, and a responder answers
// the confirmations the commands ask for.
#include <signal.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/confirm.h"
#include "access/perms.h"
#include "ops/session_registry.h"
#include "jobs/run.h"
#include "runtime/op_slots.h"
#include "settings/settings.h"
#include "support/session_harness.h"

namespace hand::test {

// Answers every confirmation published on the core's events with `allow`, and keeps them.
class ConfirmResponder {
 public:
  ConfirmResponder(Core core, bool allow) : core_(std::move(core)), rx_(core_->events.subscribe()), allow_(allow) {
    core_->ui_present.store(true);
    thread_ = std::thread([this] { loop(); });
  }
  ~ConfirmResponder() {
    stop_.store(true);
    thread_.join();
  }
  std::vector<ConfirmRequest> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void loop() {
    while (!stop_.load()) {
      auto r = rx_.try_recv();
      if (r.kind != Broadcast<HandEvent>::Received::Kind::value) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if (auto* c = std::get_if<EvConfirm>(&*r.value)) {
        {
          std::lock_guard lock(mu_);
          seen_.push_back(c->request);
        }
        answer_confirmation(*core_, c->request.id, allow_);
      }
    }
  }
  Core core_;
  Broadcast<HandEvent>::Receiver rx_;
  bool allow_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<ConfirmRequest> seen_;
  std::thread thread_;
};

class CommandFixture : public ::testing::Test {
 protected:
  CommandFixture() {
    std::filesystem::create_directories(work());
    set_policy(CommandPolicy::auto_run);
    std::lock_guard lock(h.core->outbound_mu);
    h.core->outbound = std::make_shared<OutboundSender>(h.session.sender);
  }
  ~CommandFixture() override {
    // Nothing a test started may outlive it.
    std::vector<std::shared_ptr<Job>> jobs;
    {
      std::lock_guard lock(h.core->jobs_mu);
      for (auto& [sid, j] : h.core->jobs) jobs.push_back(j);
    }
    for (auto& j : jobs) {
      request_stop(*j);
      wait_done(j);
    }
  }
  std::filesystem::path work() const { return h.dir / "work"; }
  void set_policy(CommandPolicy p) {
    const std::string root = work().string();
    apply_settings_change(*h.core, [&](Config& c) {
      c.roots = {Root{root, true}};
      c.commands = p;
    });
  }
  Outcome<Json> run(Json args, std::string by = "agent") {
    auto slot = try_take_op_slot();
    EXPECT_TRUE(slot);
    return h.run(run_command(std::move(*slot), std::move(by), h.core, access_scope(*h.core), std::move(args)));
  }
  Json run_ok(Json args, std::string by = "agent") {
    auto r = run(std::move(args), std::move(by));
    if (auto* e = std::get_if<OpError>(&r)) {
      ADD_FAILURE() << "run failed: " << e->code << " " << e->message;
      return Json();
    }
    return std::get<Json>(r);
  }
  Outcome<Json> job(Json args) { return h.run(job_op(h.core, std::move(args))); }
  Json job_ok(Json args) {
    auto r = job(std::move(args));
    if (auto* e = std::get_if<OpError>(&r)) {
      ADD_FAILURE() << "job failed: " << e->message;
      return Json();
    }
    return std::get<Json>(r);
  }
  std::shared_ptr<Job> the_job(std::uint32_t sid) { return get_job(*h.core, sid); }
  static void wait_done(const std::shared_ptr<Job>& j) {
    const auto until = std::chrono::steady_clock::now() + HANG_GUARD;
    while (job_is_running(*j) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  SessionHarness h;
};

// Whether a process with that pid still lives (a zombie counts as gone).
inline bool process_alive(int pid) {
  if (pid <= 1 || ::kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace hand::test
