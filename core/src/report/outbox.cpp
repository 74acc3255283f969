#include "report/outbox.h"

#include "state/atomic_file.h"
#include "state/state.h"
#include "net/outbound.h"

namespace hand {

namespace {

bool job_is(const Json& event, std::string_view job) {
  const auto j = string_member(event, "job");
  return j && *j == job;
}

// Copies the outbox and takes a sequence number; the caller holds the outbox lock.
std::pair<Json, std::uint64_t> snapshot_locked(const CoreState& core) {
  return {Json(core.outbox), write_sequence()};
}

void write_pending(CoreState& core, const std::pair<Json, std::uint64_t>& snap) {
  write_json_atomically(core, core.data_dir / PENDING_EVENTS_FILE, snap.first, snap.second);
}

// An event stays on resend when it belongs to no device or to the stored one.
bool belongs_here(const Json& event, const std::optional<std::string>& device_id) {
  if (!event.is_object()) return true;
  const Json* d = member(event, "device_id");
  if (d == nullptr || d->is_null()) return true;
  if (device_id) return d->is_string() && d->get<std::string>() == *device_id;
  return !d->is_string();
}

}  // namespace

Json job_done_message(const Json& event) { return Json{{"t", "job_done"}, {"event", event}}; }

void record_job_done(CoreState& core, Json event) {
  const std::optional<std::string> device_id = config_snapshot(core).device_id;
  if (event.is_object()) event["device_id"] = device_id ? Json(*device_id) : Json(nullptr);
  std::pair<Json, std::uint64_t> snap;
  {
    std::lock_guard lock(core.outbox_mu);
    if (const auto job = string_member(event, "job")) {
      std::erase_if(core.outbox, [&](const Json& e) { return job_is(e, *job); });
    }
    core.outbox.push_back(event);
    while (core.outbox.size() > OUTBOX_CAPACITY) core.outbox.erase(core.outbox.begin());
    snap = snapshot_locked(core);
  }
  write_pending(core, snap);
  if (auto sender = outbound_sender(core)) sender->try_send(text_message(job_done_message(event)));
}

void resend_outbox(CoreState& core, const OutboundSender& sender) {
  const std::optional<std::string> device_id = config_snapshot(core).device_id;
  std::vector<Json> to_send;
  std::optional<std::pair<Json, std::uint64_t>> snap;
  {
    std::lock_guard lock(core.outbox_mu);
    const auto before = core.outbox.size();
    std::erase_if(core.outbox, [&](const Json& e) { return !belongs_here(e, device_id); });
    to_send = core.outbox;
    if (core.outbox.size() != before) snap = snapshot_locked(core);
  }
  if (snap) write_pending(core, *snap);
  for (const auto& e : to_send) sender.try_send(text_message(job_done_message(e)));
}

bool acknowledge_job(CoreState& core, std::string_view job) {
  std::pair<Json, std::uint64_t> snap;
  {
    std::lock_guard lock(core.outbox_mu);
    const auto removed = std::erase_if(core.outbox, [&](const Json& e) { return job_is(e, job); });
    if (removed == 0) return false;
    snap = snapshot_locked(core);
  }
  write_pending(core, snap);
  return true;
}

void replace_outbox(CoreState& core, std::vector<Json> events) {
  std::pair<Json, std::uint64_t> snap;
  {
    std::lock_guard lock(core.outbox_mu);
    core.outbox = std::move(events);
    snap = snapshot_locked(core);
  }
  write_pending(core, snap);
}

}  // namespace hand
