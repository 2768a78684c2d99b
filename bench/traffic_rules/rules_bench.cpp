// Finding the rules that apply to one request, both phases, with 0, 100 and 1,000 enabled rules
// of two conditions each, every condition kind among them, exactly one rule applying. The
// compiled set is what the engine uses; the plain reading (sort the list, trim at every test)
// and taking the shared set's snapshot are measured beside it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tamberlow/traffic_rules/rule.hpp"
#include "tamberlow/traffic_rules/rule_set.hpp"

namespace {

namespace tr = tamberlow::traffic_rules;

tr::MatchContext sample_request() {
  tr::MatchContext request;
  request.method = "GET";
  request.url = "https://api.example.com/api/users?page=2&sort=name";
  request.host = "api.example.com";
  request.path = "/api/users";
  request.headers = {{"host", "api.example.com"},
                     {"user-agent", "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/121.0"},
                     {"accept", "application/json"},
                     {"accept-language", "en-GB,en;q=0.5"},
                     {"accept-encoding", "gzip, deflate, br"},
                     {"authorization", "Bearer abcdefghijklmnopqrstuvwxyz"},
                     {"cookie", "session=0123456789abcdef"},
                     {"x-request-id", "7f1c2a9e"}};
  return request;
}

// A condition of kind `kind` that holds for the sample request (and status 200) or does not.
tr::MatchCondition condition(std::size_t kind, bool holds, std::size_t i) {
  const std::string n = std::to_string(i);
  switch (kind % 7) {
    case 0:
      return tr::HostEquals{holds ? " API.example.com " : "host" + n + ".example.com"};
    case 1:
      return tr::HostContains{holds ? "EXAMPLE" : "svc" + n};
    case 2:
      return tr::PathStartsWith{holds ? "/api" : "/v" + n + "/"};
    case 3:
      return tr::MethodEquals{holds ? "get" : "PATCH"};
    case 4:
      return holds ? tr::HeaderEquals{"Accept", "application/json"}
                   : tr::HeaderEquals{"x-tenant-" + n, "t"};
    case 5:
      return tr::StatusEquals{static_cast<std::uint16_t>(holds ? 200 : 500)};
    default:
      return tr::UrlContains{holds ? "users" : "token=" + n};
  }
}

std::vector<tr::ProxyRule> rules(std::size_t count) {
  std::vector<tr::ProxyRule> out;
  for (std::size_t i = 0; i < count; ++i) {
    tr::ProxyRule rule;
    tamberlow::common::Uuid::Bytes bytes{};
    bytes[14] = static_cast<std::uint8_t>(i >> 8);
    bytes[15] = static_cast<std::uint8_t>(i);
    rule.id = tamberlow::common::Uuid(bytes);
    rule.name = "rule " + std::to_string(i);
    rule.priority = static_cast<std::uint32_t>((i * 7919) % 1000);
    const bool applying = i == count / 2;
    // Every other rule passes its first test, so second tests run too.
    rule.matchers = {condition(i, applying || i % 2 == 0, i), condition(i + 3, applying, i)};
    rule.actions = {tr::RewriteResponseHeader{"x-rule", std::to_string(i)},
                    tr::RewriteBody{"a", "b"}};
    out.push_back(std::move(rule));
  }
  return out;
}

void BM_CompiledBothPhases(benchmark::State& state) {
  const tr::RuleSet set(rules(static_cast<std::size_t>(state.range(0))));
  const tr::MatchContext request = sample_request();
  for (auto _ : state) {
    const tr::RuleMatch match = set.match(request);
    auto request_rules = match.request_rules();
    auto response_rules = match.response_rules(200);
    benchmark::DoNotOptimize(request_rules.data());
    benchmark::DoNotOptimize(response_rules.data());
  }
}
BENCHMARK(BM_CompiledBothPhases)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The engine's path: one snapshot of the shared list per request, then both phases.
void BM_SharedSnapshotBothPhases(benchmark::State& state) {
  const tr::SharedRules shared(rules(static_cast<std::size_t>(state.range(0))));
  const tr::MatchContext request = sample_request();
  for (auto _ : state) {
    const auto set = shared.snapshot();
    const tr::RuleMatch match = set->match(request);
    auto request_rules = match.request_rules();
    auto response_rules = match.response_rules(200);
    benchmark::DoNotOptimize(request_rules.data());
    benchmark::DoNotOptimize(response_rules.data());
  }
}
BENCHMARK(BM_SharedSnapshotBothPhases)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SharedSnapshotBothPhases)
    ->Arg(1000)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_PlainReadingBothPhases(benchmark::State& state) {
  const std::vector<tr::ProxyRule> list = rules(static_cast<std::size_t>(state.range(0)));
  const tr::MatchContext request = sample_request();
  for (auto _ : state) {
    std::size_t applying = 0;
    for (const tr::ProxyRule* rule : tr::ProxyRule::execution_order(list)) {
      applying += tr::applies_to_request(*rule, request) ? 1 : 0;
    }
    for (const tr::ProxyRule* rule : tr::ProxyRule::execution_order(list)) {
      applying += tr::applies_to_response(*rule, request, 200) ? 1 : 0;
    }
    benchmark::DoNotOptimize(applying);
  }
}
BENCHMARK(BM_PlainReadingBothPhases)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// What every change of the list costs: compiling the set again.
void BM_Compile(benchmark::State& state) {
  const std::vector<tr::ProxyRule> list = rules(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    tr::RuleSet set(list);
    benchmark::DoNotOptimize(set.rules().data());
  }
}
BENCHMARK(BM_Compile)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
