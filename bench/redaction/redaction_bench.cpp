// Redaction costs: a whole exchange with large bodies (the cut bounds the work), the pattern set
// over a long mixed text, and the adversarial runs of the token pattern.
//
//   build/release/bench/redaction/redaction_bench

#include <benchmark/benchmark.h>

#include <string>

#include "tamberlow/ai_debugger/redaction.hpp"

namespace {

using namespace tamberlow;
using ai_debugger::redaction::redact_exchange;
using ai_debugger::redaction::redact_text;

// A scan that hit the match limit comes back as the bare marker: that would time the wrong path.
bool failed_closed(benchmark::State& state, std::string_view text) {
  const auto result = redact_text(text);
  state.counters["matches"] = static_cast<double>(result.count);
  if (result.text != ai_debugger::redaction::kRedacted) return false;
  state.SkipWithError("the scan failed closed");
  return true;
}

std::string repeat_to(std::string_view piece, std::size_t size) {
  std::string out;
  out.reserve(size + piece.size());
  while (out.size() < size) out += piece;
  out.resize(size);
  return out;
}

traffic_model::TrafficExchange sample_exchange() {
  traffic_model::RequestRecord request;
  request.method = "POST";
  request.scheme = "https";
  request.host = "api.test";
  request.port = 443;
  request.path = "/v1/items";
  request.query_string = "access_token=abc&page=2";
  request.headers = {{"Authorization", "Bearer abc"},
                     {"Content-Type", "application/json"},
                     {"Cookie", "sid=1"},
                     {"User-Agent", "bench"}};
  request.body = traffic_model::BodyReference{};
  request.body->content_type = "application/json";
  auto exchange =
      traffic_model::TrafficExchange::create(common::Uuid::v7(), 1, request, common::Timestamp{});
  traffic_model::ResponseRecord response;
  response.status = 200;
  response.headers = {{"Set-Cookie", "sid=2"}, {"Content-Type", "text/plain"}};
  response.body = traffic_model::BodyReference{};
  response.body->content_type = "text/plain";
  exchange.response = response;
  return exchange;
}

// Bodies of the given size: a JSON request and a text response.
void BM_RedactExchange(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto exchange = sample_exchange();
  const std::string request =
      "[" + repeat_to(R"({"password":"p","note":"Bearer abcdefgh","n":12345},)", size - 20) +
      "{\"end\":1}]";
  const std::string response = repeat_to("line with token=abc and words\n", size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(redact_exchange(exchange, request, response, true));
  }
}
BENCHMARK(BM_RedactExchange)->Arg(64 << 10)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void BM_RedactTextMixed(benchmark::State& state) {
  const std::string text = repeat_to(
      "Authorization: Bearer abc.def GET /x?token=abc eyJabcdefgh.abcdefghij.abcdefghij "
      "AKIAABCDEFGHIJKLMNOP ghp_abcdefghijklmnopqrstuvwx sk-abcdefghijklmnopqr plain words "
      "\u00e9t\u00e9 and more plain words to scan without any match in them at all\n",
      static_cast<std::size_t>(state.range(0)));
  if (failed_closed(state, text)) return;
  for (auto _ : state) benchmark::DoNotOptimize(redact_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactTextMixed)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

// "eyJ" repeated, then ".a": quadratic for a backtracking engine without possessive runs.
void BM_RedactTextJwtAdversarial(benchmark::State& state) {
  const std::string text = repeat_to("eyJ", static_cast<std::size_t>(state.range(0)) - 2) + ".a";
  for (auto _ : state) benchmark::DoNotOptimize(redact_text(text));
}
BENCHMARK(BM_RedactTextJwtAdversarial)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
