#include "tamberlow/websocket_inspector/frame_parser.hpp"

#include <algorithm>
#include <cstring>

namespace tamberlow::websocket_inspector {

namespace {

// A declared length is only a claim: an unlimited capture reserves no more than this up front
// and grows as bytes really arrive.
constexpr std::uint64_t kMaxReserve = 64ull << 20;

// XORs `bytes` with the mask key as it stands `offset` bytes into the payload, eight bytes at a
// time: the relay parses every byte it forwards.
void unmask(std::span<std::uint8_t> bytes, const std::array<std::uint8_t, 4>& key,
            std::uint64_t offset) {
  std::array<std::uint8_t, 8> wide{};
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = key[(offset + i) % 4];
  std::uint64_t word_mask = 0;
  std::memcpy(&word_mask, wide.data(), sizeof word_mask);
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    word ^= word_mask;
    std::memcpy(bytes.data() + i, &word, sizeof word);
  }
  for (; i < bytes.size(); ++i) bytes[i] ^= wide[i % 8];
}

std::size_t header_size(std::uint8_t second) {
  const std::uint8_t len7 = second & 0x7f;
  const std::size_t base = len7 < 126 ? 2 : len7 == 126 ? 4 : 10;
  return base + ((second & 0x80) != 0 ? 4 : 0);
}

// Length of the well-formed UTF-8 sequence at the front of `bytes`, or 0 when it is not one.
// On 0, `bad` is how many bytes the maximal invalid subpart covers (at least 1).
std::size_t utf8_sequence(std::span<const std::uint8_t> bytes, std::size_t& bad) {
  const std::uint8_t b0 = bytes[0];
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= bytes.size()) return 0;
    const std::uint8_t b = bytes[i];
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xbf;
    bad = i + 1;
  }
  return len;
}

void append_lossy_utf8(std::string& out, std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(bytes.subspan(i), bad);
    if (n != 0) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
}

}  // namespace

Timestamp system_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

FrameType frame_type_of_opcode(std::uint8_t opcode) {
  switch (opcode & 0x0f) {
    case 0x0:
      return FrameType::Continuation;
    case 0x1:
      return FrameType::Text;
    case 0x8:
      return FrameType::Close;
    case 0x9:
      return FrameType::Ping;
    case 0xa:
      return FrameType::Pong;
    default:
      return FrameType::Binary;
  }
}

std::string_view frame_type_text(FrameType type) {
  switch (type) {
    case FrameType::Continuation:
      return "continuation";
    case FrameType::Text:
      return "text";
    case FrameType::Binary:
      return "binary";
    case FrameType::Close:
      return "close";
    case FrameType::Ping:
      return "ping";
    case FrameType::Pong:
      return "pong";
  }
  return "binary";
}

std::string_view frame_direction_text(FrameDirection direction) {
  return direction == FrameDirection::Incoming ? "incoming" : "outgoing";
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(bytes.subspan(i), bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<CloseDetails> close_details(const ParsedFrame& frame) {
  if (frame.frame_type != FrameType::Close) return std::nullopt;
  CloseDetails details;
  const auto& p = frame.payload;
  if (p.size() < 2) return details;
  details.code = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  const auto rest = std::span<const std::uint8_t>(p).subspan(2);
  if (is_valid_utf8(rest)) details.reason.emplace(rest.begin(), rest.end());
  return details;
}

std::string frame_preview(FrameType type, std::span<const std::uint8_t> payload,
                          std::size_t max_bytes) {
  const std::size_t limit = std::max<std::size_t>(max_bytes, 16);
  const auto shown = payload.first(std::min(payload.size(), limit));
  std::string out;
  if (type == FrameType::Binary) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(shown.size() * 2);
    for (const std::uint8_t b : shown) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  } else {
    append_lossy_utf8(out, shown);
  }
  if (payload.size() > limit) {
    out.append("\xE2\x80\xA6 (");
    out.append(std::to_string(payload.size()));
    out.append(" bytes total)");
  }
  return out;
}

FrameParser::FrameParser(FrameDirection direction, std::uint64_t max_captured_bytes, Clock clock)
    : max_captured_bytes_(max_captured_bytes), direction_(direction), clock_(std::move(clock)) {}

ParsedFrame FrameParser::complete(std::vector<std::uint8_t> payload, std::uint64_t payload_size,
                                  bool fin, FrameType type) const {
  ParsedFrame frame;
  frame.captured_bytes = payload.size();
  frame.payload = std::move(payload);
  frame.payload_size = payload_size;
  frame.timestamp = clock_();
  frame.direction = direction_;
  frame.fin = fin;
  frame.truncated = frame.captured_bytes < payload_size;
  frame.frame_type = type;
  return frame;
}

std::vector<ParsedFrame> FrameParser::push(std::span<const std::uint8_t> bytes) {
  std::vector<ParsedFrame> frames;
  std::size_t pos = 0;
  while (true) {
    if (current_) {
      PendingFrame& f = *current_;
      if (pos == bytes.size()) break;
      const std::uint64_t take = std::min<std::uint64_t>(f.remaining, bytes.size() - pos);
      const std::uint64_t held = f.payload.size();
      const std::uint64_t room = held < max_captured_bytes_ ? max_captured_bytes_ - held : 0;
      const std::uint64_t keep = std::min(take, room);
      if (keep > 0) {
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(pos);
        f.payload.insert(f.payload.end(), from, from + static_cast<std::ptrdiff_t>(keep));
        if (f.masked) unmask({f.payload.data() + held, keep}, f.mask_key, f.consumed);
      }
      f.consumed += take;
      f.remaining -= take;
      pos += take;
      if (f.remaining != 0) break;
      frames.push_back(complete(std::move(f.payload), f.payload_size, f.fin, f.frame_type));
      current_.reset();
      continue;
    }

    // Take only the header's own bytes; what follows stays in `bytes`.
    const auto fill = [&](std::size_t want) {
      const std::size_t n = std::min(want - header_len_, bytes.size() - pos);
      std::copy_n(bytes.begin() + pos, n, header_.begin() + header_len_);
      header_len_ += n;
      pos += n;
      return header_len_ == want;
    };
    if (header_len_ < 2 && !fill(2)) break;
    const std::size_t size = header_size(header_[1]);
    if (!fill(size)) break;

    const bool fin = (header_[0] & 0x80) != 0;
    const FrameType type = frame_type_of_opcode(header_[0]);
    const bool masked = (header_[1] & 0x80) != 0;
    const std::uint8_t len7 = header_[1] & 0x7f;
    std::uint64_t length = len7;
    std::size_t at = 2;
    if (len7 >= 126) {
      const std::size_t width = len7 == 126 ? 2 : 8;
      length = 0;
      for (std::size_t i = 0; i < width; ++i) length = (length << 8) | header_[at + i];
      at += width;
    }
    std::array<std::uint8_t, 4> key{};
    if (masked) std::copy_n(header_.begin() + at, 4, key.begin());
    header_len_ = 0;

    if (length == 0) {
      frames.push_back(complete({}, 0, fin, type));
      continue;
    }
    PendingFrame& f = current_.emplace();
    f.payload_size = length;
    f.remaining = length;
    f.mask_key = key;
    f.fin = fin;
    f.masked = masked;
    f.frame_type = type;
    if (max_captured_bytes_ != 0) {
      f.payload.reserve(std::min({length, max_captured_bytes_, kMaxReserve}));
    }
  }
  return frames;
}

}  // namespace tamberlow::websocket_inspector
