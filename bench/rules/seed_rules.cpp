// seed_rules --data-root DIR --count N --host HOST
//
// Stores N enabled proxy rules in the data root for the rules benchmark: two conditions each,
// every condition kind among them, every other rule passing its first test so that second tests
// run too. Exactly one rule applies to a GET of any path on HOST, and it only adds the response
// header "x-rule"; the others apply to nothing the benchmark sends.

#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>

#include "tamberlow/traffic_rules/rule.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "tamberlow/traffic_storage/proxy_rules.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace {

namespace tr = tamberlow::traffic_rules;

// A condition of kind `kind` that holds for a GET to `host` answered 200, or one that does not.
tr::MatchCondition condition(std::size_t kind, bool holds, std::size_t i, const std::string& host) {
  const std::string n = std::to_string(i);
  switch (kind % 7) {
    case 0:
      return tr::HostEquals{holds ? host : "host" + n + ".example.com"};
    case 1:
      return tr::HostContains{holds ? host : "svc" + n};
    case 2:
      return tr::PathStartsWith{holds ? "/" : "/v" + n + "/"};
    case 3:
      return tr::MethodEquals{holds ? "get" : "PATCH"};
    case 4:
      return holds ? tr::HeaderEquals{"User-Agent", "wrk"} : tr::HeaderEquals{"x-tenant-" + n, "t"};
    case 5:
      return tr::StatusEquals{static_cast<std::uint16_t>(holds ? 200 : 500)};
    default:
      return tr::UrlContains{holds ? "/" : "token=" + n};
  }
}

int fail(const std::string& line) {
  std::cerr << "seed_rules: " << line << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, host;
  std::size_t count = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string_view value = argv[i + 1];
    if (arg == "--data-root") {
      root = value;
    } else if (arg == "--host") {
      host = value;
    } else if (arg == "--count") {
      std::from_chars(value.data(), value.data() + value.size(), count);
    } else {
      return fail("unknown argument " + arg);
    }
  }
  if (root.empty() || host.empty()) {
    return fail("usage: seed_rules --data-root DIR --count N --host HOST");
  }
  auto storage =
      tamberlow::traffic_storage::Storage::open(tamberlow::traffic_storage::DataPaths::make(root));
  if (!storage) return fail(storage.error().to_string());
  for (std::size_t i = 0; i < count; ++i) {
    tr::ProxyRule rule;
    rule.id = tamberlow::common::Uuid::v7();
    rule.name = "rule " + std::to_string(i);
    rule.priority = static_cast<std::uint32_t>((i * 7919) % 1000);
    const bool applying = i == count / 2;
    if (applying) {
      // Conditions every request of the run meets; kinds 4 and 5 would need a header or the
      // response phase, which the others exercise.
      rule.matchers = {condition(0, true, i, host), condition(2, true, i, host)};
    } else {
      rule.matchers = {condition(i, i % 2 == 0, i, host), condition(i + 3, false, i, host)};
    }
    rule.actions = {tr::RewriteResponseHeader{"x-rule", std::to_string(i)}};
    if (auto saved = tamberlow::traffic_storage::save_rule(*storage, rule); !saved) {
      return fail(saved.error().to_string());
    }
  }
  return 0;
}
