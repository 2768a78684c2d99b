// mcp_tools_bench ROWS [RUNS]: seeds a fresh store with ROWS exchanges in ten sessions and a small
// session older than all of them, then times each listing call of the MCP server through
// handle_tool_call and the writing of its reply line, RUNS times after one warm-up, and prints
// the median, minimum and maximum of each and the reply's size. The store's own query beside
// query_requests shows what the tool adds to it.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "measure.hpp"
#include "seed.hpp"
#include "tamberlow/common/json_sorted.hpp"
#include "tamberlow/mcp_server/stdio.hpp"
#include "tamberlow/traffic_storage/query.hpp"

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
  // Timed beside the call: the store's query_exchanges for the same query.
  std::optional<tamberlow::traffic_storage::ExchangeQuery> store_query;
};

// The small old session: this many exchanges, a day before the large ones.
constexpr std::size_t kSmallSessionRows = 2000;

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
    std::vector<std::string> old_sessions;
    const auto seed_start = Clock::now();
    // Ten old sessions of a few hundred exchanges each; the first one is the small one timed.
    bench::seed(*storage, kSmallSessionRows * bench::kSessions, old_sessions,
                tamberlow::common::ManualClock::kDefaultStart - std::chrono::hours(24));
    bench::seed(*storage, rows - std::min(rows, kSmallSessionRows * bench::kSessions), sessions);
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
    const std::string small = old_sessions.front();
    namespace ts = tamberlow::traffic_storage;
    const auto session_id = *tamberlow::common::Uuid::parse(session);
    const ts::ExchangeQuery status_domain{
        .limit = 200, .offset = 0, .status = "client-error", .domain = "svc7.example3.test"};
    ts::ExchangeQuery status_domain_session = status_domain;
    status_domain_session.session_id = session_id;
    const ts::ExchangeQuery search_session{
        .session_id = session_id, .search = "page=3", .limit = 200, .offset = 0};
    const std::vector<Call> calls = {
        {"list_sessions", "list_sessions", Json::object(), {}},
        {"list_requests (limit 100)", "list_requests", Json{{"limit", 100}}, {}},
        {"list_requests (limit 5000)", "list_requests", Json{{"limit", 5000}}, {}},
        {"list_requests (small old session, limit 100)",
         "list_requests",
         Json{{"sessionId", small}, {"limit", 100}},
         {}},
        {"list_requests (small old session, limit 5000)",
         "list_requests",
         Json{{"sessionId", small}, {"limit", 5000}},
         {}},
        {"list_requests (one session, offset 10000)",
         "list_requests",
         Json{{"sessionId", session}, {"limit", 50}, {"offset", 10000}},
         {}},
        {"search_requests", "search_requests", Json{{"query", "items/97"}}, {}},
        {"query_requests (status and domain)", "query_requests",
         Json{{"status", "client-error"}, {"domain", "svc7.example3.test"}}, status_domain},
        {"query_requests (status and domain, one session)", "query_requests",
         Json{{"sessionId", session}, {"status", "client-error"}, {"domain", "svc7.example3.test"}},
         status_domain_session},
        {"query_requests (search, one session)", "query_requests",
         Json{{"sessionId", session}, {"search", "page=3"}}, search_session},
        {"get_domain_summary", "get_domain_summary", Json::object(), {}},
        {"get_traffic_summary", "get_traffic_summary", Json::object(), {}},
        {"get_traffic_summary (one session)",
         "get_traffic_summary",
         Json{{"sessionId", session}},
         {}},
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
    // Median, minimum and maximum of `runs` timings of `once` after one warm-up.
    auto time = [&](auto&& once) {
      once();
      std::vector<double> times;
      for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        once();
        times.push_back(ms_since(start));
      }
      std::sort(times.begin(), times.end());
      return std::array<double, 3>{times[times.size() / 2], times.front(), times.back()};
    };
    fmt::print("{:<50} {:>9} {:>9} {:>9} {:>11}\n", "call", "median ms", "min ms", "max ms",
               "reply bytes");
    for (const Call& call : calls) {
      const Json warm = run(call);
      if (warm["result"]["isError"] == true) {
        fmt::print(stderr, "{} failed: {}\n", call.label,
                   warm["result"]["content"][0]["text"].get<std::string>());
        return 1;
      }
      // The reply as the server writes it on its output, one compact line.
      std::size_t bytes = 0;
      const auto t =
          time([&] { bytes = tamberlow::common::json::write_compact_sorted(run(call)).size(); });
      fmt::print("{:<50} {:>9.1f} {:>9.1f} {:>9.1f} {:>11}\n", call.label, t[0], t[1], t[2], bytes);
      if (call.store_query) {
        std::size_t found = 0;
        const auto s = time([&] {
          auto page = ts::query_exchanges(*storage, *call.store_query);
          if (!page) std::abort();
          found = page->rows.size();
        });
        fmt::print("{:<50} {:>9.1f} {:>9.1f} {:>9.1f} {:>11}\n",
                   "  the store's query_exchanges alone", s[0], s[1], s[2],
                   fmt::format("{} rows", found));
      }
    }
    fmt::print("peak resident memory {} MiB\n", peak_rss_mib());
  }
  fs::remove_all(root);
  return 0;
}
