#include "frame_parser_check.hpp"

#include <span>
#include <vector>

#include "tamberlow/websocket_inspector/frame_parser.hpp"

namespace tamberlow::websocket_inspector::fuzz {

namespace {

constexpr std::size_t kPrefix = 4;

Timestamp fixed_now() {
  return Timestamp{std::chrono::seconds{1'767'225'600}};
}

std::optional<std::string> check_frame(const ParsedFrame& f, std::uint64_t limit) {
  if (f.captured_bytes != f.payload.size()) return "captured_bytes differs from the payload";
  if (f.captured_bytes > limit) return "captured_bytes above the capture limit";
  if (f.captured_bytes > f.payload_size) return "captured_bytes above the declared size";
  if (f.truncated != (f.captured_bytes < f.payload_size)) return "truncated flag is wrong";
  const auto details = close_details(f);
  if (details.has_value() != (f.frame_type == FrameType::Close)) return "close details mismatch";
  if (details && details->reason) {
    const auto* r = reinterpret_cast<const std::uint8_t*>(details->reason->data());
    if (!is_valid_utf8({r, details->reason->size()})) return "close reason is not UTF-8";
  }
  for (const std::size_t max_bytes : {std::size_t{0}, std::size_t{16}, std::size_t{4096}}) {
    const std::string preview = frame_preview(f.frame_type, f.payload, max_bytes);
    const auto* p = reinterpret_cast<const std::uint8_t*>(preview.data());
    if (!is_valid_utf8({p, preview.size()})) return "preview is not UTF-8";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_frame_parser_input(const std::uint8_t* data, std::size_t size) {
  if (size < kPrefix) return std::nullopt;
  const std::uint64_t limits[] = {0, data[1], 4096, 65536};
  const std::uint64_t limit = limits[data[0] & 3];
  const auto direction = (data[0] & 4) != 0 ? FrameDirection::Outgoing : FrameDirection::Incoming;
  const std::size_t cuts[] = {std::size_t{1} + data[2], std::size_t{1} + data[3]};
  const std::span<const std::uint8_t> stream(data + kPrefix, size - kPrefix);

  FrameParser whole(direction, limit, fixed_now);
  const std::vector<ParsedFrame> expected = whole.push(stream);

  FrameParser chunked(direction, limit, fixed_now);
  std::vector<ParsedFrame> got;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < stream.size(); ++i) {
    const std::size_t n = std::min(cuts[i % 2], stream.size() - pos);
    for (ParsedFrame& f : chunked.push(stream.subspan(pos, n))) got.push_back(std::move(f));
    pos += n;
  }
  if (got != expected) return "chunked frames differ from one whole push";
  for (const ParsedFrame& f : expected) {
    if (f.direction != direction) return "direction not stamped";
    if (auto failure = check_frame(f, limit)) return failure;
  }
  return std::nullopt;
}

}  // namespace tamberlow::websocket_inspector::fuzz
