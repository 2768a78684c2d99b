#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "measure.hpp"
#include "tamberlow/commands/har.hpp"
#include "tamberlow/common/encoding.hpp"
#include "tamberlow/composer/har.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace {

namespace fs = std::filesystem;
namespace har = tamberlow::composer::har;
namespace ts = tamberlow::traffic_storage;
using bench::Clock;
using bench::cpu_seconds;
using bench::peak_rss_mib;
using bench::seconds_since;

ts::Storage open_store(const fs::path& root) {
  auto storage = ts::Storage::open(ts::DataPaths::make(root));
  if (!storage) {
    fmt::print(stderr, "cannot open the store: {}\n", storage.error().to_string());
    std::exit(1);
  }
  return std::move(*storage);
}

int run_export(std::size_t count, const fs::path& root) {
  ts::Storage storage = open_store(root);
  auto session = storage.create_session("bench");
  if (!session) return 1;
  const std::string body = "{\"data\":\"" + std::string(2048 - 11, 'x') + "\"}";
  std::vector<tamberlow::common::Uuid> ids;
  ids.reserve(count);
  const auto seed_start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    tamberlow::traffic_model::RequestRecord request;
    request.method = "GET";
    request.scheme = "https";
    request.host = "api.bench.test";
    request.port = 443;
    request.path = fmt::format("/items/{}", i);
    request.http_version = "HTTP/1.1";
    for (int h = 0; h < 10; ++h)
      request.headers.push_back({fmt::format("X-Request-{}", h), "value"});
    auto exchange = tamberlow::traffic_model::TrafficExchange::create(
        session->id, i + 1, std::move(request), storage.now());
    tamberlow::traffic_model::ResponseRecord response;
    response.status = 200;
    response.status_text = "OK";
    response.http_version = "HTTP/1.1";
    response.content_type = "application/json";
    for (int h = 0; h < 9; ++h) response.headers.push_back({fmt::format("X-Response-{}", h), "v"});
    response.headers.push_back({"Content-Type", "application/json"});
    exchange.response = std::move(response);
    exchange.state = tamberlow::traffic_model::ExchangeState::Completed;
    if (!storage.save_exchange(exchange)) return 1;
    auto stored = ts::store_body(storage, exchange.id, tamberlow::traffic_model::BodyKind::Response,
                                 "application/json", body);
    if (!stored) return 1;
    exchange.response->body = *stored;
    exchange.sizes.download_bytes = body.size();
    if (!storage.save_exchange(exchange)) return 1;
    ids.push_back(exchange.id);
  }
  fmt::print("seeded {} exchanges in {:.1f} s\n", count, seconds_since(seed_start));

  const fs::path out = root / "export.har";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  auto written =
      tamberlow::commands::write_exchanges_har(storage, ids, har::fd_sink(fd), std::nullopt);
  const double elapsed = seconds_since(start);
  const double cpu = cpu_seconds() - cpu_start;
  ::close(fd);
  if (!written) {
    fmt::print(stderr, "export failed: {}\n", written.error().message);
    return 1;
  }
  fmt::print(
      "export: {} entries, {:.1f} MB in {:.2f} s: {:.0f} entries/s; CPU {:.1f} us per entry "
      "(user+sys, all threads); peak RSS {} MiB\n",
      count, static_cast<double>(fs::file_size(out)) / 1e6, elapsed,
      static_cast<double>(count) / elapsed, cpu * 1e6 / static_cast<double>(count), peak_rss_mib());
  return 0;
}

std::string generated_har(std::size_t target_bytes, std::size_t& entries) {
  const std::string big = tamberlow::common::base64_encode(std::string(18 * 1024 * 3 / 4, '\x7f'));
  std::string text;
  // The whole payload at once: a doubling string would hold up to twice it at the peak.
  text.reserve(target_bytes + 64 * 1024);
  text = R"({"log":{"version":"1.2","creator":{"name":"bench","version":"1"},"entries":[)";
  entries = 0;
  while (text.size() < target_bytes) {
    if (entries > 0) text += ",";
    const bool with_body = entries % 2 == 0;
    text += fmt::format(
        R"({{"startedDateTime":"2024-05-01T08:00:00.{:03}Z","time":12.5,"request":{{"method":"GET",)"
        R"("url":"https://api.bench.test/items/{}?page=1","httpVersion":"HTTP/1.1","headers":[)"
        R"({{"name":"Accept","value":"*/*"}},{{"name":"User-Agent","value":"bench"}}],)"
        R"("queryString":[{{"name":"page","value":"1"}}],"headersSize":120,"bodySize":0}},)"
        R"("response":{{"status":200,"statusText":"OK","httpVersion":"HTTP/1.1","headers":[)"
        R"({{"name":"Content-Type","value":"image/png"}}],"content":{{"size":{},)"
        R"("mimeType":"image/png"{}}},"redirectURL":"","headersSize":80,"bodySize":{}}},)"
        R"("timings":{{"blocked":-1,"dns":1,"connect":2,"send":0,"wait":5,"receive":4,"ssl":-1}}}})",
        entries % 1000, entries, with_body ? 13824 : 0,
        with_body ? R"(,"text":")" + big + R"(","encoding":"base64")" : std::string(),
        with_body ? 13824 : 0);
    ++entries;
  }
  text += "]}}";
  return text;
}

int run_import(std::size_t megabytes, const fs::path& root) {
  std::size_t entries = 0;
  const std::string text = generated_har(megabytes * 1'000'000, entries);
  fmt::print("generated {:.1f} MB, {} entries; peak RSS so far {} MiB\n",
             static_cast<double>(text.size()) / 1e6, entries, peak_rss_mib());

  const auto check_start = Clock::now();
  std::size_t seen = 0;
  auto checked = har::import_har_streaming(
      text,
      [&](har::HarItem) -> std::expected<void, tamberlow::composer::ComposerError> {
        ++seen;
        return {};
      },
      tamberlow::common::Timestamp{});
  const double check_elapsed = seconds_since(check_start);
  if (!checked) return 1;
  fmt::print("both passes without storing: {:.2f} s, {:.0f} MB/s per pass\n", check_elapsed,
             2 * static_cast<double>(text.size()) / 1e6 / check_elapsed);

  ts::Storage storage = open_store(root);
  const auto start = Clock::now();
  auto imported = tamberlow::commands::import_har_document(storage, text);
  const double elapsed = seconds_since(start);
  if (!imported) {
    fmt::print(stderr, "import failed: {}\n", imported.error().message);
    return 1;
  }
  fmt::print(
      "import: {} entries stored in {:.1f} s: {:.0f} entries/s; peak RSS {} MiB "
      "(payload {:.0f} MiB)\n",
      imported->imported, elapsed, static_cast<double>(imported->imported) / elapsed,
      peak_rss_mib(), static_cast<double>(text.size()) / 1048576.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: {} export EXCHANGES | import MEGABYTES\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const auto amount = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = fs::path(tmp ? tmp : "/tmp") / fmt::format("har-bench-{}", ::getpid());
  int status = 2;
  if (mode == "export") status = run_export(amount, root);
  if (mode == "import") status = run_import(amount, root);
  fs::remove_all(root);
  return status;
}
