#pragma once

// A release as an update server offers it: a test CA and an HTTPS update server on loopback
// (update_server.py), release keys made with minisign, archives made with Python's tarfile and
// signed with minisign, manifests, and an installed executable in a folder of its own.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamberlow/common/encoding.hpp"
#include "tamberlow/updater/updater.hpp"
#include "test_support/command.hpp"
#include "upstream_test_support.hpp"

namespace tamberlow::updater::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Archive layouts: the release itself, and the ones an install must refuse.
enum class Layout { Release, Symlink, HardLink, DotDot, Absolute, TwoFiles, Folder, Empty };

class UpdateRelease {
 public:
  static constexpr std::string_view kOld = "#!/bin/sh\necho old\n";
  static constexpr std::string_view kNew = "#!/bin/sh\necho new\n";

  UpdateRelease() {
    static int serial = 0;
    dir_ = fs::temp_directory_path() /
           ("tamberlow-update-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(dir_);
    fs::create_directories(root());
    fs::create_directories(app_dir());
    write_file(executable(), std::string(kOld));
    fs::permissions(executable(), fs::perms(0755));
    for (const char* name : {"release", "other"}) make_key(name);
    const auto leaf = ca_.issue("IP:127.0.0.1");
    write_file(dir_ / "leaf.pem", leaf.cert_pem);
    write_file(dir_ / "leaf.key", leaf.key_pem);
    write_file(ca_file(), ca_.pem());
    auto [pid, port] = test_support::spawn_reading_first_line(
        {"python3", UPDATE_SERVER, "--root", root().string(), "--record",
         (dir_ / "requests").string(), "--tls", (dir_ / "leaf.pem").string(),
         (dir_ / "leaf.key").string()});
    pid_ = pid;
    port_ = port;
    if (pid_ <= 0 || port_.empty()) throw std::runtime_error("the update server did not start");
  }
  ~UpdateRelease() {
    kill(pid_, SIGTERM);
    test_support::wait_command(pid_);
    std::error_code ignored;
    fs::permissions(app_dir(), fs::perms(0755), ignored);
    fs::remove_all(dir_, ignored);
  }
  UpdateRelease(const UpdateRelease&) = delete;
  UpdateRelease& operator=(const UpdateRelease&) = delete;

  fs::path root() const { return dir_ / "served"; }
  fs::path app_dir() const { return dir_ / "app"; }
  fs::path executable() const { return app_dir() / "tamberlow"; }
  fs::path ca_file() const { return dir_ / "ca.pem"; }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + port_ + std::string(path);
  }
  std::string public_key(const std::string& name = "release") const {
    return common::base64_encode(read_file(dir_ / (name + ".pub")));
  }
  // The request lines the server got, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "requests");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Everything in the executable's folder but the executable.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(app_dir())) {
      if (entry.path() != executable()) out.push_back(entry.path().filename().string());
    }
    return out;
  }

  // Writes the archive under root() and returns its file name.
  std::string make_archive(const std::string& name, Layout layout,
                           std::string_view content = kNew) const {
    static constexpr std::string_view kScript = R"(
import io, sys, tarfile
out, layout, content = sys.argv[1], sys.argv[2], sys.argv[3].encode()
def regular(name, data):
    info = tarfile.TarInfo(name); info.size = len(data); info.mode = 0o755
    return info, io.BytesIO(data)
with tarfile.open(out, "w:gz") as tar:
    if layout == "release": tar.addfile(*regular("tamberlow", content))
    elif layout == "symlink":
        info = tarfile.TarInfo("tamberlow"); info.type = tarfile.SYMTYPE; info.linkname = "/bin/sh"
        tar.addfile(info)
    elif layout == "hardlink":
        info = tarfile.TarInfo("tamberlow"); info.type = tarfile.LNKTYPE; info.linkname = "other"
        tar.addfile(info)
    elif layout == "dotdot": tar.addfile(*regular("../tamberlow", content))
    elif layout == "absolute": tar.addfile(*regular("/tmp/tamberlow", content))
    elif layout == "two":
        tar.addfile(*regular("tamberlow", content)); tar.addfile(*regular("extra", b"x"))
    elif layout == "folder":
        info = tarfile.TarInfo("tamberlow"); info.type = tarfile.DIRTYPE; tar.addfile(info)
)";
    static constexpr const char* kNames[] = {"release",  "symlink", "hardlink", "dotdot",
                                             "absolute", "two",     "folder",   "empty"};
    const auto made =
        test_support::run_command({"python3", "-c", std::string(kScript), (root() / name).string(),
                                   kNames[static_cast<int>(layout)], std::string(content)});
    EXPECT_EQ(made.exit_code, 0);
    return name;
  }
  // A copy of an archive cut to its first half.
  std::string truncated_copy(const std::string& from, const std::string& name) const {
    const std::string bytes = read_file(root() / from);
    write_file(root() / name, bytes.substr(0, bytes.size() / 2));
    return name;
  }
  // The base64 text of the archive's signature file, signed with the named key.
  std::string sign(const std::string& archive, const std::string& comment,
                   const std::string& key = "release") const {
    const fs::path signature = dir_ / "archive.minisig";
    const auto signed_ = test_support::run_command(
        {"minisign", "-S", "-s", (dir_ / (key + ".key")).string(), "-m",
         (root() / archive).string(), "-x", signature.string(), "-t", comment},
        std::chrono::seconds(30), test_support::Stderr::discard);
    EXPECT_EQ(signed_.exit_code, 0);
    return common::base64_encode(read_file(signature));
  }
  // Writes the manifest "NAME" under root(); an empty url leaves the platform's archive out.
  void write_manifest(const std::string& name, const std::string& version, const std::string& url,
                      const std::string& signature, nlohmann::ordered_json extra = {}) const {
    nlohmann::ordered_json manifest = {{"version", version}};
    if (extra.is_object()) manifest.update(extra);
    manifest["archives"] = nlohmann::ordered_json::object();
    if (!url.empty()) {
      manifest["archives"]["linux-x86_64"] = {{"url", url}, {"signature", signature}};
    }
    write_file(root() / name, manifest.dump());
  }
  // A release of `version` signed for it, offered by "/files/latest.json".
  void publish(const std::string& version, Layout layout = Layout::Release,
               std::string_view content = kNew) const {
    const std::string archive = make_archive("release.tar.gz", layout, content);
    write_manifest("latest.json", version, url("/files/" + archive),
                   sign(archive, "timestamp:1 version:" + version),
                   {{"date", "2025-06-01T09:30:00Z"}, {"notes", "Faster captures."}});
  }

  UpdaterSettings settings(const std::string& manifest = "/files/latest.json") const {
    UpdaterSettings s;
    s.endpoint = url(manifest);
    s.public_key = public_key();
    s.current_version = "0.6.0";
    s.executable = executable();
    s.ca_file = ca_file();
    return s;
  }

 private:
  void make_key(const std::string& name) {
    const auto made =
        test_support::run_command({"minisign", "-G", "-W", "-p", (dir_ / (name + ".pub")).string(),
                                   "-s", (dir_ / (name + ".key")).string()},
                                  std::chrono::seconds(30), test_support::Stderr::discard);
    if (made.exit_code != 0) throw std::runtime_error("minisign could not make a key");
  }

  fs::path dir_;
  proxy_core::testing::TestCa ca_;
  pid_t pid_ = -1;
  std::string port_;
};

}  // namespace tamberlow::updater::testing
