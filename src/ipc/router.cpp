#include "tamberlow/ipc/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <stdexcept>
#include <unordered_map>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/ipc/registry.hpp"

namespace tamberlow::ipc {
namespace {

constexpr std::string_view kLogTarget = "ipc::router";

// A throwing handler is a bug; expected failures are values. The call is still answered.
void answer_exception(Call& call, std::string_view what) {
  common::log::error(kLogTarget, "command failed with an exception",
                     {{"command", call.name()}, {"error", what}});
  if (call.answered()) return;
  call.fail(CommandError::from(shared_types::AppError::internal(std::string(what))).to_json_text());
}

// Parameters by value: the frame owns the call, and `keep` holds the table `command` lives in.
boost::asio::awaitable<void> run_task(std::shared_ptr<const void> keep,
                                      std::shared_ptr<const Runtime> runtime,
                                      const Command* command, Call call) {
  Context cx(command->info, *runtime);
  try {
    co_await command->run_async(cx, call);
  } catch (const std::exception& e) {
    answer_exception(call, e.what());
  } catch (...) {
    answer_exception(call, "unknown exception");
  }
  keep.reset();
}

}  // namespace

std::string_view argument_kind_name(ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::Text:
      return "text";
    case ArgumentKind::OptionalText:
      return "optional text";
    case ArgumentKind::OptionalCount:
      return "optional count";
    case ArgumentKind::OptionalSize:
      return "optional size";
    case ArgumentKind::Boolean:
      return "boolean";
    case ArgumentKind::Record:
      return "record";
    case ArgumentKind::JsonValue:
      return "JSON value";
    case ArgumentKind::ProgressChannel:
      return "progress channel";
  }
  return "unknown";
}

struct Router::Table {
  std::vector<Command> commands;
  std::unordered_map<std::string, std::size_t> index;
};

Router::Router(std::shared_ptr<const Table> table, Runtime runtime)
    : table_(std::move(table)), runtime_(std::make_shared<const Runtime>(std::move(runtime))) {}

const CommandInfo* Router::find(std::string_view name) const {
  auto it = table_->index.find(std::string(name));
  return it == table_->index.end() ? nullptr : &table_->commands[it->second].info;
}

std::vector<const CommandInfo*> Router::commands() const {
  std::vector<const CommandInfo*> out;
  out.reserve(table_->commands.size());
  for (const Command& command : table_->commands) out.push_back(&command.info);
  return out;
}

bool Router::route(Call& call) const {
  auto it = table_->index.find(call.name());
  if (it == table_->index.end()) return false;
  const Command& command = table_->commands[it->second];
  if (command.info.mode == Mode::Sync) {
    Call taken = std::move(call);
    Context cx(command.info, *runtime_);
    try {
      command.run_sync(cx, taken);
    } catch (const std::exception& e) {
      answer_exception(taken, e.what());
    } catch (...) {
      answer_exception(taken, "unknown exception");
    }
    return true;
  }
  boost::asio::co_spawn(runtime_->executor, run_task(table_, runtime_, &command, std::move(call)),
                        boost::asio::detached);
  return true;
}

void deliver(const Router& router, Call call) {
  if (!router.route(call)) answer_not_found(call);
}

void CommandRegistry::add(Command command) {
  for (const Command& existing : commands_) {
    if (existing.info.name == command.info.name)
      throw std::logic_error("command registered twice: " + command.info.name);
  }
  commands_.push_back(std::move(command));
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  for (const Command& command : commands_) out.push_back(command.info.name);
  return out;
}

Router CommandRegistry::freeze(Runtime runtime) && {
  if (!runtime.executor || runtime.blocking == nullptr || runtime.state == nullptr)
    throw std::logic_error("a router needs an executor, a blocking pool and managed state");
  auto table = std::make_shared<Router::Table>();
  table->commands = std::move(commands_);
  commands_.clear();
  for (std::size_t i = 0; i < table->commands.size(); ++i)
    table->index.emplace(table->commands[i].info.name, i);
  return Router(std::move(table), std::move(runtime));
}

namespace detail {

ArgumentSource::ArgumentSource(const Payload& payload) {
  if (payload.is_bytes()) {
    bytes_ = true;
    return;
  }
  auto doc = common::json::parse(payload.json_text());
  if (!doc) {
    parse_error_ = doc.error().message();
    return;
  }
  doc_ = std::move(*doc);
}

const common::json::Value* ArgumentSource::find(std::string_view key) const {
  if (bytes_ || doc_.root.kind() != common::json::Kind::Object) return nullptr;
  return doc_.root.find(key);
}

std::string bytes_payload_error(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::string missing_key_error(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string unknown_channel_error(std::string_view reference) {
  return fmt::format("unknown progress channel {}", common::json::to_text(reference));
}

std::string invalid_args_value(std::string_view command, std::string_view key,
                               std::string_view error) {
  return common::json::to_text(
      fmt::format("invalid args `{}` for command `{}`: {}", key, command, error));
}

common::json::Status read_usize(const common::json::Value& v, Usize& out,
                                common::json::ReadContext& cx) {
  using common::json::Kind;
  if (v.kind() == Kind::Unsigned) {
    out.value = v.as_unsigned();
    return {};
  }
  if (v.kind() == Kind::Signed) return std::unexpected(cx.invalid_value(v, "usize"));
  if (auto e = cx.oversized_integer(v, "usize")) return std::unexpected(std::move(*e));
  return std::unexpected(cx.invalid_type(v, "usize"));
}

void answer_missing_state(const Context& cx, Call& call, const char* type) {
  if (cx.runtime_->unready) {
    if (auto reason = cx.runtime_->unready()) {
      call.fail(reason->to_json_text());
      return;
    }
  }
  common::log::error(kLogTarget, "command state is not managed",
                     {{"command", cx.command()}, {"state", type}});
  call.fail(CommandError::from(
                shared_types::AppError::internal(fmt::format("state {} is not managed", type)))
                .to_json_text());
}

void note_entered(const Context& cx) {
  if (cx.runtime_->on_handler_entered) cx.runtime_->on_handler_entered(cx.command());
}

}  // namespace detail

}  // namespace tamberlow::ipc
