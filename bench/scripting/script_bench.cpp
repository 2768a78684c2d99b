// Runs of user scripts on the script pool: runs per second of two small scripts on 1, 4 and 8
// threads, and how long a run stopped by the loop limit takes.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <latch>
#include <string>
#include <vector>

#include "tamberlow/scripting/pool.hpp"
#include "tamberlow/scripting/runner.hpp"

namespace {

namespace s = tamberlow::scripting;
using Clock = std::chrono::steady_clock;

s::UserScript make_script(std::string code) {
  s::UserScript script;
  script.id = tamberlow::common::Uuid::v7();
  script.name = "bench";
  script.code = std::move(code);
  return script;
}

s::ScriptRequest seven_header_request() {
  return s::ScriptRequest{"GET",
                          "https://api.example.test/v1/items?page=2",
                          {{"accept", "application/json"},
                           {"accept-encoding", "gzip, br"},
                           {"accept-language", "en-GB,en;q=0.9"},
                           {"cache-control", "no-cache"},
                           {"host", "api.example.test"},
                           {"user-agent", "Mozilla/5.0 Chrome/120.0 Safari/537.36"},
                           {"x-request-id", "0190b6c4-2f1e-7000-8000-00000000000a"}},
                          std::nullopt};
}

// Runs `runs` runs spread over tasks of 50 runs each and gives runs per second.
double runs_per_second(s::ScriptPool& pool, const s::UserScript& script, int runs) {
  const s::ScriptRequest request = seven_header_request();
  const s::SharedState shared = s::SharedState::object();
  constexpr int kPerTask = 50;
  const int tasks = runs / kPerTask;
  std::latch done(tasks);
  std::atomic<int> failures{0};
  const auto started = Clock::now();
  for (int t = 0; t < tasks; ++t) {
    pool.submit([&](s::ScriptEngine& engine) {
      for (int i = 0; i < kPerTask; ++i) {
        if (!s::run_user_script(engine, script, "request", request, nullptr, shared)) ++failures;
      }
      done.count_down();
    });
  }
  done.wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (failures.load() != 0) fmt::print("  {} runs failed\n", failures.load());
  return tasks * kPerTask / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::vector<std::pair<std::string, s::UserScript>> scripts = {
      {"one header", make_script("request.headers['x-bench'] = '1';")},
      {"onRequest with console.log",
       make_script("function onRequest(r) { r.headers['x-bench'] = '1'; console.log('seen', "
                   "r.url); }")},
  };
  fmt::print("{:<28} {:>8} {:>12} {:>10}\n", "script", "threads", "runs/s", "us/run");
  for (std::size_t threads : {1, 4, 8}) {
    s::ScriptPool pool({.threads = threads});
    for (const auto& [name, script] : scripts) {
      runs_per_second(pool, script, 1000 * static_cast<int>(threads));  // warm-up
      const double rate = runs_per_second(pool, script, runs);
      fmt::print("{:<28} {:>8} {:>12.0f} {:>10.1f}\n", name, threads, rate,
                 1e6 / rate * static_cast<double>(threads));
    }
  }
  s::ScriptPool pool({.threads = 1});
  const s::UserScript endless = make_script("for (;;) {}");
  const s::ScriptRequest request = seven_header_request();
  const auto started = Clock::now();
  auto out = pool.call([&](s::ScriptEngine& engine) {
    return s::run_user_script(engine, endless, "request", request, nullptr,
                              s::SharedState::object());
  });
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  fmt::print("endless loop stopped after {:.0f} ms: {}\n", ms,
             out ? std::string("no error") : out.error().message());
  return 0;
}
