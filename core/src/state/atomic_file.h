#pragma once
// Whole-file rewrites of the agent's JSON lists ("pending-events.json", "jobs-running.json").
// Each rewrite carries a process-wide sequence number taken under the list's lock; a rewrite
// replaces the file only when it is newer than the last one that did.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "util/json.h"

namespace hand {

struct CoreState;

// The next number of the process-wide write sequence (the first is 1).
std::uint64_t write_sequence();

// The temporary file of a rewrite: the target's extension replaced by "{pid}.{n}.tmp".
std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint64_t n);

// Writes `value` compactly to a temporary file, flushes it and renames it over `target` when
// `n` is newer than the last rewrite of that target. Failures leave the target as it was.
void write_json_atomically(CoreState& core, const std::filesystem::path& target, const Json& value, std::uint64_t n);

// Removes the temporary files that a rewrite of "config.json", "pending-events.json" or
// "jobs-running.json" left in `folder` when its process was killed: exactly those names,
// and only when their process id no longer runs (another instance may be writing one now).
// Failures are ignored.
void remove_stale_temporary_files(const std::filesystem::path& folder);

// Writes all of `data` to a new file at `path` (mode 0600, replacing any file of that name),
// then flushes it to disk and closes it. On any failure the file is removed and the error
// returned: a flush that failed is a failed write.
std::error_code write_file_synced(const std::filesystem::path& path, std::string_view data);

// Writes all of `data` to `fd`, flushes it to disk and closes it, also when a step fails.
// Returns the first failure: a flush that failed is a failed write.
std::error_code write_synced_and_close(int fd, std::string_view data);

// Flushes `fd` to disk and closes it, also when the flush fails. Returns the first failure; a
// file system without flush support counts as flushed (`flush_counts_as_done`).
std::error_code flush_and_close(int fd);

// Whether a failed flush with this errno still leaves the data as safe as the file system can:
// EINVAL and ENOTSUP, which say that it does not flush at all.
bool flush_counts_as_done(int err);

}  // namespace hand
