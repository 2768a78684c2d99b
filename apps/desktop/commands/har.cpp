#include "tamberlow/commands/har.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tamberlow/commands/all.hpp"
#include "tamberlow/commands/errors.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/composer/har.hpp"
#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/query.hpp"
#include "tamberlow/traffic_storage/session.hpp"

namespace tamberlow::commands {
namespace {

namespace har = composer::har;
namespace ts = traffic_storage;
using boost::asio::awaitable;
using desktop::AppState;
using shared_types::CommandError;
using traffic_model::BodyKind;

// A session export lists at most this many exchanges, the most recent first.
constexpr std::uint32_t kSessionExportLimit = 5'000;

std::atomic<std::uint64_t> g_export_limit{kHarExportLimitBytes};

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::expected<std::optional<std::string>, ts::StorageError> stored_body(
    const ts::BodyReader& bodies, const std::optional<traffic_model::BodyReference>& body) {
  if (!body) return std::nullopt;
  auto bytes = bodies.read(body->id);
  if (!bytes) return std::unexpected(bytes.error());
  return text_of(*bytes);
}

using LoadedItem = std::expected<har::HarItem, ts::StorageError>;

// The item of an exchange read with its chunk: its bodies from their files.
LoadedItem load_item(const ts::BodyReader& bodies,
                     std::expected<traffic_model::TrafficExchange, ts::StorageError> exchange) {
  if (!exchange) return std::unexpected(std::move(exchange.error()));
  auto request_body = stored_body(bodies, exchange->request.body);
  if (!request_body) return std::unexpected(request_body.error());
  std::optional<std::string> response_body;
  if (exchange->response) {
    auto body = stored_body(bodies, exchange->response->body);
    if (!body) return std::unexpected(body.error());
    response_body = std::move(*body);
  }
  return har::HarItem{std::move(*exchange), std::move(*request_body), std::move(response_body)};
}

std::size_t body_bytes(const LoadedItem& item) {
  if (!item) return 0;
  return (item->request_body ? item->request_body->size() : 0) +
         (item->response_body ? item->response_body->size() : 0);
}

// Loads the exchanges of an export in list order on a few threads of its own while the writer
// turns earlier ones into text. A loader takes a chunk of the list and reads its rows with one
// statement per table, then reads the chunk's bodies one item at a time, handing each item over
// as soon as it is whole. At most a window of items (and of body bytes) waits ahead of the
// writer, so memory stays bounded however long the list is; the store's pool has room for the
// loaders beside one other reader.
class ReadAhead {
 public:
  static constexpr std::size_t kLoaders = 4;
  static constexpr std::size_t kChunkItems = 32;
  static constexpr std::size_t kWindowItems = 256;
  static constexpr std::size_t kWindowBytes = 16 * 1024 * 1024;

  ReadAhead(const ts::Storage& storage, std::span<const common::Uuid> ids)
      : storage_(storage), bodies_(storage), ids_(ids) {
    const std::size_t chunks = (ids.size() + kChunkItems - 1) / kChunkItems;
    const std::size_t loaders = std::min(kLoaders, chunks);
    for (std::size_t i = 0; i < loaders; ++i) loaders_.emplace_back([this] { load(); });
  }

  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    room_.notify_all();
    bytes_.notify_all();
    for (std::thread& loader : loaders_) loader.join();
  }

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next exchange in list order; call it at most once for each id.
  LoadedItem next() {
    std::unique_lock lock(mutex_);
    while (window_.empty() || !window_.front().has_value()) {
      writer_waiting_ = true;
      ready_.wait(lock);
      writer_waiting_ = false;
    }
    LoadedItem item = std::move(*window_.front());
    window_.pop_front();
    ++taken_;
    window_bytes_ -= body_bytes(item);
    // Idle loaders are woken in a batch once half the window is free, not once per item: a wake
    // for every exchange costs more than loading it.
    const bool wake = idle_loaders_ > 0 && claimed_ - taken_ <= kWindowItems / 2 &&
                      window_bytes_ <= kWindowBytes / 2;
    // A loader waiting for body room goes on once half of it is free, or at once when its item
    // is the one the writer needs next.
    const bool wake_bytes = byte_waiters_ > 0 && (window_bytes_ <= kWindowBytes / 2 ||
                                                  window_.empty() || !window_.front().has_value());
    lock.unlock();
    if (wake) room_.notify_all();
    if (wake_bytes) bytes_.notify_all();
    return item;
  }

 private:
  bool has_room() const {
    return claimed_ < ids_.size() && claimed_ - taken_ < kWindowItems &&
           window_bytes_ < kWindowBytes;
  }

  void load() {
    std::unique_lock lock(mutex_);
    while (true) {
      while (!stopped_ && claimed_ < ids_.size() && !has_room()) {
        ++idle_loaders_;
        room_.wait(lock);
        --idle_loaders_;
      }
      if (stopped_ || claimed_ == ids_.size()) return;
      const std::size_t first = claimed_;
      const std::size_t count = std::min(kChunkItems, ids_.size() - first);
      claimed_ += count;
      window_.resize(window_.size() + count);
      lock.unlock();
      auto rows = storage_.get_exchanges(ids_.subspan(first, count));
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t index = first + i;
        LoadedItem item = rows ? load_item(bodies_, std::move((*rows)[i]))
                               : LoadedItem(std::unexpected(rows.error()));
        lock.lock();
        window_bytes_ += body_bytes(item);
        window_[index - taken_] = std::move(item);
        if (index == taken_ && writer_waiting_) ready_.notify_one();
        if (i + 1 == count) break;
        // The next body waits while the window's bytes are full, unless the writer needs its
        // item next: the items before it are then all handed over and free bytes as they go.
        while (!stopped_ && window_bytes_ >= kWindowBytes && index + 1 != taken_) {
          ++byte_waiters_;
          bytes_.wait(lock);
          --byte_waiters_;
        }
        if (stopped_) return;
        lock.unlock();
      }
    }
  }

  const ts::Storage& storage_;
  const ts::BodyReader bodies_;
  std::span<const common::Uuid> ids_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::condition_variable bytes_;
  // Slot i holds the item at list position taken_ + i once its loader has read it.
  std::deque<std::optional<LoadedItem>> window_;
  std::size_t claimed_ = 0;
  std::size_t taken_ = 0;
  std::size_t window_bytes_ = 0;
  std::size_t idle_loaders_ = 0;
  std::size_t byte_waiters_ = 0;
  bool writer_waiting_ = false;
  bool stopped_ = false;
  std::vector<std::thread> loaders_;
};

// The document straight into the answer as one JSON string.
std::expected<ipc::RawJson, CommandError> export_answer(const ts::Storage& storage,
                                                        std::span<const common::Uuid> ids) {
  std::string answer = "\"";
  auto written = write_exchanges_har(
      storage, ids,
      [&answer](std::string_view piece) -> std::expected<void, std::string> {
        common::json::append_escaped(answer, piece);
        return {};
      },
      g_export_limit.load(std::memory_order_relaxed));
  if (!written) return std::unexpected(std::move(written.error()));
  answer.push_back('"');
  return ipc::RawJson{std::move(answer)};
}

awaitable<ipc::Result<ipc::RawJson>> export_session_har(ipc::Context& cx, AppState& state,
                                                        std::string session_id) {
  auto id = common::Uuid::parse(session_id);
  if (!id) co_return std::unexpected(invalid_argument_error("invalid session id"));
  // Named before the co_await: g++ 12 destroys a temporary task's captures twice.
  auto task = [storage = state.storage, id = *id]() -> std::expected<ipc::RawJson, CommandError> {
    auto summaries = ts::list_exchange_summaries(storage, id, kSessionExportLimit, 0);
    if (!summaries) return std::unexpected(map_storage(summaries.error()));
    std::vector<common::Uuid> ids;
    ids.reserve(summaries->size());
    for (const auto& summary : *summaries) ids.push_back(summary.id);
    return export_answer(storage, ids);
  };
  co_return co_await cx.blocking().run(std::move(task));
}

awaitable<ipc::Result<ipc::RawJson>> export_exchange_har(ipc::Context& cx, AppState& state,
                                                         std::string exchange_id) {
  auto id = common::Uuid::parse(exchange_id);
  if (!id) co_return std::unexpected(invalid_argument_error("invalid exchange id"));
  auto task = [storage = state.storage, id = *id]() -> std::expected<ipc::RawJson, CommandError> {
    return export_answer(storage, std::span<const common::Uuid>(&id, 1));
  };
  co_return co_await cx.blocking().run(std::move(task));
}

std::optional<std::string> request_content_type(const traffic_model::TrafficExchange& exchange) {
  auto type = traffic_model::find_header_value(exchange.request.headers, "content-type");
  return type ? std::optional<std::string>(*type) : std::nullopt;
}

std::optional<std::string> response_content_type(const traffic_model::ResponseRecord& response) {
  if (response.content_type) return response.content_type;
  auto type = traffic_model::find_header_value(response.headers, "content-type");
  return type ? std::optional<std::string>(*type) : std::nullopt;
}

// Stores one converted entry as the n-th exchange of the session; problems become warnings.
void store_item(const ts::Storage& storage, har::HarItem item, const common::Uuid& session,
                std::uint64_t n, HarImportOutcome& outcome) {
  traffic_model::TrafficExchange& exchange = item.exchange;
  exchange.session_id = session;
  exchange.sequence = n;
  if (auto saved = storage.save_exchange(exchange); !saved) {
    outcome.warnings.push_back(fmt::format("entry {} metadata: {}", n, saved.error().to_string()));
    return;
  }
  if (item.request_body) {
    auto body = ts::store_body(storage, exchange.id, BodyKind::Request,
                               request_content_type(exchange), *item.request_body);
    if (body) {
      exchange.request.body = std::move(*body);
    } else {
      outcome.warnings.push_back(
          fmt::format("entry {} request body: {}", n, body.error().to_string()));
    }
  }
  if (item.response_body && exchange.response) {
    auto body = ts::store_body(storage, exchange.id, BodyKind::Response,
                               response_content_type(*exchange.response), *item.response_body);
    if (body) {
      exchange.response->body = std::move(*body);
    } else {
      outcome.warnings.push_back(
          fmt::format("entry {} response body: {}", n, body.error().to_string()));
    }
  }
  if (auto saved = storage.save_exchange(exchange); !saved) {
    outcome.warnings.push_back(fmt::format("entry {} finalize: {}", n, saved.error().to_string()));
    return;
  }
  ++outcome.imported;
}

}  // namespace

std::expected<HarImportOutcome, CommandError> import_har_document(const ts::Storage& storage,
                                                                  std::string_view payload) {
  std::optional<ts::Session> session;
  std::optional<ts::StorageError> session_failure;
  HarImportOutcome outcome;
  std::uint64_t position = 0;
  // Items arrive only once the whole document has passed, so the session is made at the first.
  auto deliver = [&](har::HarItem item) -> std::expected<void, composer::ComposerError> {
    if (!session) {
      auto created =
          storage.create_session("HAR import " + common::format_utc_seconds(storage.now()));
      if (!created) {
        session_failure = created.error();
        return std::unexpected(composer::ComposerError::import(""));
      }
      session = std::move(*created);
    }
    store_item(storage, std::move(item), session->id, ++position, outcome);
    return {};
  };
  auto imported = har::import_har_streaming(payload, deliver, storage.now());
  if (session_failure) return std::unexpected(map_storage(*session_failure));
  if (!imported) return std::unexpected(map_composer(imported.error()));
  if (outcome.imported == 0) outcome.warnings.push_back("no HAR entries were imported");
  auto ended = storage.end_session(session->id);
  if (!ended) return std::unexpected(map_storage(ended.error()));
  outcome.session = std::move(*ended);
  return outcome;
}

namespace {

awaitable<ipc::Result<ipc::RawJson>> import_har(ipc::Context& cx, AppState& state,
                                                std::string payload) {
  auto task = [storage = state.storage,
               payload = std::move(payload)]() -> std::expected<ipc::RawJson, CommandError> {
    auto outcome = import_har_document(storage, payload);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    std::string text = "{\"session\":" + ts::serialize_session(outcome->session) +
                       ",\"imported\":" + std::to_string(outcome->imported) +
                       ",\"warnings\":" + common::json::to_text(outcome->warnings) + "}";
    return ipc::RawJson{std::move(text)};
  };
  co_return co_await cx.blocking().run(std::move(task));
}

}  // namespace

std::expected<void, CommandError> write_exchanges_har(const ts::Storage& storage,
                                                      std::span<const common::Uuid> ids,
                                                      har::HarSink sink,
                                                      std::optional<std::uint64_t> max_bytes,
                                                      std::optional<HarBodyBudget> bodies) {
  har::HarWriter writer(std::move(sink), max_bytes);
  auto written = writer.begin();
  ReadAhead items(storage, ids);
  std::uint64_t body_total = 0;
  for (std::size_t i = 0; i < ids.size() && written; ++i) {
    auto item = items.next();
    if (!item) return std::unexpected(map_storage(item.error()));
    body_total += body_bytes(item);
    if (bodies && body_total > bodies->max_bytes) {
      return std::unexpected(invalid_argument_error(std::string(bodies->message)));
    }
    written = writer.add(std::move(*item));
  }
  if (written) written = writer.finish();
  if (written) return {};
  if (written.error().kind == har::HarWriteError::Kind::TooLarge) {
    return std::unexpected(map_composer(composer::ComposerError::invalid_request(
        "HAR document exceeds the 256 MiB limit; export fewer exchanges")));
  }
  return std::unexpected(CommandError{"storage", "storage error: " + written.error().message});
}

ScopedHarExportLimit::ScopedHarExportLimit(std::uint64_t bytes)
    : previous_(g_export_limit.exchange(bytes)) {}
ScopedHarExportLimit::~ScopedHarExportLimit() {
  g_export_limit.store(previous_);
}

void register_har_commands(ipc::CommandRegistry& registry) {
  registry.add_async("import_har", ipc::arguments(ipc::text("payload")), import_har);
  registry.add_async("export_session_har", ipc::arguments(ipc::text("sessionId")),
                     export_session_har);
  registry.add_async("export_exchange_har", ipc::arguments(ipc::text("exchangeId")),
                     export_exchange_har);
}

}  // namespace tamberlow::commands
