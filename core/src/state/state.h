#pragma once
// The one shared object of the agent. Each mutable field has its own guard, held only for a
// short copy, lookup or update. A map's lock may be held while an entry's own lock is taken,
// never the reverse, and two maps are never locked together.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "state/config.h"
#include "state/events.h"
#include "runtime/answer_slot.h"
#include "runtime/broadcast.h"
#include "runtime/wake_signal.h"
#include "state/status_log.h"
#include "util/json.h"

namespace hand {

struct Terminal;
struct Job;
struct TransferControl;
struct InboundTransfer;
class OutboundSender;

struct CoreState {
  std::filesystem::path data_dir;
  Broadcast<HandEvent> events{EVENT_CAPACITY};

  std::mutex settings_tail_mu;  // serialises settings changes from start to save
  mutable std::shared_mutex config_mu;
  Config config;

  std::mutex status_mu;
  Status status;

  std::mutex log_mu;
  std::deque<LogEntry> log;  // newest first

  std::mutex outbound_mu;
  std::shared_ptr<OutboundSender> outbound;  // the online session's sender, or none

  std::mutex confirms_mu;
  std::unordered_map<std::uint64_t, AnswerSlot::Sender> confirms;
  std::atomic<std::uint64_t> next_confirm_id{1};

  std::mutex terms_mu;
  std::map<std::uint32_t, std::shared_ptr<Terminal>> terms;
  std::atomic<std::uint32_t> next_sid{0};

  std::mutex jobs_mu;
  std::map<std::uint32_t, std::shared_ptr<Job>> jobs;

  std::mutex outbox_mu;
  std::vector<Json> outbox;  // oldest first

  std::mutex running_jobs_mu;
  std::map<std::string, Json> running_jobs;

  std::mutex transfer_controls_mu;
  std::map<std::uint32_t, std::shared_ptr<TransferControl>> transfer_controls;

  std::mutex inbound_transfers_mu;
  std::map<std::uint32_t, std::shared_ptr<InboundTransfer>> inbound_transfers;

  WakeSignal login_wake;
  WakeSignal session_restart;
  std::atomic<std::uint64_t> login_generation{0};

  std::mutex file_locks_mu;
  std::map<std::string, std::uint64_t> file_locks;

  std::atomic<bool> ui_present{false};
  std::atomic<bool> started{false};
  std::atomic<bool> paused{false};
};

using Core = std::shared_ptr<CoreState>;

inline constexpr std::size_t DEVICE_NAME_MAX_CHARS = 60;

// Builds the state: data folder, settings (defaults when "config.json" cannot be used),
// a fresh machine_id when the stored one is too short. Never fails.
Core init_core_state(std::optional<std::filesystem::path> data_folder = std::nullopt);

// The host name trimmed and cut to 60 characters, or "我的电脑".
std::string default_device_name();

// The settings, copied under the read lock.
Config config_snapshot(const CoreState& core);

}  // namespace hand
