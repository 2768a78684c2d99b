#pragma once

// The frozen command table and the router that answers calls from it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/blocking_pool.hpp"
#include "tamberlow/ipc/call.hpp"
#include "tamberlow/ipc/managed_state.hpp"
#include "tamberlow/shared_types/error.hpp"

namespace tamberlow::ipc {

// Sync commands run on the delivering thread before route() returns; async ones run as detached
// tasks on the runtime, with no time-out.
enum class Mode { Sync, Async };

enum class ArgumentKind {
  Text,
  OptionalText,
  OptionalCount,
  OptionalSize,
  Boolean,
  Record,
  JsonValue,
  ProgressChannel,
};

// "text", "optional text", ...: how tables and test output name a kind.
std::string_view argument_kind_name(ArgumentKind kind);

struct ArgumentInfo {
  std::string key;
  ArgumentKind kind;
  std::string record;  // the record's name for ArgumentKind::Record, else empty
  friend bool operator==(const ArgumentInfo&, const ArgumentInfo&) = default;
};

struct CommandInfo {
  std::string name;
  Mode mode;
  std::vector<ArgumentInfo> arguments;
};

// Where commands run and what they may reach. The executor's threads, the blocking pool and the
// managed state are owned by the application and outlive every task the router starts.
struct Runtime {
  boost::asio::any_io_executor executor;
  common::BlockingPool* blocking = nullptr;
  const ManagedState* state = nullptr;
  // Test support: called with the command's name just before its handler is entered, after
  // its arguments have been decoded and its state found.
  std::function<void(std::string_view)> on_handler_entered;
  // Why a handler's state is not there yet (the application is still starting, or its start
  // failed): the call is answered with this error. Empty, or no error: a missing state is a
  // programming error, answered as internal.
  std::function<std::optional<shared_types::CommandError>()> unready;
};

class Context;
namespace detail {
void note_entered(const Context& cx);
void answer_missing_state(const Context& cx, Call& call, const char* type);
}  // namespace detail

// What a running command sees besides its arguments.
class Context {
 public:
  Context(const CommandInfo& info, const Runtime& runtime) : info_(&info), runtime_(&runtime) {}

  const std::string& command() const { return info_->name; }
  const boost::asio::any_io_executor& executor() const { return runtime_->executor; }
  // For the store and the file system, never run on a runtime thread.
  common::BlockingPool& blocking() const { return *runtime_->blocking; }
  const ManagedState& state() const { return *runtime_->state; }

 private:
  friend void detail::note_entered(const Context& cx);
  friend void detail::answer_missing_state(const Context& cx, Call& call, const char* type);
  const CommandInfo* info_;
  const Runtime* runtime_;
};

// One table entry with its type-erased body. The body decodes the arguments, runs the handler
// and answers the call; exceptions it lets out are answered by the router.
struct Command {
  CommandInfo info;
  std::function<void(Context&, Call&)> run_sync;
  std::function<boost::asio::awaitable<void>(Context&, Call&)> run_async;
};

class CommandRegistry;

// Immutable once built (CommandRegistry::freeze): looked up by the exact bytes of the name.
// Holds no lock and no per-call state; route() may be called from any thread.
class Router {
 public:
  // Handled: the router has taken the call (moved from) and answers it, before returning for a
  // sync command, later from a runtime thread for an async one. Not handled: the call is left
  // untouched and unanswered with the caller, which answers it with answer_not_found().
  bool route(Call& call) const;

  const CommandInfo* find(std::string_view name) const;
  // In registration order.
  std::vector<const CommandInfo*> commands() const;

 private:
  friend class CommandRegistry;
  struct Table;
  Router(std::shared_ptr<const Table> table, Runtime runtime);

  // Shared with every running task, so a task may outlive the router.
  std::shared_ptr<const Table> table_;
  std::shared_ptr<const Runtime> runtime_;
};

// Routes the call and answers an unhandled name with "Command {name} not found": what a
// transport does with every call it receives.
void deliver(const Router& router, Call call);

}  // namespace tamberlow::ipc
