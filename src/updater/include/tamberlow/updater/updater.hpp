#pragma once

// The update check and the download and install, against the configured endpoint and key: the
// manifest and the archive come over https only (redirects too, at most 5), straight to the
// server whatever proxy the system or the environment names, and a transfer that stops moving
// ends after the stall limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tamberlow/updater/manifest.hpp"
#include "tamberlow/updater/signature.hpp"
#include "tamberlow/updater/version.hpp"

namespace tamberlow::http_client {
class Client;
}

namespace tamberlow::updater {

struct UpdaterSettings {
  // The manifest's https URL.
  std::string endpoint;
  // The base64 text of the public-key file.
  std::string public_key;
  std::string current_version;
  // The running executable's path as recorded at start-up: the file an install replaces.
  std::filesystem::path executable;
  // The PEM bundle of trusted roots; unset means $SSL_CERT_FILE, else the system bundle.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::seconds stall_limit{60};
  std::chrono::milliseconds connect_limit{30'000};
};

inline constexpr long kMaxRedirects = 5;
inline constexpr std::size_t kManifestLimit = 1024 * 1024;

// What a check found: everything the download needs.
struct UpdateRecord {
  std::string current_version;
  Offer offer;
};

// Called for every chunk of the download with its length and the download's length when the
// response gave it as a decimal number.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
using FinishCallback = std::function<void()>;

class Updater {
 public:
  // Fails when the endpoint is not https, the key or the running version does not read, or the
  // trusted roots cannot be loaded.
  static std::expected<Updater, std::string> build(UpdaterSettings settings);

  // The offered update, or none when the manifest's version is not greater or the manifest has
  // no archive for this platform.
  boost::asio::awaitable<std::expected<std::optional<UpdateRecord>, std::string>> check() const;

  // Downloads the archive into a private file beside the executable, verifies its signature and
  // that the signed comment names the offered version, and replaces the executable with the
  // archive's. Nothing is left behind on failure.
  boost::asio::awaitable<std::expected<void, std::string>> download_and_install(
      UpdateRecord record, ChunkCallback on_chunk, FinishCallback on_finish) const;

  const UpdaterSettings& settings() const { return settings_; }

  // Ends the transfer in flight (its caller gets "the client was shut down") and joins the
  // client's thread, which posts to the caller's executor: the owner of that executor's loop
  // calls it before the loop goes. Later checks and downloads fail the same way at once.
  void stop() const;

 private:
  Updater(UpdaterSettings settings, PublicKey key, Version running,
          std::shared_ptr<http_client::Client> client)
      : settings_(std::move(settings)),
        key_(key),
        running_(std::move(running)),
        client_(std::move(client)) {}

  UpdaterSettings settings_;
  PublicKey key_;
  Version running_;
  std::shared_ptr<http_client::Client> client_;
};

}  // namespace tamberlow::updater
