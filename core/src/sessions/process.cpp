#include "sessions/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

extern char** environ;

namespace hand {

namespace {

constexpr int OUTPUT_PIPE_BYTES = 1 << 20;

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool pidfd_kill(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

struct ProcStat {
  int pid = 0;
  int ppid = 0;
  unsigned long long start = 0;
};

// Fields of /proc/PID/stat after the command name (which may hold spaces and parentheses).
std::optional<ProcStat> read_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  ProcStat s;
  s.pid = pid;
  int pgrp = 0, session = 0, tty = 0, tpgid = 0;
  unsigned long flags = 0, minflt = 0, cminflt = 0, majflt = 0, cmajflt = 0, utime = 0, stime = 0;
  long cutime = 0, cstime = 0, priority = 0, nice = 0, threads = 0, itreal = 0;
  rest >> state >> s.ppid >> pgrp >> session >> tty >> tpgid >> flags >> minflt >> cminflt >> majflt >> cmajflt >>
      utime >> stime >> cutime >> cstime >> priority >> nice >> threads >> itreal >> s.start;
  if (!rest) return std::nullopt;
  return s;
}

std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 1) continue;
    if (auto s = read_stat(static_cast<int>(pid))) out.push_back(*s);
  }
  ::closedir(d);
  return out;
}

// Every descendant of `root` (not `root` itself) as the process table shows it now.
std::vector<ProcStat> descendants(int root) {
  const auto procs = all_processes();
  std::multimap<int, const ProcStat*> children;
  for (const auto& p : procs) children.emplace(p.ppid, &p);
  std::vector<ProcStat> out;
  std::vector<int> todo{root};
  std::set<int> seen{root};
  while (!todo.empty()) {
    const int parent = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(parent);
    for (auto it = b; it != e; ++it) {
      if (!seen.insert(it->second->pid).second) continue;
      out.push_back(*it->second);
      todo.push_back(it->second->pid);
    }
  }
  return out;
}

// Signals a process found in /proc only when the pid still names the same process.
bool signal_found(const ProcStat& p, int sig) {
  if (p.pid <= 1 || p.pid == ::getpid()) return false;
  const int fd = pidfd_open(p.pid);
  if (fd < 0) return false;
  bool ok = false;
  if (auto again = read_stat(p.pid); again && again->start == p.start) ok = pidfd_kill(fd, sig);
  ::close(fd);
  return ok;
}

bool utf8_locale(const char* v) {
  if (v == nullptr) return false;
  std::string s(v);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
}

const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

std::vector<std::string> command_environment() {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars["TEMBREL_HAND"] = "1";
  vars["NO_COLOR"] = "1";
  vars["PAGER"] = "cat";
  vars["GIT_PAGER"] = "cat";
  vars["GIT_TERMINAL_PROMPT"] = "0";
  // Output is read as UTF-8: make the locale's character set UTF-8 when the inherited one is not.
  const char* all = non_empty_env("LC_ALL");
  const char* ctype = all != nullptr ? all : non_empty_env("LC_CTYPE") ? non_empty_env("LC_CTYPE") : non_empty_env("LANG");
  if (!utf8_locale(ctype)) {
    if (all != nullptr) vars["LC_ALL"] = "C.UTF-8";
    vars["LC_CTYPE"] = "C.UTF-8";
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::variant<SpawnedCommand, std::string> spawn_shell_command(const std::string& command,
                                                              const std::filesystem::path& cwd,
                                                              const std::vector<std::string>& env) {
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(command) || has_nul(cwd.native())) return std::string("参数里有 NUL 字符");
  for (const auto& e : env) {
    if (has_nul(e)) return std::string("环境变量里有 NUL 字符");
  }
  const char* shell = ::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh";

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    close_all();
    return std::string(std::strerror(err));
  }

  // Room for the command to run ahead of its reader: without it a fast writer and the
  // reader wake each other for every few kilobytes.
  ::fcntl(out_pipe[0], F_SETPIPE_SZ, OUTPUT_PIPE_BYTES);
  ::fcntl(err_pipe[0], F_SETPIPE_SZ, OUTPUT_PIPE_BYTES);

  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  ::posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  ::posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  auto started = spawn_session({shell, "-c", command.c_str()}, env, fa);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_pipe[1] = err_pipe[1] = -1;
  if (const int* err = std::get_if<int>(&started)) {
    close_all();
    return std::string(std::strerror(*err));
  }
  const SpawnedProcess& p = std::get<SpawnedProcess>(started);
  SpawnedCommand s;
  s.pid = p.pid;
  s.pidfd = p.pidfd;
  s.out_fd = out_pipe[0];
  s.err_fd = err_pipe[0];
  return s;
}

std::variant<SpawnedProcess, int> spawn_session(const std::vector<const char*>& argv, const std::vector<std::string>& env,
                                                const posix_spawn_file_actions_t& fa) {
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return rc;
  // Our unreaped child: the pid cannot have been reused yet.
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    const int err = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return SpawnedProcess{pid, pidfd};
}

std::optional<int> try_reap(JobProcess& p, bool& failed) {
  std::lock_guard lock(p.mu);
  failed = false;
  if (p.reaped) return std::nullopt;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(p.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  p.reaped = true;
  if (p.pidfd >= 0) {
    ::close(p.pidfd);
    p.pidfd = -1;
  }
  if (r < 0) {
    failed = true;
    return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  failed = true;
  return std::nullopt;
}

JobProcess::~JobProcess() {
  if (reaped || pid <= 1) return;
  kill_process_tree(*this);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) ::close(pidfd);
}

namespace {

// Freezes the tree first so that nothing forks or is re-parented away while it is walked,
// then kills every process found and the whole group. `pidfd` names `pid`.
void kill_tree(int pid, int pidfd) {
  if (::getpgrp() == pid) return;
  pidfd_kill(pidfd, SIGSTOP);
  std::map<int, ProcStat> found;
  for (int pass = 0; pass < 8; ++pass) {
    bool fresh = false;
    for (const auto& d : descendants(pid)) {
      if (found.emplace(d.pid, d).second) {
        fresh = true;
        signal_found(d, SIGSTOP);
      }
    }
    if (!fresh) break;
  }
  for (const auto& [p, d] : found) signal_found(d, SIGKILL);
  ::kill(-pid, SIGKILL);
  pidfd_kill(pidfd, SIGKILL);
}

}  // namespace

void kill_process_tree(JobProcess& p) {
  std::lock_guard lock(p.mu);
  if (p.reaped || p.pid <= 1 || p.pidfd < 0) return;
  kill_tree(p.pid, p.pidfd);
}

std::optional<unsigned long long> process_start_time(int pid) {
  if (pid <= 0) return std::nullopt;
  if (auto s = read_stat(pid)) return s->start;
  return std::nullopt;
}

bool kill_recorded_process_tree(int pid, unsigned long long start) {
  if (pid <= 1 || pid == ::getpid()) return false;
  // The pidfd pins the process: checked after it is open, the start time cannot go stale.
  const int fd = pidfd_open(pid);
  if (fd < 0) return false;
  const auto now = read_stat(pid);
  const bool same = now && now->start == start;
  if (same) kill_tree(pid, fd);
  ::close(fd);
  return same;
}

}  // namespace hand
