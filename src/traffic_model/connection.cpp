#include "tamberlow/traffic_model/connection.hpp"

#include "json_forms_internal.hpp"

namespace tamberlow::traffic_model {
namespace {

// The column texts are objects only; the array form the reader offers elsewhere is refused here
// and for the nested certificate alike.
common::json::Status require_object(const j::Value& v, std::string_view record,
                                    j::ReadContext& cx) {
  if (v.kind() != j::Kind::Object) {
    return std::unexpected(cx.invalid_type(v, "struct " + std::string(record)));
  }
  return {};
}

template <class T>
std::expected<T, JsonError> read_object(std::string_view text, std::string_view record) {
  auto doc = j::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  j::ReadContext cx(doc->text, true);
  if (auto st = require_object(doc->root, record, cx); !st) return std::unexpected(st.error());
  if constexpr (std::is_same_v<T, TlsInfo>) {
    // A repeated member is left for the record reader to report.
    if (const j::Value* cert = doc->root.find("certificate"); cert && !cert->is_null()) {
      if (auto st = require_object(*cert, "CertificateView", cx); !st) {
        return std::unexpected(st.error());
      }
    }
  }
  return j::from_document<T>(*doc);
}

}  // namespace

std::string serialize_tls_info(const TlsInfo& info) {
  return j::to_text(info);
}

std::string serialize_timing_info(const TimingInfo& info) {
  return j::to_text(info);
}

std::string serialize_websocket_upgrade(const WebSocketUpgrade& upgrade) {
  return j::to_text(upgrade);
}

std::expected<std::optional<TlsInfo>, JsonError> tls_info_from_json(
    std::optional<std::string_view> column) {
  if (!column) return std::nullopt;
  auto info = read_object<TlsInfo>(*column, "TlsInfo");
  if (!info) return std::unexpected(std::move(info.error()));
  return std::move(*info);
}

std::expected<TimingInfo, JsonError> timing_info_from_json(std::string_view column) {
  return read_object<TimingInfo>(column, "TimingInfo");
}

std::expected<std::optional<WebSocketUpgrade>, JsonError> websocket_upgrade_from_json(
    std::optional<std::string_view> column) {
  if (!column) return std::nullopt;
  auto upgrade = read_object<WebSocketUpgrade>(*column, "WebSocketUpgrade");
  if (!upgrade) return std::unexpected(std::move(upgrade.error()));
  return std::move(*upgrade);
}

}  // namespace tamberlow::traffic_model
