#include "tamberlow/proxy_core/capture.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"

namespace tamberlow::proxy_core {

namespace {

class StorageSink final : public CaptureSink {
 public:
  explicit StorageSink(traffic_storage::BodySink sink) : sink_(std::move(sink)) {}

  std::expected<void, std::string> write(std::string_view bytes) override {
    if (auto written = sink_->write(bytes); !written) {
      return std::unexpected(written.error().to_string());
    }
    return {};
  }

  void finish(std::uint64_t size, bool keep_empty, bool truncated, FinishDone done) override {
    if (!sink_) {
      done(std::unexpected(std::string("body sink already finished")));
      return;
    }
    auto sink = std::move(*sink_);
    sink_.reset();
    // The store's sync stage groups the syncs of every body finished meanwhile.
    std::move(sink).finish_async(
        size, keep_empty, truncated,
        [done = std::move(done)](traffic_storage::BodySink::Result finished) {
          if (!finished) {
            done(std::unexpected(finished.error().to_string()));
            return;
          }
          done(std::move(*finished));
        });
  }

  // The row goes into the exchange's final save, which saves a commit per body.
  void finish_placed(std::uint64_t size, bool keep_empty, bool truncated,
                     PlacedDone done) override {
    if (!sink_) {
      done(std::unexpected(std::string("body sink already finished")), nullptr);
      return;
    }
    auto sink = std::move(*sink_);
    sink_.reset();
    std::move(sink).finish_placed(
        size, keep_empty, truncated,
        [done = std::move(done)](traffic_storage::BodySink::Placed placed) {
          if (!placed) {
            done(std::unexpected(placed.error().to_string()), nullptr);
            return;
          }
          if (!*placed) {
            done(Finished(std::nullopt), nullptr);
            return;
          }
          auto body = std::make_shared<traffic_storage::PlacedBody>(std::move(**placed));
          done(Finished(body->reference()), body);
        });
  }

 private:
  std::optional<traffic_storage::BodySink> sink_;
};

class StorageBodyStore final : public BodyStore {
 public:
  explicit StorageBodyStore(traffic_storage::Storage storage) : storage_(std::move(storage)) {}

  std::expected<std::unique_ptr<CaptureSink>, std::string> open_sink(
      const common::Uuid& exchange_id, traffic_model::BodyKind kind,
      std::optional<std::string> content_type) override {
    return open(exchange_id, kind, std::move(content_type), traffic_storage::RowCheck::Read);
  }

  std::expected<std::unique_ptr<CaptureSink>, std::string> open_sink_of_saved_row(
      const common::Uuid& exchange_id, traffic_model::BodyKind kind,
      std::optional<std::string> content_type) override {
    return open(exchange_id, kind, std::move(content_type), traffic_storage::RowCheck::Skip);
  }

  std::expected<traffic_model::BodyReference, std::string> store_body(
      const common::Uuid& exchange_id, traffic_model::BodyKind kind,
      std::optional<std::string> content_type, std::string_view bytes) override {
    auto stored =
        traffic_storage::store_body(storage_, exchange_id, kind, std::move(content_type), bytes);
    if (!stored) return std::unexpected(stored.error().to_string());
    return std::move(*stored);
  }

 private:
  std::expected<std::unique_ptr<CaptureSink>, std::string> open(
      const common::Uuid& exchange_id, traffic_model::BodyKind kind,
      std::optional<std::string> content_type, traffic_storage::RowCheck row) {
    auto sink = traffic_storage::create_body_sink(storage_, exchange_id, kind,
                                                  std::move(content_type), row);
    if (!sink) return std::unexpected(sink.error().to_string());
    return std::make_unique<StorageSink>(std::move(*sink));
  }

  traffic_storage::Storage storage_;
};

}  // namespace

std::shared_ptr<BodyStore> make_storage_body_store(traffic_storage::Storage storage) {
  return std::make_shared<StorageBodyStore>(std::move(storage));
}

}  // namespace tamberlow::proxy_core
