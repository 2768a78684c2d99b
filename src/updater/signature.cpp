#include "tamberlow/updater/signature.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "tamberlow/common/encoding.hpp"

namespace tamberlow::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The file's lines without their line ends; the file is taken as given or decoded from base64.
std::expected<std::vector<std::string>, std::string> file_lines(std::string_view text,
                                                                std::string_view what) {
  std::string decoded;
  if (!text.starts_with(kUntrusted)) {
    auto bytes = common::base64_decode(text);
    if (!bytes) return std::unexpected(std::string(what) + " is neither the file nor base64");
    decoded = std::move(*bytes);
    text = decoded;
  }
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (lines.empty() || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected(std::string(what) + " does not begin with its untrusted comment");
  }
  return lines;
}

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> decoded_exactly(std::string_view line,
                                                                        std::string_view what) {
  auto bytes = common::base64_decode(line);
  if (!bytes || bytes->size() != N) {
    return std::unexpected(std::string(what) + " is not base64 of " + std::to_string(N) + " bytes");
  }
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool ed25519_verifies(const std::array<std::uint8_t, 32>& key, std::string_view message,
                      const std::array<std::uint8_t, 64>& signature) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The archive's bytes, or their BLAKE2b-512 digest read in pieces.
std::optional<std::string> signed_message(const std::filesystem::path& archive, bool prehashed) {
  std::ifstream in(archive, std::ios::binary);
  if (!in) return std::nullopt;
  std::string whole;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (prehashed && (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)) {
    return std::nullopt;
  }
  std::vector<char> piece(1 << 16);
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount());
    if (prehashed) {
      if (EVP_DigestUpdate(ctx.get(), piece.data(), n) != 1) return std::nullopt;
    } else {
      whole.append(piece.data(), n);
    }
  }
  if (in.bad()) return std::nullopt;
  if (!prehashed) return whole;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest), length);
}

bool names_version(std::string_view comment, std::string_view version) {
  const std::string wanted = "version:" + std::string(version);
  while (!comment.empty()) {
    const auto end = comment.find_first_of(" \t");
    if (comment.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::expected<PublicKey, std::string> PublicKey::parse(std::string_view text) {
  auto lines = file_lines(text, "the update public key");
  if (!lines) return std::unexpected(lines.error());
  if (lines->size() < 2) return std::unexpected("the update public key has no key line");
  auto bytes = decoded_exactly<42>((*lines)[1], "the update public key line");
  if (!bytes) return std::unexpected(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected("the update public key is not an Ed25519 key");
  }
  PublicKey out;
  std::copy_n(bytes->begin() + 2, 8, out.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, out.key.begin());
  return out;
}

std::expected<ArchiveSignature, std::string> ArchiveSignature::parse(std::string_view text) {
  auto lines = file_lines(text, "the update signature");
  if (!lines) return std::unexpected(lines.error());
  if (lines->size() < 4 || !(*lines)[2].starts_with(kTrusted)) {
    return std::unexpected("the update signature lacks its trusted comment");
  }
  auto bytes = decoded_exactly<74>((*lines)[1], "the update signature line");
  if (!bytes) return std::unexpected(bytes.error());
  auto global = decoded_exactly<64>((*lines)[3], "the update global signature");
  if (!global) return std::unexpected(global.error());
  ArchiveSignature out;
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
    out.prehashed = true;
  } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
    out.prehashed = false;
  } else {
    return std::unexpected("the update signature has an unknown algorithm");
  }
  std::copy_n(bytes->begin() + 2, 8, out.key_id.begin());
  std::copy_n(bytes->begin() + 10, 64, out.signature.begin());
  out.trusted_comment = (*lines)[2].substr(kTrusted.size());
  out.global_signature = *global;
  return out;
}

std::expected<void, std::string> verify_archive(const PublicKey& key,
                                                const ArchiveSignature& signature,
                                                const std::filesystem::path& archive,
                                                std::string_view version) {
  if (signature.key_id != key.key_id) {
    return std::unexpected("the update was signed with another key");
  }
  const auto message = signed_message(archive, signature.prehashed);
  if (!message) return std::unexpected("the downloaded update could not be read");
  if (!ed25519_verifies(key.key, *message, signature.signature)) {
    return std::unexpected("the update signature does not verify");
  }
  std::string global(reinterpret_cast<const char*>(signature.signature.data()),
                     signature.signature.size());
  global += signature.trusted_comment;
  if (!ed25519_verifies(key.key, global, signature.global_signature)) {
    return std::unexpected("the update's trusted comment signature does not verify");
  }
  if (!names_version(signature.trusted_comment, version)) {
    return std::unexpected("the signed update is not version " + std::string(version));
  }
  return {};
}

}  // namespace tamberlow::updater
