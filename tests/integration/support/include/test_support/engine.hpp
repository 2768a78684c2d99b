#pragma once

// Starting the engine from a test thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "tamberlow/proxy_core/engine.hpp"

namespace tamberlow::test_support {

// use_future needs a default-constructible result.
inline boost::asio::awaitable<
    std::optional<std::expected<proxy_core::ProxyEngine, proxy_core::ProxyError>>>
start(boost::asio::any_io_executor executor, proxy_core::EngineStartArgs args) {
  co_return co_await proxy_core::ProxyEngine::start(executor, std::move(args));
}

// Starts the engine on `executor`, which other threads run, and waits for the outcome.
inline std::expected<proxy_core::ProxyEngine, proxy_core::ProxyError> start_blocking(
    boost::asio::any_io_executor executor, proxy_core::EngineStartArgs args) {
  return *boost::asio::co_spawn(executor, start(executor, std::move(args)), boost::asio::use_future)
              .get();
}

// The port the engine's listener bound.
inline std::uint16_t bound_port(const proxy_core::ProxyEngine& engine) {
  const auto address = engine.status().listen_address;
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Shuts the engine down on `executor` and waits until it has.
inline void shutdown_blocking(boost::asio::any_io_executor executor,
                              proxy_core::ProxyEngine& engine) {
  boost::asio::co_spawn(executor, engine.shutdown(), boost::asio::use_future).get();
}

// Starts the engine on `executor` into `slot` and gives the port its listener bound.
inline std::expected<std::uint16_t, proxy_core::ProxyError> start_into(
    std::optional<proxy_core::ProxyEngine>& slot, boost::asio::any_io_executor executor,
    proxy_core::EngineStartArgs args) {
  auto started = start_blocking(executor, std::move(args));
  if (!started) return std::unexpected(std::move(started.error()));
  slot.emplace(std::move(*started));
  return bound_port(*slot);
}

// Shuts down the engine in `slot`, if there is one, and empties the slot.
inline void stop_engine(std::optional<proxy_core::ProxyEngine>& slot,
                        boost::asio::any_io_executor executor) {
  if (!slot) return;
  shutdown_blocking(executor, *slot);
  slot.reset();
}

// The address a client gives to reach a proxy listening on loopback.
inline std::string proxy_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace tamberlow::test_support
