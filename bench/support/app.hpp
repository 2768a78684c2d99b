#pragma once

// The application's command router over a real AppState for benchmarks that time commands as
// the interface calls them.

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tamberlow/commands/all.hpp"
#include "tamberlow/common/blocking_pool.hpp"
#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/event_sink.hpp"
#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/ipc/call.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/ipc/router.hpp"

namespace bench {

class PromiseReply final : public tamberlow::ipc::Reply {
 public:
  explicit PromiseReply(std::promise<std::pair<bool, std::string>>& done) : done_(done) {}
  void success(std::string text) override { done_.set_value({true, std::move(text)}); }
  void failure(std::string text) override { done_.set_value({false, std::move(text)}); }

 private:
  std::promise<std::pair<bool, std::string>>& done_;
};

// The application's router over `state`, on a runtime of four threads.
class App {
 public:
  explicit App(std::shared_ptr<tamberlow::desktop::AppState> state) : work_(io_.get_executor()) {
    managed_.manage(std::move(state));
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    tamberlow::ipc::CommandRegistry registry;
    tamberlow::commands::register_all_commands(registry);
    router_.emplace(std::move(registry).freeze(
        tamberlow::ipc::Runtime{io_.get_executor(), &blocking_, &managed_, {}}));
  }
  ~App() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Whether the command succeeded, and its answer or error text.
  std::pair<bool, std::string> try_call(const std::string& name, std::string json) {
    std::promise<std::pair<bool, std::string>> done;
    auto answer = done.get_future();
    tamberlow::ipc::deliver(
        *router_, tamberlow::ipc::Call(name, tamberlow::ipc::Payload::json(std::move(json)),
                                       std::make_unique<PromiseReply>(done)));
    return answer.get();
  }

  // The answer of a command that must succeed.
  std::string call(const std::string& name, std::string json) {
    auto [ok, text] = try_call(name, std::move(json));
    if (!ok) {
      fmt::print(stderr, "{} failed: {}\n", name, text);
      std::abort();
    }
    return text;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  tamberlow::common::BlockingPool blocking_{8};
  tamberlow::ipc::ManagedState managed_;
  std::optional<tamberlow::ipc::Router> router_;
};

// A state over the store with the default settings and a CA of its own, without a composer,
// system proxy or device manager.
inline std::shared_ptr<tamberlow::desktop::AppState> make_state(
    const std::filesystem::path& root, tamberlow::traffic_storage::Storage storage) {
  namespace common = tamberlow::common;
  const auto paths = tamberlow::traffic_storage::DataPaths::make(root);
  auto ca = tamberlow::tls_interceptor::CertificateAuthority::load_or_create(paths.certificates);
  if (!ca) std::abort();
  return std::make_shared<tamberlow::desktop::AppState>(
      tamberlow::desktop::StartupResults{
          .storage = std::move(storage),
          .settings = tamberlow::shared_types::AppSettings::defaults(),
          .paths = paths,
          .log_directory = paths.logs,
          .log_guard = {},
          .ca = std::move(*ca),
          .rules = {},
          .scripts = {},
          .script_shared_state = nlohmann::json::object(),
          .breakpoints = tamberlow::breakpoints::BreakpointBroker::with_default_timeout({}),
          .interceptor = tamberlow::interceptor::InterceptorBroker::with_default_timeout(
              false, {}, std::make_shared<common::SystemClock>()),
          .composer = nullptr,
          .ai_settings = {},
          .system_proxy = nullptr,
          .devices = nullptr,
      },
      tamberlow::desktop::StateServices{std::make_shared<common::BlockingPool>(2),
                                        std::make_shared<common::SystemClock>(),
                                        std::make_shared<common::RecordingEventSink>()});
}

}  // namespace bench
