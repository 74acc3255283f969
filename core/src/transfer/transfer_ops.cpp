#include "transfer/transfer_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "access/perms.h"
#include "runtime/heap.h"
#include "state/fs_values.h"
#include "runtime/blocking_pool.h"
#include "state/op_result.h"
#include "state/replaced_file.h"
#include "transfer/chunk_reader.h"
#include "transfer/pack.h"
#include "transfer/transfer_control.h"
#include "transfer/transfer_paths.h"
#include "transfer/unpack.h"

namespace hand {

namespace {

namespace fs = std::filesystem;

constexpr const char* PAUSED_AT_START = "用户在「Tembrel助手」里暂停了,现在不能操作这台电脑";

// A job of the blocking pool whose end a task can await; an exception is its failure text.
template <class R>
struct BlockingTask {
  std::mutex mu;
  bool done = false;
  std::optional<R> value;
  std::string failure;
  WakeSignal finished;
};

template <class R, class F>
std::shared_ptr<BlockingTask<R>> start_blocking(F f) {
  auto task = std::make_shared<BlockingTask<R>>();
  blocking_pool().submit([task, f = std::move(f)]() mutable {
    std::optional<R> value;
    std::string failure;
    try {
      value.emplace(f());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "the transfer's worker failed";
    }
    {
      std::lock_guard lock(task->mu);
      task->value = std::move(value);
      task->failure = std::move(failure);
      task->done = true;
      // Under the lock: once the joiner sees `done` it may go, and the runtime its wait
      // listens on with it.
      task->finished.wake_all();
    }
  });
  return task;
}

template <class R>
asio::awaitable<void> join(BlockingTask<R>& task) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto listener = task.finished.listen(ex);
    {
      std::lock_guard lock(task.mu);
      if (task.done) co_return;
    }
    co_await listener.wait();
  }
}

asio::awaitable<void> send_json(const OutboundSender& out, const Json& value) {
  (void)co_await out.send(text_message(value));
}

OpError make_error(std::string message, std::string code);

asio::awaitable<Outcome<Json>> reply_transfer_error(const OutboundSender& out, std::uint32_t id, OpError error) {
  co_await send_json(out, op_failure_message(id, error));
  co_return make_error(std::move(error.message), "_replied");
}

OpError make_error(std::string message, std::string code) { return OpError{std::move(message), std::move(code)}; }
OpError bad_request_error(std::string text) { return make_error(std::move(text), "bad_request"); }

// Metadata following links, or the errno of the failure.
std::variant<struct stat, int> stat_path(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return errno;
  return st;
}

// Whether the folder yields a first entry; the listing's error when it cannot be opened.
std::variant<bool, std::error_code> dir_has_entries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ec;
  return it != fs::directory_iterator();
}

OpError not_transferable(const fs::path& path) {
  return bad_request_error(path_to_string(path) + " 不是普通文件(管道、套接字或设备),不能传输");
}

// The messages, built outside the coroutines (GCC 12 miscompiles braced JSON with string
// literals inside a coroutine body).
Json abort_message(std::uint32_t id, const std::string& error) { return Json{{"error", error}, {"id", id}, {"t", "abort"}}; }
Json end_message(std::uint32_t id) { return Json{{"id", id}, {"t", "end"}}; }
Json done_message(std::uint32_t id, Json data) { return Json{{"data", std::move(data)}, {"id", id}, {"ok", true}, {"t", "done"}}; }
Json failed_done_message(std::uint32_t id, const std::string& error) {
  return Json{{"error", error}, {"id", id}, {"ok", false}, {"t", "done"}};
}
Json pull_ready(const fs::path& path, std::uint64_t size) {
  return Json{{"kind", "file"}, {"name", file_name_text(path)}, {"path", path_to_string(path)}, {"size", size}};
}
Json pull_tar_ready(const fs::path& path, bool is_dir) {
  return Json{{"format", "tar.gz"}, {"kind", is_dir ? "dir" : "file"}, {"name", file_name_text(path)}, {"path", path_to_string(path)}};
}
Json path_data(const fs::path& path) { return Json{{"path", path_to_string(path)}}; }
Json size_value(std::uint64_t n) { return Json{{"size", n}}; }
OpError connection_lost() { return OpError{TRANSFER_CONNECTION_LOST_TEXT, "_aborted"}; }

// A failure thrown at the transfer (no thread for its blocking work, no memory), as the file
// errors are told.
OpError thrown_error(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::system_error& e) {
    return map_io_error(e.code());
  } catch (const std::exception& e) {
    return make_error(e.what(), "io");
  } catch (...) {
    return make_error("the transfer failed", "io");
  }
}

// End rule: failures the server has not heard of get an "abort".
asio::awaitable<Outcome<Json>> end_rule(const OutboundSender& out, std::uint32_t id, Outcome<Json> outcome) {
  if (auto* e = std::get_if<OpError>(&outcome); e && !e->code.starts_with("_")) {
    co_await send_json(out, abort_message(id, e->message));
  }
  co_return outcome;
}

struct Call {
  Core core;
  OutboundSender out;
  std::uint32_t id;
  AccessScope scope;
  fs::path path;
  Json args;
  bool& ready;  // the readiness is on its way: a failure is no longer a refusal
};

asio::awaitable<void> send_readiness(Call& c, const Json& data) {
  OutboundMessage m = text_message(op_success_message(c.id, data));
  c.ready = true;
  (void)co_await c.out.send(std::move(m));
}

// The registration of an outbound transfer, removed on every way out.
struct ControlRegistration {
  CoreState& core;
  std::uint32_t id;
  std::shared_ptr<TransferControl> control;
  ~ControlRegistration() { remove_transfer(core, id, control); }
};

// The registration of an inbound transfer, removed on every way out.
struct InboundRegistration {
  CoreState& core;
  std::uint32_t id;
  std::shared_ptr<InboundFlow> flow;
  ~InboundRegistration() { remove_inbound_transfer(core, id, flow); }
};

// A part file until its receiver takes it over: closed and removed when the push ends first.
struct PartFile {
  int fd;
  fs::path path;
  ~PartFile() {
    if (fd < 0) return;
    ::close(fd);
    ::unlink(path.c_str());
  }
};

// The outbound transfers' first checks: may the path be read, and its metadata (following
// links, read on the blocking pool). The failure is what to refuse with.
asio::awaitable<std::variant<struct stat, OpError>> readable_metadata(const Call& c) {
  if (auto r = check_read(c.scope, c.path); std::holds_alternative<OpError>(r)) co_return std::get<OpError>(r);
  auto look = [p = c.path] { return stat_path(p); };
  auto meta = co_await run_blocking(look);
  if (auto* err = std::get_if<int>(&meta)) co_return map_errno(*err);
  co_return std::get<struct stat>(meta);
}

// One read of pull, made on the blocking pool straight into the payload of its frame.
struct PullRead {
  OutboundMessage frame;
  ssize_t n = 0;  // bytes read, or -errno
};

PullRead read_pull_chunk(int fd, std::uint32_t id) {
  PullRead r{binary_frame(1, id, {}), 0};
  const std::size_t header = r.frame.data.size();
  r.frame.data.resize(header + TRANSFER_CHUNK_BYTES);
  ssize_t n;
  do {
    n = ::read(fd, r.frame.data.data() + header, TRANSFER_CHUNK_BYTES);
  } while (n < 0 && (errno == EINTR || errno == EAGAIN));
  r.n = n < 0 ? -errno : n;
  r.frame.data.resize(header + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  return r;
}

asio::awaitable<Outcome<Json>> pull(Call& c) {
  auto meta = co_await readable_metadata(c);
  if (auto* e = std::get_if<OpError>(&meta)) co_return co_await reply_transfer_error(c.out, c.id, *e);
  const struct stat st = std::get<struct stat>(meta);
  if (S_ISDIR(st.st_mode)) co_return co_await reply_transfer_error(c.out, c.id, bad_request_error("这是文件夹:请用打包下载"));
  if (!S_ISREG(st.st_mode)) co_return co_await reply_transfer_error(c.out, c.id, not_transferable(c.path));
  // O_NONBLOCK and the type checked on what was opened: a FIFO swapped in never hangs us.
  auto opener = [p = c.path]() -> int {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat o {};
    if (::fstat(fd, &o) != 0 || !S_ISREG(o.st_mode)) {
      ::close(fd);
      return -EINVAL;
    }
    return fd;
  };
  const int fd = co_await run_blocking(opener);
  if (fd == -EINVAL) co_return co_await reply_transfer_error(c.out, c.id, not_transferable(c.path));
  if (fd < 0) co_return co_await reply_transfer_error(c.out, c.id, map_errno(-fd));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  const Json data = pull_ready(c.path, static_cast<std::uint64_t>(st.st_size));
  auto control = register_transfer(*c.core, c.id);
  ControlRegistration registration{*c.core, c.id, control};
  // A session that ended before the registration could not abort it: nobody is listening.
  if (c.out.closed()) control->aborted.store(true);
  co_await send_readiness(c, data);

  // Read ahead: after each wait the next read starts, and the chunk read before it goes out
  // while it runs. A pause or an abort therefore stops the frames at once; a chunk read and
  // not sent yet waits with the transfer, or is dropped with it.
  std::optional<OutboundMessage> ready;
  std::uint64_t total = 0;
  Outcome<Json> outcome = Json::object();
  for (;;) {
    const bool go = co_await wait_transfer_resumed(*control);
    if (!go || c.core->paused.load()) {
      outcome = transfer_abort_error(*c.core);
      break;
    }
    auto read = start_blocking<PullRead>([fd, id = c.id] { return read_pull_chunk(fd, id); });
    bool sent = true;
    if (ready) {
      sent = co_await c.out.send(std::move(*ready));
      ready.reset();
    }
    co_await join(*read);  // also after a failed send: the read uses the file until it returns
    if (!sent) {
      outcome = connection_lost();
      break;
    }
    if (!read->value) {
      outcome = make_error(read->failure, "io");
      break;
    }
    PullRead& chunk = *read->value;
    if (chunk.n < 0) {
      outcome = map_errno(static_cast<int>(-chunk.n));
      break;
    }
    if (chunk.n == 0) {
      co_await send_json(c.out, end_message(c.id));
      outcome = size_value(total);
      break;
    }
    total += static_cast<std::uint64_t>(chunk.n);
    ready = std::move(chunk.frame);
  }
  remove_transfer(*c.core, c.id, control);
  co_return co_await end_rule(c.out, c.id, std::move(outcome));
}

asio::awaitable<Outcome<Json>> pull_tar(Call& c) {
  auto meta = co_await readable_metadata(c);
  if (auto* e = std::get_if<OpError>(&meta)) co_return co_await reply_transfer_error(c.out, c.id, *e);
  const bool is_dir = S_ISDIR(std::get<struct stat>(meta).st_mode);
  const Json data = pull_tar_ready(c.path, is_dir);
  auto control = register_transfer(*c.core, c.id);
  ControlRegistration registration{*c.core, c.id, control};
  // A session that ended before the registration could not abort it: nobody is listening.
  if (c.out.closed()) control->aborted.store(true);
  co_await send_readiness(c, data);

  auto [tx, rx] = make_pack_queue();
  auto sender = std::make_shared<PackSender>(std::move(tx));
  auto packer = start_blocking<std::optional<std::string>>(
      [sender, source = c.path, data_dir = c.core->data_dir]() mutable {
        PackSender mine = std::move(*sender);
        sender.reset();
        return pack_tar_gz(source, data_dir, std::move(mine));
      });
  std::uint64_t total = 0;
  std::optional<OpError> stop;
  try {
    for (;;) {
      std::optional<std::string> chunk = co_await rx.recv();
      if (!chunk) break;
      const bool go = co_await wait_transfer_resumed(*control);
      if (!go || c.core->paused.load()) {
        stop = transfer_abort_error(*c.core);
        break;
      }
      total += chunk->size();
      if (!co_await c.out.send(binary_frame(1, c.id, *chunk))) {
        stop = connection_lost();
        break;
      }
    }
  } catch (...) {
    // The packer is still to be let go and awaited.
    stop = thrown_error(std::current_exception());
  }
  rx.release();  // a packer still at work fails at its next hand-over
  co_await join(*packer);
  remove_transfer(*c.core, c.id, control);
  Outcome<Json> outcome = Json::object();
  if (!packer->value) {
    outcome = make_error(packer->failure, "io");
  } else if (stop) {
    outcome = *stop;
  } else if (*packer->value) {
    outcome = make_error("打包失败:" + **packer->value, "io");
  } else {
    co_await send_json(c.out, end_message(c.id));
    outcome = size_value(total);
  }
  co_return co_await end_rule(c.out, c.id, std::move(outcome));
}

// The end of an inbound transfer: its worker's result becomes the "done".
template <class R>
asio::awaitable<Outcome<Json>> close_inbound(Call& c, BlockingTask<Outcome<R>>& task, std::string prefix,
                                             const std::function<std::pair<Json, Json>(const R&)>& describe) {
  if (!task.value) co_return make_error(task.failure, "_io");
  if (auto* e = std::get_if<OpError>(&*task.value)) {
    co_await send_json(c.out, failed_done_message(c.id, prefix + e->message));
    co_return make_error(e->message, "_io");
  }
  auto [data, outcome] = describe(std::get<R>(*task.value));
  co_await send_json(c.out, done_message(c.id, std::move(data)));
  co_return outcome;
}

asio::awaitable<Outcome<Json>> push(Call& c) {
  if (auto e = check_write(c.scope, c.path)) co_return co_await reply_transfer_error(c.out, c.id, *e);
  auto meta = stat_path(c.path);
  if (auto* st = std::get_if<struct stat>(&meta)) {
    if (S_ISDIR(st->st_mode)) {
      co_return co_await reply_transfer_error(c.out, c.id, bad_request_error("目标是一个文件夹,请给出完整的文件路径"));
    }
    if (!arg_flag(c.args, "overwrite")) {
      co_return co_await reply_transfer_error(c.out, c.id,
                                              make_error(path_to_string(c.path) + " 已经存在(要覆盖请明确说明)", "exists"));
    }
    // A file the user may not write is not replaced by a push either.
    if (S_ISREG(st->st_mode)) {
      if (const std::error_code ec = check_may_replace(AT_FDCWD, c.path.c_str())) {
        co_return co_await reply_transfer_error(c.out, c.id, map_io_error(ec));
      }
    }
  }
  const struct stat* replaced = nullptr;
  if (auto* st = std::get_if<struct stat>(&meta); st != nullptr && S_ISREG(st->st_mode)) replaced = st;
  if (c.path.has_parent_path() && c.path.parent_path() != c.path) {
    std::error_code ec;
    fs::create_directories(c.path.parent_path(), ec);
    if (ec) co_return co_await reply_transfer_error(c.out, c.id, map_io_error(ec, FsStep::make_folders));
  }
  PartFile part{-1, part_file_path(c.path)};
  // Made with its final mode and owner before any data arrives: other users never see more of
  // the new content than the replaced file showed them.
  part.fd = ::open(part.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, creation_mode(replaced));
  if (part.fd < 0) co_return co_await reply_transfer_error(c.out, c.id, map_errno(errno));
  if (replaced != nullptr) take_over(part.fd, *replaced);

  ChunkReader opened = open_inbound_transfer(*c.core, c.out, c.id);
  InboundRegistration registration{*c.core, c.id, opened.flow()};
  auto reader = std::make_shared<ChunkReader>(std::move(opened));
  co_await send_readiness(c, path_data(c.path));
  auto task = start_blocking<Outcome<std::uint64_t>>([reader, fd = part.fd, part = part.path, target = c.path]() mutable {
    std::shared_ptr<ChunkReader> mine = std::move(reader);
    // The receiver closes the part file, and removes it when it fails; not when it throws.
    struct Unfinished {
      int fd;
      const fs::path& part;
      bool armed = true;
      ~Unfinished() {
        if (!armed) return;
        ::close(fd);
        ::unlink(part.c_str());
      }
    } unfinished{fd, part};
    auto r = receive_file(*mine, fd, part, target);
    unfinished.armed = false;
    mine.reset();  // closes the channel for frames still coming
    return r;
  });
  part.fd = -1;  // the receiver's now
  reader.reset();
  co_await join(*task);
  remove_inbound_transfer(*c.core, c.id, registration.flow);
  const std::string shown = path_to_string(c.path);
  co_return co_await close_inbound<std::uint64_t>(c, *task, "写入失败:", [&](const std::uint64_t& n) {
    return std::pair<Json, Json>{Json{{"path", shown}, {"size", n}}, Json{{"size", n}}};
  });
}

asio::awaitable<Outcome<Json>> push_tar(Call& c) {
  if (auto e = check_write(c.scope, c.path)) co_return co_await reply_transfer_error(c.out, c.id, *e);
  auto meta = stat_path(c.path);
  if (auto* st = std::get_if<struct stat>(&meta)) {
    if (!S_ISDIR(st->st_mode)) {
      co_return co_await reply_transfer_error(c.out, c.id, bad_request_error("目标是一个文件,请给出文件夹路径"));
    }
    if (!arg_flag(c.args, "overwrite")) {
      auto has = dir_has_entries(c.path);
      if (auto* b = std::get_if<bool>(&has); b && *b) {
        co_return co_await reply_transfer_error(
            c.out, c.id,
            make_error(path_to_string(c.path) + " 已经存在而且不是空的(要合并 / 覆盖请明确说明)", "exists"));
      }
    }
  }
  {
    std::error_code ec;
    fs::create_directories(c.path, ec);
    if (ec) co_return co_await reply_transfer_error(c.out, c.id, map_io_error(ec, FsStep::make_folders));
  }
  ChunkReader opened = open_inbound_transfer(*c.core, c.out, c.id);
  InboundRegistration registration{*c.core, c.id, opened.flow()};
  auto reader = std::make_shared<ChunkReader>(std::move(opened));
  co_await send_readiness(c, path_data(c.path));
  auto task = start_blocking<Outcome<UnpackCounts>>([reader, target = c.path, scope = c.scope]() mutable {
    std::shared_ptr<ChunkReader> mine = std::move(reader);
    auto r = unpack_tar_gz(*mine, target, scope);
    mine.reset();
    return r;
  });
  reader.reset();
  co_await join(*task);
  remove_inbound_transfer(*c.core, c.id, registration.flow);
  const std::string shown = path_to_string(c.path);
  co_return co_await close_inbound<UnpackCounts>(c, *task, "解包失败:", [&](const UnpackCounts& n) {
    return std::pair<Json, Json>{Json{{"files", n.files}, {"path", shown}, {"size", n.bytes}}, Json{{"files", n.files}}};
  });
}

asio::awaitable<Outcome<Json>> transfer(std::string op, Json args, Core core, OutboundSender out, std::uint32_t id,
                                        bool& ready) {
  if (config_snapshot(*core).paused) {
    co_return co_await reply_transfer_error(out, id, make_error(PAUSED_AT_START, "paused"));
  }
  AccessScope scope = access_scope(*core);
  auto resolved = resolve_user_path(scope, arg_text(args, "path"));
  if (auto* e = std::get_if<OpError>(&resolved)) co_return co_await reply_transfer_error(out, id, *e);
  Call c{core, out, id, std::move(scope), std::get<fs::path>(std::move(resolved)), std::move(args), ready};
  if (op == "pull") co_return co_await pull(c);
  if (op == "pull_tar") co_return co_await pull_tar(c);
  if (op == "push") co_return co_await push(c);
  if (op == "push_tar") co_return co_await push_tar(c);
  co_return co_await reply_transfer_error(out, id, bad_request_error("不支持的操作:" + op));
}

}  // namespace

asio::awaitable<Outcome<Json>> run_transfer(std::string op, std::string by, Json args, Core core, OutboundSender sender,
                                            std::uint32_t id) {
  // What is thrown (no thread for blocking work, no memory) ends the call as a failure of its
  // own would at that point; the registration and the part file went on the way out.
  bool ready = false;
  std::optional<OpError> thrown;
  try {
    auto result = co_await transfer(op, std::move(args), core, sender, id, ready);
    // Its buffers of up to megabytes are gone: the heap's free pages go back.
    give_back_heap();
    co_return result;
  } catch (...) {
    thrown = thrown_error(std::current_exception());
  }
  if (!ready) co_return co_await reply_transfer_error(sender, id, std::move(*thrown));
  // An inbound transfer's task ended without a result: the server hears nothing more.
  if (op == "push" || op == "push_tar") co_return make_error(std::move(thrown->message), "_io");
  co_return co_await end_rule(sender, id, std::move(*thrown));
}

}  // namespace hand
