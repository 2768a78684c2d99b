#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tamberlow/common/encoding.hpp"

namespace tamberlow::tls_interceptor::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamberlow-ca-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

inline CommandResult run(const std::string& command) {
  CommandResult result;
  std::string full = command + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string quote(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The raw public key (the uncompressed P-384 point) of a certificate, taken out of its
// SubjectPublicKeyInfo by the openssl tool.
inline std::string raw_public_key_of_certificate(const std::filesystem::path& certificate) {
  auto spki = certificate;
  spki += ".spki.der";
  auto result = run("openssl x509 -in " + quote(certificate) +
                    " -noout -pubkey | openssl pkey -pubin -outform DER -out " + quote(spki));
  if (result.status != 0) return {};
  std::string der = read_file(spki);
  // A P-384 SubjectPublicKeyInfo is a fixed 23-byte header and the 97-byte point.
  if (der.size() != 120) return {};
  return der.substr(23);
}

inline std::string raw_public_key_of_private_key(const std::filesystem::path& key) {
  auto spki = key;
  spki += ".spki.der";
  auto result = run("openssl pkey -in " + quote(key) + " -pubout -outform DER -out " + quote(spki));
  if (result.status != 0) return {};
  std::string der = read_file(spki);
  if (der.size() != 120) return {};
  return der.substr(23);
}

inline std::string colon_hex_upper(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ':';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

// The serial as `openssl x509 -serial` prints it: 20 digest bytes, top bit cleared, as an
// integer (leading zero bytes dropped), upper-case hex.
inline std::string expected_serial(const std::string& raw_public_key) {
  auto digest = common::sha256(raw_public_key);
  digest[0] &= 0x7F;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t i = 0;
  while (i < 19 && digest[i] == 0) ++i;
  for (; i < 20; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

inline std::string expected_key_id(const std::string& raw_public_key) {
  auto digest = common::sha256(raw_public_key);
  return colon_hex_upper(std::string_view(reinterpret_cast<const char*>(digest.data()), 20));
}

// `openssl x509 -noout -ext <names>` split into extension header line -> value text.
inline std::map<std::string, std::string> certificate_extensions(
    const std::filesystem::path& certificate) {
  auto result =
      run("openssl x509 -in " + quote(certificate) +
          " -noout -ext "
          "basicConstraints,keyUsage,extendedKeyUsage,subjectAltName,subjectKeyIdentifier,"
          "authorityKeyIdentifier");
  std::map<std::string, std::string> extensions;
  std::istringstream lines(result.output);
  std::string line;
  std::string current;
  while (std::getline(lines, line)) {
    if (line.rfind("    ", 0) == 0) {
      auto& value = extensions[current];
      if (!value.empty()) value += '\n';
      value += line.substr(4);
    } else if (!line.empty()) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      current = line;
      extensions[current];
    }
  }
  return extensions;
}

inline std::string trim_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace tamberlow::tls_interceptor::testing
