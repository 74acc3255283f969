#include "access/confirm.h"

#include <boost/asio/this_coro.hpp>

#include "util/clock.h"
#include "util/utf8.h"

namespace hand {

std::string reason_with_cut_note(const std::string& reason, std::size_t command_chars) {
  return reason + "(命令共 " + std::to_string(command_chars) + " 个字符,这里只显示了前 " +
         std::to_string(CONFIRM_COMMAND_MAX_CHARS) + " 个)";
}

asio::awaitable<bool> request_confirmation(Core core, std::string kind, std::string command, std::string cwd,
                                           std::string reason) {
  if (!core->ui_present.load()) co_return false;
  const std::uint64_t id = core->next_confirm_id.fetch_add(1);
  AnswerSlot slot(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(core->confirms_mu);
    core->confirms.insert_or_assign(id, slot.sender());
  }
  // A command longer than the dialog shows is flagged, so the user never allows text unseen.
  const std::size_t chars = char_count(command);
  if (chars > CONFIRM_COMMAND_MAX_CHARS) reason = reason_with_cut_note(reason, chars);
  publish(*core, EvConfirm{ConfirmRequest{id, std::move(kind), first_chars(command, CONFIRM_COMMAND_MAX_CHARS),
                                          std::move(cwd), std::move(reason)}});
  const std::optional<bool> answer = co_await slot.receive_for(scaled(CONFIRM_TIMEOUT));
  {
    std::lock_guard lock(core->confirms_mu);
    core->confirms.erase(id);
  }
  publish(*core, EvConfirmDone{id});
  co_return answer.value_or(false);
}

void answer_confirmation(CoreState& core, std::uint64_t id, bool allow) {
  std::optional<AnswerSlot::Sender> sender;
  {
    std::lock_guard lock(core.confirms_mu);
    auto it = core.confirms.find(id);
    if (it != core.confirms.end()) {
      sender = std::move(it->second);
      core.confirms.erase(it);
    }
  }
  if (sender) sender->send(allow);
  publish(core, EvConfirmDone{id});
}

}  // namespace hand
