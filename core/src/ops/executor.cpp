#include "ops/executor.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "access/perms.h"
#include "ops/session_registry.h"
#include "jobs/run.h"
#include "ops/folder_listing.h"
#include "ops/move_delete.h"
#include "ops/path_facts.h"
#include "ops/read_file.h"
#include "ops/write_file.h"
#include "report/device.h"
#include "runtime/blocking_pool.h"
#include "term/input.h"
#include "term/terminal_ops.h"
#include "util/utf8.h"

namespace hand {

namespace {

// A file operation: path resolution and checks included, it runs on the blocking pool.
using FileOpBody = Outcome<Json> (*)(const AccessScope&, const Json&);

struct FileOpEntry {
  std::string_view op;
  FileOpBody body;
};

const FileOpEntry FILE_OPS[] = {
    {"ls", list_dir},    {"stat", stat_path}, {"read", read_file},  {"write", write_file},
    {"mkdir", make_dir}, {"move", move_path}, {"delete", trash_path},
};

FileOpBody file_op_body(std::string_view op) {
  for (const auto& e : FILE_OPS) {
    if (e.op == op) return e.body;
  }
  return nullptr;
}

bool pause_allowed(std::string_view op) {
  return std::find(PAUSE_ALLOWED_OPS.begin(), PAUSE_ALLOWED_OPS.end(), op) != PAUSE_ALLOWED_OPS.end();
}

// Built outside the coroutines: GCC 12 miscompiles aggregate temporaries inside one.
Outcome<Json> paused_failure() { return OpError{MSG_PAUSED, "paused"}; }

Outcome<Json> abnormal_end(const char* what) {
  return OpError{"操作没有正常结束:" + lossy_utf8(what), "io"};
}


asio::awaitable<Outcome<Json>> run_file_op(FileOpBody body, AccessScope scope, Json args) {
  // The scope and the arguments belong to the blocking task alone.
  auto task = [body, scope = std::move(scope), args = std::move(args)]() -> Outcome<Json> { return body(scope, args); };
  co_return co_await run_blocking(std::move(task));
}

asio::awaitable<Outcome<Json>> dispatch(OpSlot& slot, std::string op, std::string by, Core core, Json args) {
  if (config_snapshot(*core).paused && !pause_allowed(op)) co_return paused_failure();
  // Made for every call past the gate; the scope is a fresh read of the settings.
  AccessScope scope = access_scope(*core);
  if (const FileOpBody body = file_op_body(op)) {
    co_return co_await run_file_op(body, std::move(scope), std::move(args));
  }
  if (op == "run") {
    co_return co_await run_command(std::move(slot), std::move(by), std::move(core), std::move(scope), std::move(args));
  }
  if (op == "info") co_return success<Json>(device_info(*core, scope));
  if (op == "term_list") co_return term_list_op(*core);
  if (op == "term_close") co_return close_session_op(*core, args);
  if (op == "term_open") co_return co_await term_open_op(std::move(core), std::move(by), std::move(args));
  if (op == "term_read") co_return co_await term_read_op(std::move(core), std::move(args));
  if (op == "term_send") co_return co_await term_send(std::move(core), std::move(by), std::move(args));
  if (op == "job") co_return co_await job_op(std::move(core), std::move(args));
  co_return unsupported_op(op);
}

}  // namespace

OpError unsupported_op(std::string_view op) { return OpError{"不支持的操作:" + std::string(op), "bad_request"}; }

asio::awaitable<Outcome<Json>> execute_op(OpSlot& slot, std::string op, std::string by, Core core, Json args) {
  std::optional<Outcome<Json>> outcome;
  try {
    outcome = co_await dispatch(slot, std::move(op), std::move(by), std::move(core), std::move(args));
  } catch (const std::exception& e) {
    // A body that threw (on the blocking pool too, or a pool that could not start a thread).
    outcome = abnormal_end(e.what());
  } catch (...) {
    outcome = abnormal_end("unknown exception");
  }
  co_return std::move(*outcome);
}

}  // namespace hand
