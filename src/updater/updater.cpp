#include "tamberlow/updater/updater.hpp"

#include <charconv>

#include "tamberlow/http_client/client.hpp"
#include "tamberlow/updater/install.hpp"

namespace tamberlow::updater {
namespace {

bool is_https(std::string_view url) {
  return url.size() > 8 && (url.substr(0, 8) == "https://" || url.substr(0, 8) == "HTTPS://");
}

std::optional<std::uint64_t> decimal_length(const http_client::Response& head) {
  for (const auto& [name, value] : head.headers) {
    if (name.size() != 14 || strncasecmp(name.c_str(), "content-length", 14) != 0) continue;
    std::uint64_t length = 0;
    const auto* end = value.data() + value.size();
    const auto [at, error] = std::from_chars(value.data(), end, length);
    if (value.empty() || error != std::errc() || at != end) return std::nullopt;
    return length;
  }
  return std::nullopt;
}

http_client::Request get(std::string url) {
  http_client::Request request{"GET", std::move(url), {}, {}};
  request.https_only = true;
  request.max_redirects = kMaxRedirects;
  return request;
}

}  // namespace

std::expected<Updater, std::string> Updater::build(UpdaterSettings settings) {
  if (!is_https(settings.endpoint)) {
    return std::unexpected("the update endpoint is not an https URL: " + settings.endpoint);
  }
  auto key = PublicKey::parse(settings.public_key);
  if (!key) return std::unexpected("the update public key is invalid: " + key.error());
  auto running = Version::parse(settings.current_version);
  if (!running) {
    return std::unexpected("the running version " + settings.current_version +
                           " is invalid: " + running.error());
  }
  proxy_core::TrustRootOptions roots;
  roots.bundle_path = settings.ca_file;
  auto trust = proxy_core::TrustAnchors::load(roots);
  if (!trust) return std::unexpected(trust.error().to_string());
  http_client::ClientOptions options;
  options.stall_limit = settings.stall_limit;
  options.connect_timeout = settings.connect_limit;
  options.body_limit = kManifestLimit;
  auto client = std::make_shared<http_client::Client>(std::move(*trust), options);
  return Updater(std::move(settings), *key, std::move(*running), std::move(client));
}

void Updater::stop() const {
  client_->stop();
}

boost::asio::awaitable<std::expected<std::optional<UpdateRecord>, std::string>> Updater::check()
    const {
  http_client::Request request = get(settings_.endpoint);
  auto response = co_await client_->send(std::move(request));
  if (!response) co_return std::unexpected("update check failed: " + response.error().message);
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected("update check failed: the server answered " +
                              std::to_string(response->status));
  }
  if (response->truncated) {
    co_return std::unexpected("update check failed: the manifest is larger than " +
                              std::to_string(kManifestLimit) + " bytes");
  }
  auto offer = read_offer(response->body, running_);
  if (!offer) co_return std::unexpected(std::move(offer.error()));
  if (!*offer) co_return std::nullopt;
  co_return UpdateRecord{settings_.current_version, std::move(**offer)};
}

boost::asio::awaitable<std::expected<void, std::string>> Updater::download_and_install(
    UpdateRecord record, ChunkCallback on_chunk, FinishCallback on_finish) const {
  const std::string& url = record.offer.archive.url;
  if (!is_https(url)) co_return std::unexpected("the update archive URL is not https: " + url);
  auto signature = ArchiveSignature::parse(record.offer.archive.signature);
  if (!signature) co_return std::unexpected(std::move(signature.error()));
  auto file = TempFile::create(settings_.executable, "download");
  if (!file) co_return std::unexpected("the update cannot be downloaded: " + file.error());

  struct Progress {
    TempFile* file;
    ChunkCallback on_chunk;
    std::string write_error;
  };
  auto progress = std::make_shared<Progress>(Progress{&*file, std::move(on_chunk), {}});
  http_client::BodySink sink = [progress](const http_client::Response& head,
                                          std::string_view chunk) {
    // The body of a failure status is not the archive.
    if (head.status < 200 || head.status > 299) return true;
    if (auto wrote = progress->file->write(chunk); !wrote) {
      progress->write_error = std::move(wrote.error());
      return false;
    }
    if (progress->on_chunk) progress->on_chunk(chunk.size(), decimal_length(head));
    return true;
  };
  http_client::Request request = get(url);
  auto response = co_await client_->send(std::move(request), std::move(sink));
  if (!progress->write_error.empty()) {
    co_return std::unexpected("the update cannot be downloaded: " + progress->write_error);
  }
  if (!response) {
    co_return std::unexpected("the update download failed: " + response.error().message);
  }
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected("the update download failed: the server answered " +
                              std::to_string(response->status));
  }
  if (on_finish) on_finish();
  file->close();
  if (auto verified = verify_archive(key_, *signature, file->path(), record.offer.version);
      !verified) {
    co_return std::unexpected(std::move(verified.error()));
  }
  co_return install_archive(file->path(), settings_.executable);
}

}  // namespace tamberlow::updater
