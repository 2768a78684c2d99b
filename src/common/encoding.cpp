#include "tamberlow/common/encoding.hpp"

#include <fmt/format.h>

#include <openssl/evp.h>

#include <stdexcept>

namespace tamberlow::common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Digest failures only come from a broken OpenSSL install or memory exhaustion.
void check(int ok) {
  if (ok != 1) throw std::runtime_error("SHA-256 digest failed");
}

}  // namespace

std::string base64_encode(std::string_view data) {
  std::string out;
  base64_encode_append(out, data);
  return out;
}

void base64_encode_append(std::string& out, std::string_view data) {
  out.reserve(out.size() + (data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
}

std::expected<std::string, std::string> base64_decode_checked(std::string_view text) {
  const auto shown = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f ? fmt::format("'{}'", c) : fmt::format("byte 0x{:02x}", b);
  };
  // Padding may only close the text: one or two '=' at its very end.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (size_t i = 0; i + padding < text.size(); ++i) {
    if (text[i] == '=') return std::unexpected(fmt::format("invalid padding at offset {}", i));
    if (base64_value(text[i]) < 0) {
      return std::unexpected(fmt::format("invalid symbol {} at offset {}", shown(text[i]), i));
    }
  }
  if (text.size() % 4 != 0) {
    return std::unexpected(fmt::format("invalid length {}: not a multiple of 4", text.size()));
  }

  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    size_t data_chars = last ? 4 - padding : 4;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = k < data_chars ? base64_value(text[i + k]) : 0;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (data_chars >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (data_chars == 4) out += static_cast<char>(v & 0xff);
    // Bits the padded encoding leaves unused must be zero, or two texts would give one value.
    if ((data_chars == 2 && (v & 0xffff) != 0) || (data_chars == 3 && (v & 0xff) != 0)) {
      const size_t at = i + data_chars - 1;
      return std::unexpected(
          fmt::format("invalid last symbol {} at offset {}", shown(text[at]), at));
    }
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto decoded = base64_decode_checked(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string hex_lower(std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

std::string hex_lower(std::string_view data) {
  return hex_lower(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Sha256Digest sha256(std::string_view data) {
  Sha256Digest digest;
  unsigned int size = 0;
  check(EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr));
  return digest;
}

std::string sha256_hex(std::string_view data) {
  return hex_lower(sha256(data));
}

void Sha256::CtxDeleter::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  check(EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr));
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  check(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest;
  unsigned int size = 0;
  check(EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size));
  check(EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr));
  return digest;
}

}  // namespace tamberlow::common
