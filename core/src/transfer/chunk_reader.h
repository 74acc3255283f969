#pragma once
// The reading side of an inbound transfer ("push", "push_tar"): a blocking byte reader over the
// transfer's chunk channel that lowers the backlog and asks the server to resume.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "state/op_error.h"
#include "state/state.h"
#include "transfer/chunks.h"
#include "net/outbound.h"

namespace hand {

inline constexpr const char* TRANSFER_PAUSED_TEXT = "用户在「Tembrel助手」里暂停了,传输已中止";
inline constexpr const char* TRANSFER_TOO_FAST_TEXT = "服务器发得太快、积压的数据超过上限,传输已中止";
inline constexpr const char* TRANSFER_ABORTED_TEXT = "传输被中止";

class ChunkReader {
 public:
  // `out` is the sender of the session the transfer's call arrived in; "resume" goes there.
  ChunkReader(ChunkReceiver rx, std::shared_ptr<InboundFlow> flow, OutboundSender out, std::uint32_t id);
  ChunkReader(ChunkReader&&) noexcept = default;
  ChunkReader(const ChunkReader&) = delete;

  // Fills the front of `buffer` and returns the count; 0 means the data is complete (or the
  // buffer is empty). A failure is an OpError with code "io" and one of the three texts above;
  // once failed, every further read fails too. Blocks: call it on a plain thread only.
  Outcome<std::size_t> read(std::span<char> buffer);

  std::uint64_t total() const { return total_; }
  std::uint32_t id() const { return id_; }
  const std::shared_ptr<InboundFlow>& flow() const { return flow_; }

 private:
  std::optional<OpError> stop_error() const;
  void took_data(std::size_t len);
  OpError fail(std::string text);

  ChunkReceiver rx_;
  std::shared_ptr<InboundFlow> flow_;
  OutboundSender out_;
  std::uint32_t id_;
  std::string chunk_;
  std::size_t pos_ = 0;
  std::uint64_t total_ = 0;
  std::optional<std::string> failure_;  // sticky after Abort, a closed channel or the end
};

// Registers an inbound transfer under `id` in `inbound_transfers` (replacing and closing an
// older one) and returns its reader. Call it before the call's readiness "result" is sent, so
// that the frames which follow find the entry.
// - While the agent is paused the transfer starts stopped: its first read fails with the pause
//   text (a pause switched on at the same moment is caught either way: it walks the map after
//   setting the flag, and the flag is read here after the insertion).
// - When `out` is already closed, the session the call arrived in has ended and took the map's
//   transfers down with it; the entry is taken out again and the reader fails with "传输被中止"
//   instead of waiting for data that no session will bring. This relies on a session closing its
//   outbound queue before the transfers are aborted at its end.
ChunkReader open_inbound_transfer(CoreState& core, const OutboundSender& out, std::uint32_t id);

// Takes the transfer's entry out of `inbound_transfers` when it is still the reader's own (a
// newer transfer under the same id stays). For the end of the receiving task.
void remove_inbound_transfer(CoreState& core, const ChunkReader& reader);
// The same by id and flow, for when the reader has already gone with its task.
void remove_inbound_transfer(CoreState& core, std::uint32_t id, const std::shared_ptr<InboundFlow>& flow);

}  // namespace hand
