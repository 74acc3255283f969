#pragma once
// The shell process of a command: start in a session of its own with output pipes, reap, and
// the kill of its whole tree.
#include <spawn.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace hand {

// The process of a command, until it has been reaped. The pid is acted on only while the
// process is unreaped, so that a reused pid is never signalled.
struct JobProcess {
  JobProcess() = default;
  JobProcess(const JobProcess&) = delete;
  JobProcess& operator=(const JobProcess&) = delete;
  // A process still unreaped here (its waiter never ran) is killed with its tree and reaped.
  ~JobProcess();
  std::mutex mu;
  int pid = 0;
  int pidfd = -1;
  bool reaped = false;
};

struct SpawnedCommand {
  int pid = -1;
  int pidfd = -1;   // readable once the process has exited
  int out_fd = -1;  // read ends of standard output and standard error (close-on-exec)
  int err_fd = -1;
};

// The environment of a command: the agent's own plus the fixed additions.
std::vector<std::string> command_environment();

// Starts `/bin/bash -c COMMAND` (or `/bin/sh -c`) in a new session, standard input from
// /dev/null, only fds 0-2 inherited, default signal dispositions and an empty mask.
// On failure: the system's error text.
std::variant<SpawnedCommand, std::string> spawn_shell_command(const std::string& command,
                                                              const std::filesystem::path& cwd,
                                                              const std::vector<std::string>& env);

struct SpawnedProcess {
  int pid = -1;
  int pidfd = -1;  // close-on-exec
};

// Starts argv (argv[0] the program's path) with the file actions in a new session, default
// signal dispositions and an empty mask, and opens its pidfd. On failure: the error number
// (a process already started is killed and reaped).
std::variant<SpawnedProcess, int> spawn_session(const std::vector<const char*>& argv, const std::vector<std::string>& env,
                                                const posix_spawn_file_actions_t& fa);

// Reaps the process when it has exited (never waits): its exit code (128 + signal after a
// signal); none while it runs or when waiting failed (then `failed` is set).
std::optional<int> try_reap(JobProcess& process, bool& failed);

// SIGKILL to every descendant found in /proc and to the process group, while the process is
// still unreaped (a reaped pid may belong to someone else by now). Blocks until done.
void kill_process_tree(JobProcess& process);

// When the process started, in clock ticks after boot (/proc/PID/stat): with the pid it names
// one process for good. None when there is no such process.
std::optional<unsigned long long> process_start_time(int pid);

// The same kill for a command that an earlier run of the agent left behind: only while `pid`
// still names the process that started at `start`. True when it was signalled.
bool kill_recorded_process_tree(int pid, unsigned long long start);

}  // namespace hand
