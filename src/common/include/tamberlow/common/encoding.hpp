#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// OpenSSL's digest context, kept out of this header.
struct evp_md_ctx_st;

namespace tamberlow::common {

// Standard alphabet with padding.
std::string base64_encode(std::string_view data);
// The same text appended to `out`, so a large encoding goes straight into its final buffer.
void base64_encode_append(std::string& out, std::string_view data);
// Strict: standard alphabet, length a multiple of four, padding only as the canonical encoder
// writes it, no white space, and the unused bits of the last character zero. Anything else
// gives nullopt, so each byte string has exactly one accepted text.
std::optional<std::string> base64_decode(std::string_view text);
// The same rules, saying why a text is refused: the first bad symbol and its offset, misplaced
// padding, a length that is not a multiple of four, or unused bits set in the last symbol.
std::expected<std::string, std::string> base64_decode_checked(std::string_view text);

std::string hex_lower(std::span<const uint8_t> data);
std::string hex_lower(std::string_view data);

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces. Move-only.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view data);
  // The digest of everything given so far; the hasher then starts over, empty.
  Sha256Digest finish();

 private:
  struct CtxDeleter {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxDeleter> ctx_;
};

}  // namespace tamberlow::common
