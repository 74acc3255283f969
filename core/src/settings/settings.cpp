#include "settings/settings.h"

#include "report/device.h"
#include "sessions/job.h"
#include "state/state.h"
#include "sessions/terminal.h"
#include "transfer/chunks.h"
#include "net/outbound.h"

namespace hand {

namespace {

void collapse_repeated_roots(std::vector<Root>& roots) {
  auto last = std::unique(roots.begin(), roots.end(), [](const Root& a, const Root& b) { return a.path == b.path; });
  roots.erase(last, roots.end());
}

template <class Map, class Send>
void resend_watched(std::mutex& mu, Map& map, const OutboundSender& sender, Send send) {
  std::lock_guard lock(mu);
  for (const auto& [sid, entry] : map) {
    if (entry->watched.load()) send(*entry, sender);
  }
}

}  // namespace

void resend_watched_term_screens(CoreState& core, const OutboundSender& sender) {
  resend_watched(core.terms_mu, core.terms, sender, send_term_snapshot);
}

void resend_watched_job_screens(CoreState& core, const OutboundSender& sender) {
  resend_watched(core.jobs_mu, core.jobs, sender, send_job_snapshot);
}

void abort_outbound_transfers(CoreState& core) {
  std::lock_guard lock(core.transfer_controls_mu);
  for (auto& [id, control] : core.transfer_controls) {
    control->aborted.store(true);
    control->waiters.wake_all();
  }
}

void end_inbound_transfers(CoreState& core, ChunkMessage::Kind kind, std::optional<std::uint8_t> stop_reason) {
  std::map<std::uint32_t, std::shared_ptr<InboundTransfer>> taken;
  std::lock_guard lock(core.inbound_transfers_mu);
  taken.swap(core.inbound_transfers);
  for (auto& [id, inbound] : taken) {
    if (stop_reason) inbound->flow->stop_reason.store(*stop_reason);
    inbound->chunk_tx.send(ChunkMessage{kind, {}});
  }
  taken.clear();
}

void abort_all_transfers(CoreState& core) {
  abort_outbound_transfers(core);
  end_inbound_transfers(core, ChunkMessage::Kind::stop, STOP_PAUSED);
}

std::optional<SaveError> apply_settings_change(CoreState& core, const std::function<void(Config&)>& change) {
  std::lock_guard tail(core.settings_tail_mu);
  Config copy;
  {
    std::unique_lock lock(core.config_mu);
    change(core.config);
    collapse_repeated_roots(core.config.roots);
    copy = clone_config(core.config);
  }
  const bool was_paused = core.paused.exchange(copy.paused);
  if (!was_paused && copy.paused) {
    abort_all_transfers(core);
  } else if (was_paused && !copy.paused) {
    if (auto sender = outbound_sender(core)) {
      resend_watched_term_screens(core, *sender);
      resend_watched_job_screens(core, *sender);
    }
  }
  if (auto err = save_config(core.data_dir, copy)) return err;
  publish(core, EvConfig{});
  send_info(core);
  return std::nullopt;
}

std::optional<SaveError> update_config(CoreState& core, std::string name) {
  return apply_settings_change(core, [&](Config& c) { c.device_name = std::move(name); });
}

}  // namespace hand
