// mcp_tools_bench ROWS [RUNS]: seeds a fresh store with ROWS exchanges in ten sessions, then
// times each listing call of the MCP server through handle_tool_call, RUNS times after one
// warm-up, and prints the median, minimum and maximum of each.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "measure.hpp"
#include "seed.hpp"
#include "tamberlow/mcp_server/stdio.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace stdio = tamberlow::mcp_server::stdio;
using bench::Clock;
using bench::ms_since;
using bench::peak_rss_mib;
using tamberlow::mcp_server::Json;

struct Call {
  std::string label;
  std::string tool;
  Json arguments;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: mcp_tools_bench ROWS [RUNS]\n");
    return 2;
  }
  const std::size_t rows = std::strtoull(argv[1], nullptr, 10);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  const fs::path root = fs::temp_directory_path() / fmt::format("tamberlow-mcp-bench-{}", getpid());
  fs::remove_all(root);
  {
    auto storage = tamberlow::traffic_storage::Storage::open(
        tamberlow::traffic_storage::DataPaths::make(root));
    if (!storage) {
      fmt::print(stderr, "cannot open the store: {}\n", storage.error().to_string());
      return 1;
    }
    std::vector<std::string> sessions;
    const auto seed_start = Clock::now();
    bench::seed(*storage, rows, sessions);
    fmt::print("seeded {} exchanges in {:.1f} s\n", rows, ms_since(seed_start) / 1000);

    auto state =
        std::make_shared<tamberlow::common::AsyncLocked<stdio::ServerState>>(stdio::ServerState{
            .storage = *storage,
            .database_path = storage->paths().database_file().string(),
            .data_root = root.string(),
            .client_name = "bench",
            .policy = tamberlow::mcp_server::McpPolicy::from_flags(false, false),
            .clock = std::make_shared<tamberlow::common::SystemClock>(),
        });
    const std::string session = sessions.front();
    const std::vector<Call> calls = {
        {"list_sessions", "list_sessions", Json::object()},
        {"list_requests (first 50)", "list_requests", Json{{"limit", 50}}},
        {"list_requests (one session, offset 10000)", "list_requests",
         Json{{"sessionId", session}, {"limit", 50}, {"offset", 10000}}},
        {"search_requests", "search_requests", Json{{"query", "items/99"}}},
        {"query_requests (status and domain)", "query_requests",
         Json{{"status", "client-error"}, {"domain", "svc7.example3.test"}}},
        {"query_requests (search, one session)", "query_requests",
         Json{{"sessionId", session}, {"search", "page=3"}}},
        {"get_domain_summary", "get_domain_summary", Json::object()},
        {"get_traffic_summary", "get_traffic_summary", Json::object()},
        {"get_traffic_summary (one session)", "get_traffic_summary", Json{{"sessionId", session}}},
    };

    asio::io_context io;
    auto run = [&](const Call& call) {
      Json params{{"name", call.tool}, {"arguments", call.arguments}};
      auto future = asio::co_spawn(io, stdio::handle_tool_call(1, std::move(params), state),
                                   asio::use_future);
      io.restart();
      io.run();
      return future.get();
    };
    fmt::print("{:<44} {:>10} {:>10} {:>10}\n", "call", "median ms", "min ms", "max ms");
    for (const Call& call : calls) {
      const Json warm = run(call);
      if (warm["result"]["isError"] == true) {
        fmt::print(stderr, "{} failed: {}\n", call.label,
                   warm["result"]["content"][0]["text"].get<std::string>());
        return 1;
      }
      std::vector<double> times;
      for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        run(call);
        times.push_back(ms_since(start));
      }
      std::sort(times.begin(), times.end());
      fmt::print("{:<44} {:>10.1f} {:>10.1f} {:>10.1f}\n", call.label, times[times.size() / 2],
                 times.front(), times.back());
    }
    fmt::print("peak resident memory {} MiB\n", peak_rss_mib());
  }
  fs::remove_all(root);
  return 0;
}
