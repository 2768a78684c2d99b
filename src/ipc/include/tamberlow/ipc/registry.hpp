#pragma once

// Registering commands: name, mode, arguments in table order, the state the handler needs and
// the handler. Freezing the registry gives the router.
//
//   registry.add_async(
//       "get_exchange", ipc::arguments(ipc::text("exchangeId")),
//       [](ipc::Context& cx, AppState& state, std::string exchange_id)
//           -> boost::asio::awaitable<ipc::Result<ipc::RawJson>> { ... });
//
// A handler takes the Context, optionally one managed state by reference (found by its type),
// then one value per argument. It returns Result<T> (awaitable<Result<T>> when async), where T
// is anything common::json writes, Null (answers null) or RawJson (text already written). The
// update commands, whose failures are bare texts, return TextResult<T> instead.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "tamberlow/common/json.hpp"
#include "tamberlow/ipc/call.hpp"
#include "tamberlow/ipc/router.hpp"
#include "tamberlow/shared_types/error.hpp"

namespace tamberlow::ipc {

using shared_types::CommandError;

template <class T>
using Result = std::expected<T, CommandError>;

// The result of a command that has none: answered as null.
struct Null {};
// JSON text a store writer has already produced, answered unchanged.
struct RawJson {
  std::string text;
};
// A failure answered as a bare JSON string instead of a command error.
struct FailureText {
  std::string text;
};
template <class T>
using TextResult = std::expected<T, FailureText>;

// A machine-size count. Its own type because std::size_t is std::uint64_t here, and the two
// are named differently in reading errors ("usize" and "u64").
struct Usize {
  std::size_t value = 0;
  friend bool operator==(const Usize&, const Usize&) = default;
};

// One argument of a command: key, kind and the C++ type the handler receives.
template <class T>
struct Arg {
  std::string_view key;
  ArgumentKind kind;
  std::string_view record;
};

inline Arg<std::string> text(std::string_view key) {
  return {key, ArgumentKind::Text, {}};
}
inline Arg<std::optional<std::string>> optional_text(std::string_view key) {
  return {key, ArgumentKind::OptionalText, {}};
}
inline Arg<std::optional<std::uint32_t>> optional_count(std::string_view key) {
  return {key, ArgumentKind::OptionalCount, {}};
}
inline Arg<std::optional<Usize>> optional_size(std::string_view key) {
  return {key, ArgumentKind::OptionalSize, {}};
}
inline Arg<bool> boolean(std::string_view key) {
  return {key, ArgumentKind::Boolean, {}};
}
// Read by the record's json_record declaration, as an object or an array of its members.
template <class R>
Arg<R> record(std::string_view key) {
  return {key, ArgumentKind::Record, json_record(common::json::Tag<R>{}).name};
}
inline Arg<nlohmann::ordered_json> json_value(std::string_view key) {
  return {key, ArgumentKind::JsonValue, {}};
}
// A JSON string naming a channel of this call, resolved by the transport's hook.
inline Arg<std::shared_ptr<ProgressChannel>> progress_channel(std::string_view key) {
  return {key, ArgumentKind::ProgressChannel, {}};
}

template <class... T>
std::tuple<Arg<T>...> arguments(Arg<T>... args) {
  return {args...};
}

namespace detail {

// One call's payload, parsed once with the strict reader.
class ArgumentSource {
 public:
  explicit ArgumentSource(const Payload& payload);

  bool is_bytes() const { return bytes_; }
  // The payload's parse error, empty when it parsed.
  const std::string& parse_error() const { return parse_error_; }
  // The member with this key; nullptr when absent or when the payload is not an object.
  const common::json::Value* find(std::string_view key) const;
  // Without positions: reading errors on this boundary carry none.
  common::json::ReadContext context() const { return common::json::ReadContext(doc_.text, false); }

 private:
  bool bytes_ = false;
  std::string parse_error_;
  common::json::Document doc_;
};

// The {error} texts of argument failures and the JSON string that carries them.
std::string bytes_payload_error(std::string_view command, std::string_view key);
std::string missing_key_error(std::string_view command, std::string_view key);
std::string unknown_channel_error(std::string_view reference);
std::string invalid_args_value(std::string_view command, std::string_view key,
                               std::string_view error);

common::json::Status read_usize(const common::json::Value& v, Usize& out,
                                common::json::ReadContext& cx);

// The answer when a handler's state is not managed: the runtime's reason while the application
// is starting, else a programming error, logged.
void answer_missing_state(const Context& cx, Call& call, const char* type);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
std::expected<T, std::string> read_present(const common::json::Value& v, const Call& call,
                                           common::json::ReadContext& rc) {
  T out{};
  if constexpr (std::is_same_v<T, Usize>) {
    if (auto st = read_usize(v, out, rc); !st) return std::unexpected(st.error().reason());
  } else if constexpr (std::is_same_v<T, std::shared_ptr<ProgressChannel>>) {
    std::string reference;
    if (auto st = common::json::read(v, reference, rc); !st)
      return std::unexpected(st.error().reason());
    if (call.channels()) out = call.channels()(reference);
    if (!out) return std::unexpected(unknown_channel_error(reference));
  } else {
    if (auto st = common::json::read(v, out, rc); !st) return std::unexpected(st.error().reason());
  }
  return out;
}

// The argument's value, or the whole failure answer (a JSON string).
template <class T>
std::expected<T, std::string> decode_argument(const ArgumentSource& source, const Arg<T>& arg,
                                              std::string_view command, const Call& call) {
  auto fail = [&](std::string_view error) {
    return std::unexpected(invalid_args_value(command, arg.key, error));
  };
  if (source.is_bytes()) return fail(bytes_payload_error(command, arg.key));
  if (!source.parse_error().empty()) return fail(source.parse_error());
  const common::json::Value* member = source.find(arg.key);
  auto rc = source.context();
  if constexpr (IsOptional<T>::value) {
    if (member == nullptr || member->is_null()) return T{};
    auto inner = read_present<typename T::value_type>(*member, call, rc);
    if (!inner) return fail(inner.error());
    return T(std::move(*inner));
  } else {
    if (member == nullptr) return fail(missing_key_error(command, arg.key));
    auto value = read_present<T>(*member, call, rc);
    if (!value) return fail(value.error());
    return value;
  }
}

// Decodes in table order and stops at the first failure, which it answers.
template <class... A>
std::optional<std::tuple<A...>> decode_arguments(const std::tuple<Arg<A>...>& specs,
                                                 std::string_view command, Call& call) {
  if constexpr (sizeof...(A) == 0) {
    return std::tuple<>{};
  } else {
    ArgumentSource source(call.payload());
    std::tuple<std::optional<A>...> values;
    std::string failure;
    auto one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
      if (!failure.empty()) return;
      auto value = decode_argument(source, std::get<I>(specs), command, call);
      if (value) {
        std::get<I>(values).emplace(std::move(*value));
      } else {
        failure = std::move(value.error());
      }
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (one(std::integral_constant<std::size_t, I>{}), ...);
    }
    (std::index_sequence_for<A...>{});
    if (!failure.empty()) {
      call.fail(std::move(failure));
      return std::nullopt;
    }
    return std::apply([](auto&... v) { return std::tuple<A...>(std::move(*v)...); }, values);
  }
}

template <class T>
std::string encode_result(const T& value) {
  if constexpr (std::is_same_v<T, Null>) {
    return "null";
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return value.text;
  } else {
    return common::json::to_text(value);
  }
}

inline std::string encode_failure(const CommandError& error) {
  return error.to_json_text();
}
inline std::string encode_failure(const FailureText& failure) {
  return common::json::to_text(failure.text);
}

template <class T>
struct IsAnswer : std::false_type {};
template <class T>
struct IsAnswer<std::expected<T, CommandError>> : std::true_type {};
template <class T>
struct IsAnswer<std::expected<T, FailureText>> : std::true_type {};

template <class T>
struct AwaitedAnswer : std::false_type {};
template <class T>
struct AwaitedAnswer<boost::asio::awaitable<T>> : IsAnswer<T> {};

template <class T, class E>
void answer(Call& call, std::expected<T, E>& result) {
  if constexpr (std::is_same_v<T, RawJson>) {
    // Moved, not copied: a body answer can be hundreds of megabytes.
    if (result) {
      call.succeed(std::move(result->text));
      return;
    }
  }
  if (result) {
    call.succeed(encode_result(*result));
  } else {
    call.fail(encode_failure(result.error()));
  }
}

template <class F>
struct Callable : Callable<decltype(&F::operator())> {};
template <class C, class R, class... P>
struct Callable<R (C::*)(P...) const> {
  using Params = std::tuple<P...>;
};
template <class C, class R, class... P>
struct Callable<R (C::*)(P...)> {
  using Params = std::tuple<P...>;
};
template <class R, class... P>
struct Callable<R (*)(P...)> {
  using Params = std::tuple<P...>;
};

// The managed state a handler asks for: its parameter between the Context and the arguments,
// or void when it takes none.
template <class H, std::size_t Arguments>
struct StateOf {
  using Params = typename Callable<std::decay_t<H>>::Params;
  static constexpr std::size_t count = std::tuple_size_v<Params>;
  static_assert(count == Arguments + 1 || count == Arguments + 2,
                "a handler takes the Context, at most one state and one value per argument");
  using type =
      std::conditional_t<count == Arguments + 2,
                         std::remove_cvref_t<std::tuple_element_t<(count > 1 ? 1 : 0), Params>>,
                         void>;
};

template <class State>
struct StateRef {
  State* value = nullptr;
};
template <>
struct StateRef<void> {};

// Finds the handler's state; answers and returns false when it is missing.
template <class State>
bool find_state(Context& cx, Call& call, StateRef<State>& ref) {
  if constexpr (!std::is_void_v<State>) {
    ref.value = cx.state().template find<State>();
    if (ref.value == nullptr) {
      answer_missing_state(cx, call, typeid(State).name());
      return false;
    }
  }
  return true;
}

template <class State, class H, class... A>
decltype(auto) invoke(const H& handler, Context& cx, StateRef<State>& ref,
                      std::tuple<A...>& values) {
  return std::apply(
      [&](A&... v) -> decltype(auto) {
        if constexpr (std::is_void_v<State>) {
          return handler(cx, std::move(v)...);
        } else {
          return handler(cx, *ref.value, std::move(v)...);
        }
      },
      values);
}

template <class State, class H, class... A>
void run_sync(const H& handler, const std::tuple<Arg<A>...>& specs, Context& cx, Call& call) {
  StateRef<State> state;
  if (!find_state(cx, call, state)) return;
  auto values = decode_arguments(specs, cx.command(), call);
  if (!values) return;
  note_entered(cx);
  auto result = invoke<State>(handler, cx, state, *values);
  answer(call, result);
}

// Not a lambda: g++ 12 mishandles capturing coroutine lambdas. `handler` and `specs` live in
// the command table, which the running task keeps alive.
template <class State, class H, class... A>
boost::asio::awaitable<void> run_async(const H& handler, const std::tuple<Arg<A>...>& specs,
                                       Context& cx, Call& call) {
  StateRef<State> state;
  if (!find_state(cx, call, state)) co_return;
  auto values = decode_arguments(specs, cx.command(), call);
  if (!values) co_return;
  note_entered(cx);
  auto task = invoke<State>(handler, cx, state, *values);
  auto result = co_await std::move(task);
  answer(call, result);
}

template <class... A>
std::vector<ArgumentInfo> describe(const std::tuple<Arg<A>...>& specs) {
  std::vector<ArgumentInfo> out;
  std::apply(
      [&](const auto&... arg) {
        (out.push_back(ArgumentInfo{std::string(arg.key), arg.kind, std::string(arg.record)}), ...);
      },
      specs);
  return out;
}

}  // namespace detail

// Filled at start-up by the area registrars, then frozen into the router.
class CommandRegistry {
 public:
  template <class... A, class H>
  void add_sync(std::string name, std::tuple<Arg<A>...> specs, H handler) {
    using State = typename detail::StateOf<H, sizeof...(A)>::type;
    using Returned = decltype(detail::invoke<State>(handler, std::declval<Context&>(),
                                                    std::declval<detail::StateRef<State>&>(),
                                                    std::declval<std::tuple<A...>&>()));
    static_assert(detail::IsAnswer<std::remove_cvref_t<Returned>>::value,
                  "a sync handler returns Result<T> or TextResult<T>");
    Command command{{std::move(name), Mode::Sync, detail::describe(specs)}, {}, {}};
    command.run_sync = [handler = std::move(handler), specs](Context& cx, Call& call) {
      detail::run_sync<State>(handler, specs, cx, call);
    };
    add(std::move(command));
  }

  template <class... A, class H>
  void add_async(std::string name, std::tuple<Arg<A>...> specs, H handler) {
    using State = typename detail::StateOf<H, sizeof...(A)>::type;
    using Returned = decltype(detail::invoke<State>(handler, std::declval<Context&>(),
                                                    std::declval<detail::StateRef<State>&>(),
                                                    std::declval<std::tuple<A...>&>()));
    static_assert(detail::AwaitedAnswer<std::remove_cvref_t<Returned>>::value,
                  "an async handler returns awaitable<Result<T>> or awaitable<TextResult<T>>");
    Command command{{std::move(name), Mode::Async, detail::describe(specs)}, {}, {}};
    command.run_async = [handler = std::move(handler), specs](Context& cx, Call& call) {
      return detail::run_async<State>(handler, specs, cx, call);
    };
    add(std::move(command));
  }

  // Names registered so far, in order.
  std::vector<std::string> names() const;

  // The router over everything registered; the registry is left empty.
  Router freeze(Runtime runtime) &&;

 private:
  // Refuses a name registered twice with std::logic_error, at start-up.
  void add(Command command);

  std::vector<Command> commands_;
};

}  // namespace tamberlow::ipc
