// Times the traffic list queries on a store seeded in bulk and prints each statement's plan.
// Usage: traffic_list_bench ROWS [RUNS] [--candidate-indexes] [--pragmas=SQL]
// With --candidate-indexes the cases run a second time after adding further indexes, to show what
// they would change; --pragmas runs SQL on every pooled connection first. Last, it times opening
// the store after dropping the list's own index (which that open rebuilds) and opening it again.
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seed.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_storage/list_counts.hpp"
#include "tamberlow/traffic_storage/query.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = tamberlow::traffic_storage;
using tamberlow::common::Uuid;

// Statement texts seen by the pool's connections while a query runs, with their run times.
struct Profile {
  std::mutex mutex;
  std::vector<std::pair<std::string, double>> statements;
};

int on_profile(unsigned, void* context, void* stmt, void* ns) {
  auto* profile = static_cast<Profile*>(context);
  const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  std::lock_guard lock(profile->mutex);
  profile->statements.emplace_back(text ? text : "",
                                   static_cast<double>(*static_cast<sqlite3_int64*>(ns)) / 1e6);
  return 0;
}

// Installs the profile hook (and runs `pragmas`, when given) on every connection of the pool.
void prepare_pool(const ts::Storage& storage, Profile& profile, const std::string& pragmas) {
  std::vector<ts::PooledConnection> held;
  for (int i = 0; i < 5; ++i) {
    auto connection = storage.connection();
    if (!connection) std::abort();
    sqlite3_trace_v2((*connection)->handle(), SQLITE_TRACE_PROFILE, &on_profile, &profile);
    if (!pragmas.empty() && !(*connection)->exec(pragmas)) std::abort();
    held.push_back(std::move(*connection));
  }
}

void print_plan(const ts::Storage& storage, const std::string& text) {
  auto connection = storage.connection();
  if (!connection) std::abort();
  auto plan = (*connection)->prepare("EXPLAIN QUERY PLAN " + text);
  if (!plan) {
    fmt::print("    (no plan: {})\n", plan.error().to_string());
    return;
  }
  while (auto row = plan->step()) {
    if (!*row) break;
    fmt::print("    {}\n", plan->row().get_string("detail").value_or("?"));
  }
}

struct Case {
  const char* name;
  std::function<bool()> run;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int measure(const ts::Storage& storage, const std::vector<Case>& cases, int runs,
            Profile& profile) {
  int status = 0;
  for (const Case& c : cases) {
    if (!c.run()) {
      fmt::print(stderr, "{} failed\n", c.name);
      status = 1;
      continue;
    }
    {
      std::lock_guard lock(profile.mutex);
      profile.statements.clear();
    }
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      c.run();
      times.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    fmt::print("\n{}: median {:.2f} ms (min {:.2f}, max {:.2f}, {} runs)\n", c.name, median(times),
               *std::min_element(times.begin(), times.end()),
               *std::max_element(times.begin(), times.end()), runs);
    std::map<std::string, std::vector<double>> per_statement;
    {
      std::lock_guard lock(profile.mutex);
      for (const auto& [text, ms] : profile.statements) per_statement[text].push_back(ms);
    }
    for (const auto& [text, ms] : per_statement) {
      if (text == "SELECT 1") continue;
      fmt::print("  {:.2f} ms  {}\n", median(ms), text);
      print_plan(storage, text);
    }
  }
  return status;
}

// For the filtered page, which the facet index does not serve: the content kind with the list
// order, so a kind's newest rows come without a sort of all of them.
// What the list's migrations added, taken away again.
const std::string kOlderStore = std::string(tamberlow::traffic_storage::kWithoutListTablesSql) +
                                "DROP INDEX idx_list_kind_order;";

constexpr const char* kCandidateIndexes =
    "CREATE INDEX bench_kind_started ON traffic_exchanges (content_kind, started_at DESC, "
    "sequence DESC);";

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  bool candidates = false;
  std::string pragmas;
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--candidate-indexes") candidates = true;
    if (arg.starts_with("--pragmas=")) pragmas = arg.substr(10);
  }
  std::string pattern = (fs::temp_directory_path() / "tamberlow-list-bench-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  int status = 0;
  {
    auto opened = ts::Storage::open(ts::DataPaths::make(root));
    if (!opened) {
      fmt::print(stderr, "open: {}\n", opened.error().to_string());
      return 1;
    }
    const ts::Storage& storage = *opened;
    std::vector<std::string> sessions;
    const auto seed_start = std::chrono::steady_clock::now();
    bench::seed(storage, rows, sessions);
    fmt::print(
        "seeded {} exchanges in {:.1f} s\n", rows,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - seed_start).count());

    const Uuid session = *Uuid::parse(sessions[3]);
    const std::vector<Case> cases = {
        {"first page with facets",
         [&] { return query_exchanges(storage, ts::ExchangeQuery{}).has_value(); }},
        {"session page with facets",
         [&] {
           return query_exchanges(storage, ts::ExchangeQuery{.session_id = session}).has_value();
         }},
        {"filtered page (https, client-error, json)",
         [&] {
           return query_exchanges(storage, ts::ExchangeQuery{.transport = "https",
                                                             .status = "client-error",
                                                             .content = "json"})
               .has_value();
         }},
        {"status page (https, client-error)",
         [&] {
           return query_exchanges(storage,
                                  ts::ExchangeQuery{.transport = "https", .status = "client-error"})
               .has_value();
         }},
        {"search \"items/4242\"",
         [&] {
           return query_exchanges(storage, ts::ExchangeQuery{.search = "items/4242"}).has_value();
         }},
        // A hundredth of the rows hold it: candidates by the index, sorted into list order.
        {"search \"svc17.example1\"",
         [&] {
           return query_exchanges(storage, ts::ExchangeQuery{.search = "svc17.example1"})
               .has_value();
         }},
        // The search's worst cases: a two-character term scans until its page is full and
        // then counts every match by a scan; a three-character term that every row holds gets
        // the whole table as candidates.
        {"search \"42\"",
         [&] { return query_exchanges(storage, ts::ExchangeQuery{.search = "42"}).has_value(); }},
        {"search \"example\"",
         [&] {
           return query_exchanges(storage, ts::ExchangeQuery{.search = "example"}).has_value();
         }},
        {"session search \"items/42\"",
         [&] {
           return query_exchanges(storage,
                                  ts::ExchangeQuery{.session_id = session, .search = "items/42"})
               .has_value();
         }},
        {"domain page (svc7.example3.test)",
         [&] {
           return query_exchanges(storage, ts::ExchangeQuery{.domain = "svc7.example3.test"})
               .has_value();
         }},
        {"suggestions \"svc1\"",
         [&] {
           return search_exchange_suggestions(storage, "svc1", std::nullopt, std::nullopt)
               .has_value();
         }},
    };

    Profile profile;
    prepare_pool(storage, profile, pragmas);
    status |= measure(storage, cases, runs, profile);
    if (candidates) {
      {
        auto connection = storage.connection();
        if (!connection || !(*connection)->exec(kCandidateIndexes)) std::abort();
      }
      fmt::print("\n--- with candidate indexes ---\n{}\n", kCandidateIndexes);
      status |= measure(storage, cases, runs, profile);
    }
    // A store written before the list's own tables existed: the next open builds them.
    auto connection = storage.connection();
    if (!connection || !(*connection)->exec(kOlderStore)) std::abort();
  }
  for (const char* open_kind :
       {"first open of a store without the list tables", "next open (tables present)"}) {
    const auto t0 = std::chrono::steady_clock::now();
    auto reopened = ts::Storage::open(ts::DataPaths::make(root));
    if (!reopened) {
      fmt::print(stderr, "open: {}\n", reopened.error().to_string());
      return 1;
    }
    fmt::print(
        "\n{}: {:.1f} ms\n", open_kind,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
