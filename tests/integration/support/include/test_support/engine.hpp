#pragma once

// Starting the engine from a test thread.

#include <expected>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tamberlow/proxy_core/engine.hpp"

namespace tamberlow::test_support {

// use_future needs a default-constructible result.
inline boost::asio::awaitable<
    std::optional<std::expected<proxy_core::ProxyEngine, proxy_core::ProxyError>>>
start(boost::asio::any_io_executor executor, proxy_core::EngineStartArgs args) {
  co_return co_await proxy_core::ProxyEngine::start(executor, std::move(args));
}

}  // namespace tamberlow::test_support
