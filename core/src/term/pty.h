#pragma once
// The pseudo-terminal of a terminal and the interactive shell started on it.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sessions/process.h"

namespace hand {

struct OpenedPty {
  int master_fd = -1;  // non-blocking, close-on-exec
  std::string slave_path;
};

// A new pty of rows x cols. On failure: the system's error text.
std::variant<OpenedPty, std::string> open_pty(int rows, int cols);

// Starts the interactive shell (`/bin/bash`, else `/bin/sh`) as the leader of a new session
// whose controlling terminal is the pty's slave (its standard input, output and error); only
// those three fds are inherited; default signal dispositions, empty mask. On failure: the
// system's error text.
std::variant<SpawnedProcess, std::string> spawn_pty_shell(const std::string& slave_path,
                                                          const std::filesystem::path& cwd,
                                                          const std::vector<std::string>& env);

// Sets the pty's window size (the foreground programs get SIGWINCH); false on failure.
bool set_pty_size(int master_fd, int rows, int cols);

// Writes bytes into a non-blocking fd, waiting for room as long as the fd keeps taking bytes:
// 0 once every byte is written, else the error number (EAGAIN when `stall` went by without a
// byte taken). `bytes` keeps what is left. A slow reader of a long paste is not a failure.
int write_unless_stalled(int fd, std::string_view& bytes, std::chrono::steady_clock::duration stall);

}  // namespace hand
