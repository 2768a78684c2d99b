#pragma once

// The signature of a downloaded update archive: a public key in its two-line file form, a
// four-line signature file (an Ed25519 signature over the archive or over its BLAKE2b-512 digest,
// a trusted comment, and a global signature over both), and the check that the trusted comment
// names the version that was offered, so an old signed archive cannot be offered as a new one.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tamberlow::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};

  // `text` is the key file itself or its base64 form (as the build configuration holds it).
  static std::expected<PublicKey, std::string> parse(std::string_view text);
};

struct ArchiveSignature {
  // The signature covers the archive's BLAKE2b-512 digest, not the archive itself.
  bool prehashed = true;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};

  // `text` is the signature file itself or its base64 form (as the manifest holds it).
  static std::expected<ArchiveSignature, std::string> parse(std::string_view text);
};

// Reads the whole archive file; the key id must match and both signatures verify, and the trusted
// comment must hold the word "version:" followed by `version`. The error is the text the install
// fails with.
std::expected<void, std::string> verify_archive(const PublicKey& key,
                                                const ArchiveSignature& signature,
                                                const std::filesystem::path& archive,
                                                std::string_view version);

}  // namespace tamberlow::updater
