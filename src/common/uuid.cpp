#include "tamberlow/common/uuid.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace tamberlow::common {
namespace {

void random_fill(void* out, size_t size) {
  // A failing system random source leaves no sound id to return.
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) != 1) {
    throw std::runtime_error("random generator failed");
  }
}

// Ids are drawn on every thread that makes exchanges; asking the system source for eight bytes
// each time cost more than the rest of an id. Each thread keeps a block of random bytes and
// takes from it; a forked child starts a fresh block, so it never repeats its parent's draws.
class RandomBlock {
 public:
  uint64_t next_u64() {
    if (offset_ + sizeof(uint64_t) > bytes_.size() ||
        generation_ != fork_generation.load(std::memory_order_relaxed)) {
      refill();
    }
    uint64_t value = 0;
    std::memcpy(&value, bytes_.data() + offset_, sizeof value);
    offset_ += sizeof value;
    return value;
  }

 private:
  static inline std::atomic<uint64_t> fork_generation{0};
  static void forked() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

  void refill() {
    static const bool registered = (pthread_atfork(nullptr, nullptr, &RandomBlock::forked), true);
    (void)registered;
    generation_ = fork_generation.load(std::memory_order_relaxed);
    random_fill(bytes_.data(), bytes_.size());
    offset_ = 0;
  }

  std::array<unsigned char, 512> bytes_{};
  size_t offset_ = bytes_.size();
  uint64_t generation_ = 0;
};

uint64_t random_u64() {
  thread_local RandomBlock block;
  return block.next_u64();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// Reads 32 hex digits, with hyphens required exactly at the hyphenated positions when
// `hyphenated`. `base` is the offset of `text` in the caller's input, for the message.
std::expected<Uuid, std::string> parse_digits(std::string_view text, bool hyphenated, size_t base) {
  Uuid::Bytes bytes{};
  size_t nibble = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    bool hyphen_here = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    char c = text[i];
    if (hyphen_here) {
      if (c != '-') {
        return std::unexpected("invalid group separator at position " + std::to_string(base + i));
      }
      continue;
    }
    int v = hex_value(c);
    if (v < 0) {
      return std::unexpected("invalid character at position " + std::to_string(base + i));
    }
    bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  }
  return Uuid{bytes};
}

}  // namespace

Uuid Uuid::v4() {
  Bytes bytes;
  random_fill(bytes.data(), bytes.size());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid{bytes};
}

Uuid Uuid::v7() {
  static UuidV7Generator generator;
  return generator.next(
      std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
}

Uuid UuidV7Generator::next(std::chrono::sys_time<std::chrono::milliseconds> now) {
  constexpr uint64_t kRandBLimit = uint64_t{1} << 62;
  // Drawn before the lock, which then only guards the arithmetic: the engine's threads all take
  // ids from one generator.
  const uint64_t fresh_a = random_u64();
  const uint64_t fresh_b = random_u64();
  const uint64_t step = random_u64();
  std::lock_guard lock(mutex_);
  int64_t ms = now.time_since_epoch().count();
  auto reseed = [this, fresh_a, fresh_b] {
    // The top bit of rand_a starts clear, leaving room for at least 2^73 of increments.
    rand_a_ = static_cast<uint16_t>(fresh_a & 0x7ff);
    rand_b_ = fresh_b & (kRandBLimit - 1);
  };
  if (ms > last_ms_) {
    last_ms_ = ms;
    reseed();
  } else {
    // Same millisecond, or the clock stepped back: stay on the last time and count up.
    rand_b_ += 1 + (step & 0xffffffff);
    if (rand_b_ >= kRandBLimit) {
      rand_b_ -= kRandBLimit;
      if (++rand_a_ > 0xfff) {
        ++last_ms_;
        reseed();
      }
    }
  }

  Uuid::Bytes bytes;
  uint64_t t = static_cast<uint64_t>(last_ms_) & 0xffff'ffff'ffff;
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<uint8_t>(t >> (40 - 8 * i));
  bytes[6] = static_cast<uint8_t>(0x70 | (rand_a_ >> 8));
  bytes[7] = static_cast<uint8_t>(rand_a_ & 0xff);
  bytes[8] = static_cast<uint8_t>(0x80 | (rand_b_ >> 56));
  for (int i = 9; i < 16; ++i) bytes[i] = static_cast<uint8_t>(rand_b_ >> (8 * (15 - i)));
  return Uuid{bytes};
}

std::expected<Uuid, std::string> Uuid::parse_checked(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return parse_digits(text, false, 0);
    case 36:
      return parse_digits(text, true, 0);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return std::unexpected(std::string("braced form must begin with '{' and end with '}'"));
      }
      return parse_digits(text.substr(1, 36), true, 1);
    case 45:
      if (!iequals_ascii(text.substr(0, kUrn.size()), kUrn)) {
        return std::unexpected(std::string("urn form must begin with urn:uuid:"));
      }
      return parse_digits(text.substr(kUrn.size()), true, kUrn.size());
    default:
      return std::unexpected("invalid length: expected 32 or 36 characters, found " +
                             std::to_string(text.size()));
  }
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  auto parsed = parse_checked(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0f];
  }
  return out;
}

}  // namespace tamberlow::common

size_t std::hash<tamberlow::common::Uuid>::operator()(
    const tamberlow::common::Uuid& id) const noexcept {
  uint64_t hi = 0;
  uint64_t lo = 0;
  std::memcpy(&hi, id.bytes().data(), 8);
  std::memcpy(&lo, id.bytes().data() + 8, 8);
  return static_cast<size_t>(hi ^ (lo * 0x9e3779b97f4a7c15ULL));
}
