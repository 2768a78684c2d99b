// Body capture against an in-memory body store: what reaches the store, how large each write is,
// and what the finished body says about itself; what a relay cut short reports.

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "http1/session.hpp"
#include "tamberlow/content_encoding/content_decoder.hpp"
#include "tamberlow/proxy_core/capture.hpp"
#include "tamberlow/proxy_core/pipeline.hpp"
#include "test_support/bodies.hpp"

namespace {

namespace asio = boost::asio;
using namespace tamberlow;
using proxy_core::BodySource;
using proxy_core::UpstreamError;
using test_support::gzip;

// What the store saw of one body.
struct Recorded {
  std::mutex mutex;
  std::string bytes;
  std::size_t largest_write = 0;
  std::optional<std::uint64_t> size;
  bool truncated = false;
};

class RecordingSink final : public proxy_core::CaptureSink {
 public:
  explicit RecordingSink(std::shared_ptr<Recorded> recorded) : recorded_(std::move(recorded)) {}
  std::expected<void, std::string> write(std::string_view bytes) override {
    std::lock_guard lock(recorded_->mutex);
    recorded_->bytes.append(bytes);
    recorded_->largest_write = std::max(recorded_->largest_write, bytes.size());
    return {};
  }
  void finish(std::uint64_t size, bool, bool truncated, FinishDone done) override {
    {
      std::lock_guard lock(recorded_->mutex);
      recorded_->size = size;
      recorded_->truncated = truncated;
    }
    done(std::optional<traffic_model::BodyReference>());
  }

 private:
  std::shared_ptr<Recorded> recorded_;
};

// Every sink opened, in order; a capture may open one it gives up.
class RecordingStore final : public proxy_core::BodyStore {
 public:
  std::mutex mutex;
  std::vector<std::shared_ptr<Recorded>> sinks;
  std::expected<std::unique_ptr<proxy_core::CaptureSink>, std::string> open_sink(
      const common::Uuid&, traffic_model::BodyKind, std::optional<std::string>) override {
    auto recorded = std::make_shared<Recorded>();
    std::lock_guard lock(mutex);
    sinks.push_back(recorded);
    return std::make_unique<RecordingSink>(recorded);
  }
  std::expected<traffic_model::BodyReference, std::string> store_body(const common::Uuid&,
                                                                      traffic_model::BodyKind,
                                                                      std::optional<std::string>,
                                                                      std::string_view) override {
    return std::unexpected(std::string("not used"));
  }
  // The sinks that were finished: what the store keeps.
  std::vector<std::shared_ptr<Recorded>> finished() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Recorded>> out;
    for (const auto& sink : sinks) {
      if (sink->size) out.push_back(sink);
    }
    return out;
  }
};

class ChunkSource final : public BodySource {
 public:
  explicit ChunkSource(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  proxy_core::Awaitable<std::expected<std::optional<std::string>, UpstreamError>> next() override {
    if (at_ == chunks_.size()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(chunks_[at_++]);
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t at_ = 0;
};

// Pulls the whole body through the tee, as the forwarding side would, and waits for the worker.
// `lent`: through the chunks the tee lends (the HTTP/1 relay), else through chunks of their own.
asio::awaitable<std::optional<std::pair<std::string, proxy_core::CaptureReport>>> relay(
    proxy_core::CaptureContext context, std::uint64_t limit, std::optional<std::string> encoding,
    std::vector<std::string> chunks, bool lent) {
  std::shared_ptr<BodySource> source = std::make_shared<ChunkSource>(std::move(chunks));
  const auto id = common::Uuid::v4();
  std::optional<std::string> content_type;
  auto [tee, handle] = co_await proxy_core::capture_body(
      context, id, traffic_model::BodyKind::Response, limit, std::move(encoding),
      std::move(content_type), std::move(source));
  std::string relayed;
  for (;;) {
    if (lent) {
      auto chunk = co_await tee->next_view();
      if (!chunk || !*chunk) break;
      relayed.append((*chunk)->data(), (*chunk)->size());
    } else {
      auto chunk = co_await tee->next();
      if (!chunk || !*chunk) break;
      relayed += **chunk;
    }
  }
  tee.reset();
  auto report = co_await proxy_core::wait_for_capture(std::move(handle));
  co_return std::pair(std::move(relayed), std::move(report));
}

// Built inside the test, so that other cases of this binary never pay for the large inputs.
struct CaptureInput {
  std::optional<std::string> encoding;
  std::vector<std::string> chunks;
  // The stored bytes are a prefix of this, at least `min_stored` long.
  std::string decoded;
  std::size_t min_stored = 0;
  // The finished body's size, when it is exact.
  std::optional<std::uint64_t> size;
  bool truncated = false;
  // The coding did not decode, and the capture says so.
  bool decode_error = false;
};

struct CaptureCase {
  const char* name;
  std::uint64_t limit;
  CaptureInput (*make)();
};

class CaptureTest : public ::testing::TestWithParam<CaptureCase> {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    thread_.join();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

TEST_P(CaptureTest, StoresWhatTheLimitAndTheCodingAllow) {
  const auto& param = GetParam();
  const auto input = param.make();
  std::string wire;
  for (const auto& chunk : input.chunks) wire += chunk;
  for (const bool lent : {false, true}) {
    SCOPED_TRACE(lent ? "lent chunks" : "owned chunks");
    auto store = std::make_shared<RecordingStore>();
    proxy_core::CaptureContext context;
    context.executor = io_.get_executor();
    context.blocking = std::make_shared<common::BlockingPool>(1);
    context.bodies = store;

    auto result =
        asio::co_spawn(io_, relay(context, param.limit, input.encoding, input.chunks, lent),
                       asio::use_future)
            .get();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->first == wire) << "the relayed body is never cut";
    EXPECT_EQ(result->second.total, wire.size());
    EXPECT_FALSE(result->second.error);
    EXPECT_EQ(result->second.decode_error.has_value(), input.decode_error)
        << result->second.decode_error.value_or("");

    const auto finished = store->finished();
    ASSERT_EQ(finished.size(), 1U) << "one body is kept, whatever was tried";
    const auto& recorded = *finished.front();
    // The real sink keeps only the bytes under the limit; what it is offered must stay near it.
    const std::string stored = recorded.bytes.substr(0, param.limit);
    EXPECT_GE(stored.size(), input.min_stored);
    EXPECT_TRUE(input.decoded.compare(0, stored.size(), stored) == 0);
    EXPECT_LE(recorded.largest_write,
              param.limit + 2 * content_encoding::ContentDecoder::kBufferSize);
    if (input.size) {
      EXPECT_EQ(*recorded.size, *input.size);
    } else {
      EXPECT_GE(*recorded.size, stored.size());
    }
    EXPECT_EQ(recorded.truncated, input.truncated);
  }
}

const std::string& text() {
  static const std::string value = test_support::pattern(300000);
  return value;
}

const std::string& gzip_text() {
  static const std::string value = gzip(text());
  return value;
}

// Gzip that stays large on the wire: more than one write of its bytes as received.
const std::string& gzip_noise() {
  static const std::string value = [] {
    std::string noise(600 * 1024, '\0');
    std::uint32_t state = 12345;
    for (auto& c : noise) {
      state = state * 1103515245U + 12345U;
      c = static_cast<char>(state >> 24);
    }
    return gzip(noise);
  }();
  return value;
}

std::vector<std::string> split(std::string_view bytes, std::size_t piece) {
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    chunks.emplace_back(bytes.substr(at, piece));
  }
  return chunks;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureTest,
    ::testing::Values(
        // The limit at the body's end and one byte before it, the body in pieces that do not
        // line up with the capture's writes.
        CaptureCase{"PlainExactlyAtTheLimit", 300000,
                    [] {
                      return CaptureInput{std::nullopt,  split(text(), 70000), text(),
                                          text().size(), text().size(),        false};
                    }},
        CaptureCase{"PlainOneByteOverTheLimit", 299999,
                    [] {
                      return CaptureInput{std::nullopt, split(text(), 70000), text(),
                                          299999,       text().size(),        true};
                    }},
        CaptureCase{"PlainPastTheLimit", 4096,
                    [] {
                      return CaptureInput{
                          std::nullopt,  {text().substr(0, 5000), text().substr(5000)},
                          text(),        4096,
                          text().size(), true};
                    }},
        CaptureCase{"GzipStoredDecoded", 1 << 20,
                    [] {
                      return CaptureInput{
                          "gzip",        {gzip_text().substr(0, 100), gzip_text().substr(100)},
                          text(),        text().size(),
                          text().size(), false};
                    }},
        // One small chunk that decodes to 64 MiB: decoding stops near the limit.
        CaptureCase{"GzipBombInOneChunk", 64 * 1024,
                    [] {
                      const std::string zeros(64 * 1024 * 1024, '\0');
                      return CaptureInput{"gzip",    {gzip(zeros)}, std::string(64 * 1024, '\0'),
                                          64 * 1024, std::nullopt,  true};
                    }},
        // A body that ends inside the gzip stream keeps what was decoded, flagged truncated.
        CaptureCase{"CutGzipKeepsThePrefix", 1 << 20,
                    [] {
                      const auto& encoded = gzip_text();
                      return CaptureInput{"gzip",       {encoded.substr(0, encoded.size() / 2)},
                                          text(),       1,
                                          std::nullopt, true,
                                          true};
                    }},
        // A body that is not in its coding is kept as it came, in full and by its own size.
        CaptureCase{"NotGzipKeptAsReceived", 1 << 20,
                    [] {
                      return CaptureInput{
                          "gzip",        {text().substr(0, 100), text().substr(100)},
                          text(),        text().size(),
                          text().size(), false,
                          true};
                    }},
        CaptureCase{
            "NotGzipPastTheLimit", 4096,
            [] { return CaptureInput{"gzip", {text()}, text(), 4096, text().size(), true, true}; }},
        // Bytes after the gzip stream show up after more than one write of each copy.
        CaptureCase{"GzipWithTrailingBytesKeptAsReceived", 1 << 20,
                    [] {
                      const std::string wire = gzip_noise() + "trailing bytes";
                      return CaptureInput{
                          "gzip", split(wire, 64 * 1024), wire, wire.size(), wire.size(), false,
                          true};
                    }},
        CaptureCase{"TwoCodingsKeepWireBytes", 1 << 20,
                    [] {
                      return CaptureInput{"gzip, br",         {gzip_text()},      gzip_text(),
                                          gzip_text().size(), gzip_text().size(), false};
                    }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The HTTP/1.x response body relay under cancellation: what the capture reports must match what
// the client was sent, also when shutdown cancels the connection between two writes.
struct Client {
  std::string received;
  std::size_t writes = 0;
  // The write after which the connection is cancelled, as shutdown does.
  std::size_t cancel_after = 0;
  asio::cancellation_signal cancel;
};

// Every write reaches the client; the cancellation lands once it completed.
struct CancellingWriter {
  std::shared_ptr<Client> client;
  proxy_core::Awaitable<bool> operator()(std::span<const asio::const_buffer> pieces) const {
    std::string bytes;
    for (const auto& piece : pieces)
      bytes.append(static_cast<const char*>(piece.data()), piece.size());
    return write(client, std::move(bytes));
  }
  static proxy_core::Awaitable<bool> write(std::shared_ptr<Client> client, std::string bytes) {
    // A socket write completes later, from the loop.
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    client->received += bytes;
    if (++client->writes == client->cancel_after) client->cancel.emit(asio::cancellation_type::all);
    co_return true;
  }
};

asio::awaitable<void> relay_until_cancelled(proxy_core::CaptureContext context,
                                            std::shared_ptr<proxy_core::CaptureHandle> handle,
                                            bool chunked, std::optional<std::uint64_t> declared,
                                            std::shared_ptr<Client> client) {
  std::shared_ptr<BodySource> source =
      std::make_shared<ChunkSource>(std::vector<std::string>{"first ", "second"});
  auto [tee, captured] = co_await proxy_core::capture_body(
      context, common::Uuid::v4(), traffic_model::BodyKind::Response, 0, std::nullopt, std::nullopt,
      std::move(source));
  *handle = std::move(captured);
  CancellingWriter writer{std::move(client)};
  co_await proxy_core::relay_response_body(*tee, true, chunked, declared, writer);
}

struct CancelCase {
  const char* name;
  bool chunked;
  std::optional<std::uint64_t> declared;
  std::size_t cancel_after;
  std::string received;
  bool completed;
};

class RelayCancelTest : public ::testing::TestWithParam<CancelCase> {};

TEST_P(RelayCancelTest, CaptureReportsWhatTheClientWasSent) {
  const auto& param = GetParam();
  asio::io_context io;
  auto client = std::make_shared<Client>();
  client->cancel_after = param.cancel_after;
  auto handle = std::make_shared<proxy_core::CaptureHandle>();
  proxy_core::CaptureContext context;
  context.executor = io.get_executor();
  asio::co_spawn(io, relay_until_cancelled(context, handle, param.chunked, param.declared, client),
                 asio::bind_cancellation_slot(client->cancel.slot(), [](std::exception_ptr) {}));
  io.run();
  EXPECT_EQ(client->received, param.received);

  std::optional<proxy_core::CaptureReport> report;
  asio::co_spawn(
      io, proxy_core::wait_for_capture(*handle),
      [&](std::exception_ptr, proxy_core::CaptureReport value) { report = std::move(value); });
  io.restart();
  io.run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome.completed, param.completed);
  EXPECT_EQ(report->outcome.error.has_value(), !param.completed);
}

INSTANTIATE_TEST_SUITE_P(Http1, RelayCancelTest,
                         ::testing::Values(
                             // The client has every declared byte: the body is complete.
                             CancelCase{"SizedAllSent", false, 12, 2, "first second", true},
                             CancelCase{"SizedPartSent", false, 12, 1, "first ", false},
                             // The client still waits for the last chunk, which never comes.
                             CancelCase{"ChunkedBeforeItsEnd", true, std::nullopt, 2,
                                        "6\r\nfirst \r\n6\r\nsecond\r\n", false},
                             CancelCase{"Uncancelled", true, std::nullopt, 0,
                                        "6\r\nfirst \r\n6\r\nsecond\r\n0\r\n\r\n", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The store's answer to a pending save is held on a store thread, and the engine's shutdown
// destroys the loops as soon as the recording count falls to zero: the count must go last, after
// the row's gate and the backlog entry, which touch their loop as they go.
struct PendingSaveCase {
  const char* name;
  // Unset: the store drops the callback without calling it.
  std::optional<bool> saved;
};

class PendingSaveDoneTest : public ::testing::TestWithParam<PendingSaveCase> {};

TEST_P(PendingSaveDoneTest, LetsGoOfTheTaskLast) {
  const auto& param = GetParam();
  asio::io_context io;
  auto gate = std::make_shared<proxy_core::RowGate>(io.get_executor());
  const std::weak_ptr<proxy_core::RowGate> gate_seen = gate;
  auto backlog = std::make_shared<proxy_core::RecordingBacklog>(4);
  struct Seen {
    bool released = false;
    bool gate_gone = false;
    std::uint32_t backlog = 1;
  } seen;
  auto task = std::shared_ptr<void>(nullptr, [&](void*) {
    seen.released = true;
    seen.gate_gone = gate_seen.expired();
    seen.backlog = backlog->size();
  });

  auto done = proxy_core::pending_save_done(nullptr, common::Uuid::v7(), gate, backlog->hold(),
                                            std::move(task));
  if (param.saved) {
    if (*param.saved) {
      done({});
    } else {
      done(std::unexpected(traffic_storage::StorageError::io("disk full")));
    }
    auto opened = asio::co_spawn(io, gate->wait(), asio::use_future);
    io.run();
    EXPECT_EQ(opened.get(), *param.saved);
  }
  gate.reset();
  done = nullptr;

  EXPECT_TRUE(seen.released);
  EXPECT_TRUE(seen.gate_gone);
  EXPECT_EQ(seen.backlog, 0u);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, PendingSaveDoneTest,
                         ::testing::Values(PendingSaveCase{"Saved", true},
                                           PendingSaveCase{"Failed", false},
                                           PendingSaveCase{"NeverAnswered", std::nullopt}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
