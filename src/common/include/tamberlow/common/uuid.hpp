#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::common {

// A 128-bit UUID. Ordering is by bytes, so version 7 ids order by creation time.
class Uuid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  static Uuid nil() { return Uuid{}; }
  // Random (version 4), from the OpenSSL random generator.
  static Uuid v4();
  // Unix-millisecond time plus random bits (version 7); ids made by one process are strictly
  // increasing, also when several fall in the same millisecond or the clock steps back.
  static Uuid v7();

  // Hyphenated (36 characters), simple (32 hex digits), braced ({hyphenated}) and
  // urn:uuid:hyphenated forms, hex digits and the urn prefix in either case.
  static std::optional<Uuid> parse(std::string_view text);
  // As parse, with a short English reason on failure for inclusion in a caller's message.
  static std::expected<Uuid, std::string> parse_checked(std::string_view text);

  // Lower-case hyphenated, 36 characters.
  std::string to_string() const;
  // The version nibble (4 or 7 for ids made here, 0 for the nil id).
  int version() const { return bytes_[6] >> 4; }
  bool is_nil() const { return bytes_ == Bytes{}; }
  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  // By hand: libc++ 16 (the fuzz build) has no ordering of std::array.
  friend std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) {
    for (std::size_t i = 0; i < a.bytes_.size(); ++i) {
      if (a.bytes_[i] != b.bytes_[i]) return a.bytes_[i] <=> b.bytes_[i];
    }
    return std::strong_ordering::equal;
  }

 private:
  Bytes bytes_{};
};

// The version 7 generator behind Uuid::v7, open for tests that need to drive its clock.
// Within one millisecond the 74 bits after the time are a random start plus random
// increments; when they run out the time field moves one millisecond ahead of the clock.
// Thread-safe.
class UuidV7Generator {
 public:
  Uuid next(std::chrono::sys_time<std::chrono::milliseconds> now);

 private:
  std::mutex mutex_;
  int64_t last_ms_ = -1;
  uint16_t rand_a_ = 0;  // 12 bits
  uint64_t rand_b_ = 0;  // 62 bits
};

}  // namespace tamberlow::common

template <>
struct std::hash<tamberlow::common::Uuid> {
  size_t operator()(const tamberlow::common::Uuid& id) const noexcept;
};
