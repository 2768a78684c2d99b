#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "ca_internal.hpp"
#include "tamberlow/common/atomic_file.hpp"
#include "tamberlow/common/encoding.hpp"
#include "tamberlow/common/text.hpp"

namespace tamberlow::tls_interceptor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kCaValidity{315'360'000};
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kCertificateMode = 0644;
constexpr mode_t kKeyMode = 0600;

// Hidden name next to `file_name`: "." + name + suffix.
std::string hidden_name(std::string_view file_name, std::string_view suffix) {
  std::string name = ".";
  name.append(file_name);
  name.append(suffix);
  return name;
}

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::shared_ptr<const common::Clock> clock_of(const CaOptions& options) {
  if (options.clock) return options.clock;
  static const auto system_clock = std::make_shared<const common::SystemClock>();
  return system_clock;
}

std::expected<void, CertificateError> prepare_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(CertificateError::io(ec));
  if (::chmod(folder.c_str(), kFolderMode) != 0) {
    return std::unexpected(CertificateError::io(last_error()));
  }
  return {};
}

bool file_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// `what` names the file in every error ("the CA key file /path"), so a start-up that fails
// says which of the two files is at fault.
std::expected<std::string, CertificateError> read_text(const fs::path& path,
                                                       std::string_view what) {
  const auto failed = [&](std::error_code ec) {
    return std::unexpected(
        CertificateError::io(ec, "cannot read " + std::string(what) + " " + path.string()));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(last_error());
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return failed(ec);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // Not an I/O fault: the file was read, and its content is what is wrong.
  if (!common::is_valid_utf8(text)) {
    return std::unexpected(CertificateError::parsing(std::string(what) + " " + path.string() +
                                                     " is not PEM text (it is not valid UTF-8)"));
  }
  return text;
}

struct PemBlock {
  std::string label;
  std::string der;
};

// The next PEM block of `bio`, nullopt once no further block begins.
std::expected<std::optional<PemBlock>, CertificateError> next_pem_block(BIO* bio,
                                                                        const std::string& file) {
  ERR_clear_error();
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
    unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return std::nullopt;
    }
    return std::unexpected(CertificateError::parsing("malformed PEM in " + file + ": " +
                                                     openssl_error_text("no detail")));
  }
  PemBlock block{name,
                 std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

// The DER of the first block whose label is one of `labels`, with that label.
std::expected<std::optional<PemBlock>, CertificateError> first_block(
    std::string_view text, std::initializer_list<std::string_view> labels,
    const std::string& file) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(CertificateError::parsing(openssl_error_text("out of memory")));
  for (;;) {
    auto block = next_pem_block(bio.get(), file);
    if (!block || !*block) return block;
    for (auto label : labels) {
      if ((*block)->label == label) return block;
    }
  }
}

std::expected<PkeyPtr, CertificateError> private_key_from(const PemBlock& block) {
  ERR_clear_error();
  const auto* bytes = reinterpret_cast<const unsigned char*>(block.der.data());
  auto length = static_cast<long>(block.der.size());
  PkeyPtr key;
  if (block.label == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &bytes, length);
    if (info) {
      key.reset(EVP_PKCS82PKEY(info));
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  } else {
    int type = block.label == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC;
    key.reset(d2i_PrivateKey(type, nullptr, &bytes, length));
  }
  if (!key) {
    return std::unexpected(
        CertificateError::generation(openssl_error_text("CA private key cannot be used")));
  }
  return key;
}

common::Timestamp to_timestamp(const struct statx_timestamp& t) {
  return common::Timestamp(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

// The file's birth time, else its modification time, else now.
common::Timestamp file_created_at(const fs::path& path, common::Timestamp now) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) != 0) return now;
  if (info.stx_mask & STATX_BTIME) return to_timestamp(info.stx_btime);
  if (info.stx_mask & STATX_MTIME) return to_timestamp(info.stx_mtime);
  return now;
}

std::expected<void, CertificateError> set_mode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(CertificateError::io(last_error()));
  return {};
}

std::expected<void, CertificateError> write_certificate_material(const fs::path& target,
                                                                 std::string_view bytes,
                                                                 mode_t mode) {
  std::string name = target.filename().string();
  if (!common::is_valid_utf8(name)) name = "certificate-material";
  common::AtomicWriteOptions options{.mode = mode,
                                     .temp_path = target.parent_path() / hidden_name(name, ".tmp")};
  auto written = common::write_file_atomic(target, bytes, options);
  if (!written) return std::unexpected(CertificateError::io(written.error()));
  return {};
}

std::expected<CertificateAuthority, CertificateError> create_authority(
    const fs::path& certificate_path, const fs::path& key_path,
    std::shared_ptr<const common::Clock> clock) {
  auto key = generate_p384_key();
  if (!key) return std::unexpected(key.error());
  common::Timestamp now = clock->now();
  auto params = authority_params(now - 24h, now + kCaValidity);
  auto cert = sign_certificate(params, key->get(), params, key->get(), {});
  if (!cert) return std::unexpected(cert.error());

  std::string certificate_pem = certificate_to_pem(cert->get());
  std::string key_pem = private_key_to_pem(key->get());
  std::vector<uint8_t> der = certificate_to_der(cert->get());
  if (certificate_pem.empty() || key_pem.empty() || der.empty()) {
    return std::unexpected(
        CertificateError::generation(openssl_error_text("CA material cannot be encoded")));
  }
  if (auto w = write_certificate_material(certificate_path, certificate_pem, kCertificateMode);
      !w) {
    return std::unexpected(w.error());
  }
  if (auto w = write_certificate_material(key_path, key_pem, kKeyMode); !w) {
    return std::unexpected(w.error());
  }

  auto inner = std::make_shared<CaInner>();
  inner->params = std::move(params);
  inner->key_identifier = key_identifier(key->get());
  inner->key_pair = std::move(*key);
  inner->certificate_pem = std::move(certificate_pem);
  inner->certificate_path = certificate_path;
  inner->fingerprint_sha256 =
      sha256_fingerprint(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
  inner->certificate_der = std::move(der);
  inner->created_at = now;
  inner->clock = std::move(clock);
  return CaAccess::make(std::move(inner));
}

std::expected<CertificateAuthority, CertificateError> load_authority(
    const fs::path& certificate_path, const fs::path& key_path,
    std::shared_ptr<const common::Clock> clock) {
  const std::string certificate_file = "the CA certificate file " + certificate_path.string();
  auto certificate_text = read_text(certificate_path, "the CA certificate file");
  if (!certificate_text) return std::unexpected(certificate_text.error());
  auto cert_block = first_block(*certificate_text, {"CERTIFICATE"}, certificate_file);
  if (!cert_block) return std::unexpected(cert_block.error());
  if (!*cert_block) {
    return std::unexpected(
        CertificateError::invalid_material("CA certificate PEM does not contain a certificate"));
  }

  auto key_text = read_text(key_path, "the CA key file");
  if (!key_text) return std::unexpected(key_text.error());
  auto key_block = first_block(*key_text, {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"},
                               "the CA key file " + key_path.string());
  if (!key_block) return std::unexpected(key_block.error());
  if (!*key_block) {
    return std::unexpected(
        CertificateError::invalid_material("CA key PEM does not contain a private key"));
  }
  auto key = private_key_from(**key_block);
  if (!key) return std::unexpected(key.error());

  const std::string& der = (*cert_block)->der;
  ERR_clear_error();
  const auto* der_bytes = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &der_bytes, static_cast<long>(der.size())));
  if (!cert) {
    return std::unexpected(
        CertificateError::parsing(openssl_error_text("CA certificate cannot be decoded")));
  }
  // A key that does not belong to the certificate would sign leaves no client can verify.
  if (X509_check_private_key(cert.get(), key->get()) != 1) {
    ERR_clear_error();
    return std::unexpected(
        CertificateError::invalid_material("CA private key does not match the CA certificate"));
  }

  common::Timestamp now = clock->now();
  auto inner = std::make_shared<CaInner>();
  inner->params = authority_params(now - 24h, now + kCaValidity);
  inner->fingerprint_sha256 = sha256_fingerprint(der);
  inner->created_at = file_created_at(certificate_path, now);

  if (auto m = set_mode(key_path, kKeyMode); !m) return std::unexpected(m.error());
  if (auto m = set_mode(certificate_path, kCertificateMode); !m) {
    return std::unexpected(m.error());
  }

  inner->key_identifier = key_identifier(key->get());
  inner->key_pair = std::move(*key);
  inner->certificate_pem = std::move(*certificate_text);
  inner->certificate_path = certificate_path;
  inner->certificate_der.assign(der.begin(), der.end());
  inner->clock = std::move(clock);
  return CaAccess::make(std::move(inner));
}

std::mutex& rename_fault_mutex() {
  static std::mutex mutex;
  return mutex;
}

ScopedRotationRenameFault::Fault& rename_fault() {
  static ScopedRotationRenameFault::Fault fault;
  return fault;
}

std::error_code rotation_rename(const fs::path& from, const fs::path& to) {
  {
    std::lock_guard lock(rename_fault_mutex());
    if (auto& fault = rename_fault()) {
      if (auto ec = fault(from, to)) return ec;
    }
  }
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

}  // namespace

ScopedRotationRenameFault::ScopedRotationRenameFault(Fault fault) {
  std::lock_guard lock(rename_fault_mutex());
  rename_fault() = std::move(fault);
}

ScopedRotationRenameFault::~ScopedRotationRenameFault() {
  std::lock_guard lock(rename_fault_mutex());
  rename_fault() = nullptr;
}

std::string_view trust_state_text(TrustState state) {
  switch (state) {
    case TrustState::NotCreated:
      return "not_created";
    case TrustState::NotInstalled:
      return "not_installed";
    case TrustState::Installed:
      return "installed";
    case TrustState::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::string sha256_fingerprint(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto digest = common::sha256(bytes);
  std::string text;
  text.reserve(95);
  for (uint8_t byte : digest) {
    if (!text.empty()) text += ':';
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

std::expected<CertificateAuthority, CertificateError> CertificateAuthority::load_or_create(
    const fs::path& folder, const CaOptions& options) {
  if (auto prepared = prepare_folder(folder); !prepared) {
    return std::unexpected(prepared.error());
  }
  fs::path certificate_path = folder / kCaCertificateFileName;
  fs::path key_path = folder / kCaKeyFileName;
  bool have_certificate = file_exists(certificate_path);
  bool have_key = file_exists(key_path);
  if (!have_certificate && !have_key) {
    return create_authority(certificate_path, key_path, clock_of(options));
  }
  if (have_certificate != have_key) {
    return std::unexpected(CertificateError::incomplete_key_material());
  }
  return load_authority(certificate_path, key_path, clock_of(options));
}

std::expected<CertificateAuthority, CertificateError> CertificateAuthority::regenerate(
    const fs::path& folder, const CaOptions& options) {
  if (auto prepared = prepare_folder(folder); !prepared) {
    return std::unexpected(prepared.error());
  }
  struct Slot {
    fs::path file;
    fs::path backup;
    bool existed;
    bool moved = false;
  };
  Slot slots[] = {
      {folder / kCaCertificateFileName,
       folder / hidden_name(kCaCertificateFileName, ".rotation.bak"), false},
      {folder / kCaKeyFileName, folder / hidden_name(kCaKeyFileName, ".rotation.bak"), false},
  };
  for (auto& slot : slots) slot.existed = file_exists(slot.file);

  for (auto& slot : slots) {
    if (!slot.existed) continue;
    std::error_code ignored;
    fs::remove(slot.backup, ignored);
    if (auto ec = rotation_rename(slot.file, slot.backup)) {
      for (auto& moved : slots) {
        if (moved.moved) rotation_rename(moved.backup, moved.file);
      }
      return std::unexpected(CertificateError::io(ec));
    }
    slot.moved = true;
  }

  auto created = create_authority(slots[0].file, slots[1].file, clock_of(options));
  std::error_code ignored;
  if (created) {
    for (auto& slot : slots) fs::remove(slot.backup, ignored);
    return created;
  }
  for (auto& slot : slots) {
    if (slot.existed) {
      rotation_rename(slot.backup, slot.file);
    } else {
      // A file written for a name that had none would pair a new certificate with an old key.
      fs::remove(slot.file, ignored);
    }
  }
  return std::unexpected(created.error());
}

CaInfo CertificateAuthority::info() const {
  return CaInfo{
      .common_name = std::string(kCaCommonName),
      .fingerprint_sha256 = inner_->fingerprint_sha256,
      .created_at = inner_->created_at,
      .trust_state = TrustState::Unknown,
      .certificate_path = common::lossy_utf8(inner_->certificate_path.native()),
  };
}

const std::string& CertificateAuthority::fingerprint_sha256() const {
  return inner_->fingerprint_sha256;
}
const std::string& CertificateAuthority::certificate_pem() const {
  return inner_->certificate_pem;
}
const std::vector<uint8_t>& CertificateAuthority::certificate_der() const {
  return inner_->certificate_der;
}
const fs::path& CertificateAuthority::certificate_path() const {
  return inner_->certificate_path;
}
common::Timestamp CertificateAuthority::created_at() const {
  return inner_->created_at;
}

std::string CertificateAuthority::debug_string() const {
  std::string out = "CertificateAuthority { common_name: ";
  out += common::debug_quoted(kCaCommonName);
  out += ", fingerprint_sha256: ";
  out += common::debug_quoted(inner_->fingerprint_sha256);
  out += ", certificate_path: ";
  out += common::debug_quoted(inner_->certificate_path.native());
  out += ", .. }";
  return out;
}

std::expected<std::shared_ptr<const TlsServerConfig>, CertificateError>
CertificateAuthority::server_config() const {
  std::lock_guard lock(inner_->config_mutex);
  if (auto config = inner_->server_config.lock()) return config;
  auto config = build_server_config(*this);
  if (config) inner_->server_config = *config;
  return config;
}

}  // namespace tamberlow::tls_interceptor
