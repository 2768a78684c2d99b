#pragma once

// Commands called through the test invoker against a real AppState built with the settings and
// clock a test gives, whose events all go to the invoker's outbox and recording transport.

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "state_fixture.hpp"
#include "tamberlow/ipc/test_invoker.hpp"
#include "test_support/ports.hpp"

namespace tamberlow::desktop::testing {

using test_support::free_listen_port;

class LiveCommandTest : public StateTest {
 protected:
  void TearDown() override {
    // An engine a failed check left running is shut down while its executor still runs; the
    // invoker's tasks use the state, so they end before it.
    if (state_) {
      wait([](AppState& state) -> boost::asio::awaitable<bool> {
        std::optional<proxy_core::ProxyEngine> engine;
        {
          auto slot = co_await state.proxy_engine.lock();
          engine = std::exchange(*slot, std::nullopt);
        }
        if (engine) co_await engine->shutdown();
        co_return true;
      }(*state_));
    }
    finish_state_work();
    invoker_.reset();
    StateTest::TearDown();
  }

  // A state over the private root with `settings` (listening on a free port unless the test
  // set one), its commands registered by `add`.
  AppState& make_commands(std::function<void(ipc::CommandRegistry&)> add,
                          shared_types::AppSettings settings = with_free_port()) {
    outbox_ = invoker_->outbox();
    auto& state = make_state(std::move(settings));
    invoker_->state().manage(state_);
    ipc::CommandRegistry registry;
    add(registry);
    invoker_->install(std::move(registry));
    return state;
  }

  static shared_types::AppSettings with_free_port() {
    auto settings = shared_types::AppSettings::defaults();
    settings.proxy.listen_port = free_listen_port();
    return settings;
  }

  ipc::TestInvoker& invoker() { return *invoker_; }

  std::unique_ptr<ipc::TestInvoker> invoker_ = std::make_unique<ipc::TestInvoker>();
};

}  // namespace tamberlow::desktop::testing
