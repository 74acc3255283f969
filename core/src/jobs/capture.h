#pragma once
// What is kept of a command's output: the bounded raw capture of each stream, the texts made
// from it, and the plain and screen forms of each decoded chunk.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "sessions/job.h"

namespace hand {

inline constexpr std::size_t OUTPUT_READ_BYTES = 32768;
inline constexpr std::size_t CAPTURE_HEAD_BYTES = 65536;
inline constexpr std::size_t CAPTURE_TAIL_LIMIT_BYTES = 393216;
inline constexpr std::size_t CAPTURE_TAIL_KEEP_BYTES = 196608;
inline constexpr std::size_t NEW_OUTPUT_MAX_BYTES = 49152;
inline constexpr std::size_t JOB_SCREEN_MAX_BYTES = 262144;
inline constexpr std::size_t FULL_TEXT_MAX_BYTES = 262144;

// Adds one chunk to a stream's capture.
void capture_append(StreamCapture& capture, std::string_view chunk);

// Cuts what no later read returns and gives back the spare capacity; for a stream that ended.
void capture_settle(StreamCapture& capture);

std::string stream_concat(std::string_view a, std::string_view b);

// The text of the whole stream, or its head and tail around a note of the omitted bytes;
// second: whether anything was omitted.
std::pair<std::string, bool> stream_full_text(const StreamCapture& capture);

// The last n bytes of the stream as text.
std::string stream_tail_text(const StreamCapture& capture, std::size_t n);

// The text as a terminal should get it: "\r" before each "\n" that has none; standard error
// in red.
std::string screen_text(std::string_view text, bool is_stderr);

// Decodes carry + chunk into text; the bytes left over (an unfinished character) become the
// new carry.
std::string decode_chunk(std::string& carry, std::string_view chunk);

// Appends a chunk's plain text to the job's unread output, dropping its front past the limit.
void append_new_output(Job& job, std::string_view plain);

// Appends to the job's screen, keeping its last `keep` bytes; the piece's number.
std::uint64_t append_screen(Job& job, std::string_view text, std::size_t keep = JOB_SCREEN_MAX_BYTES);

// Once the command has ended: its captures, unread output and screen keep only what later
// reads return, in storage of that size.
void settle_job_output(Job& job);

}  // namespace hand
