// The check, the download and the install against an HTTPS update server on loopback.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "tamberlow/updater/install.hpp"
#include "update_fixture.hpp"

namespace tamberlow::updater {
namespace {

using testing::Layout;
using testing::UpdateRelease;

class UpdaterTest : public ::testing::Test {
 protected:
  template <class Task>
  auto run(Task task) {
    return boost::asio::co_spawn(pool_, std::move(task), boost::asio::use_future).get();
  }
  std::expected<std::optional<UpdateRecord>, std::string> check(const UpdaterSettings& settings) {
    auto updater = Updater::build(settings);
    if (!updater) return std::unexpected(updater.error());
    return run(updater->check());
  }
  struct Installed {
    std::expected<void, std::string> result;
    std::vector<std::size_t> chunks;
    std::vector<std::optional<std::uint64_t>> totals;
    int finished = 0;
  };
  Installed install(const UpdaterSettings& settings, UpdateRecord record) {
    Installed out;
    auto updater = Updater::build(settings);
    if (!updater) {
      out.result = std::unexpected(updater.error());
      return out;
    }
    out.result = run(updater->download_and_install(
        std::move(record),
        [&out](std::size_t chunk, std::optional<std::uint64_t> total) {
          out.chunks.push_back(chunk);
          out.totals.push_back(total);
        },
        [&out] { ++out.finished; }));
    return out;
  }
  // The release's record as a check would find it, for the URL given.
  UpdateRecord record(const std::string& url, const std::string& signature,
                      const std::string& version = "0.6.1") {
    return UpdateRecord{"0.6.0", Offer{version, std::nullopt, std::nullopt, {url, signature}}};
  }

  boost::asio::thread_pool pool_{2};
  UpdateRelease release_;
};

TEST_F(UpdaterTest, TheCheckOffersOnlyAGreaterVersionWithAnArchiveForThisPlatform) {
  const std::string signature =
      release_.sign(release_.make_archive("a.tar.gz", Layout::Release), "version:0.6.1");
  struct Case {
    const char* version;
    bool with_archive;
    bool offered;
  };
  for (const Case c :
       {Case{"0.6.0", true, false}, Case{"0.5.9", true, false}, Case{"0.6.1", true, true},
        Case{"1.0.0", true, true}, Case{"0.6.1-beta.1", true, true}, Case{"0.6.1", false, false}}) {
    SCOPED_TRACE(std::string(c.version) + (c.with_archive ? "" : " without an archive"));
    release_.write_manifest("m.json", c.version,
                            c.with_archive ? release_.url("/files/a.tar.gz") : "", signature,
                            {{"date", "2025-06-01T09:30:00.25-02:30"}, {"notes", "Notes."}});
    const auto checked = check(release_.settings("/files/m.json"));
    ASSERT_TRUE(checked.has_value()) << checked.error();
    ASSERT_EQ(checked->has_value(), c.offered);
    if (!c.offered) continue;
    const UpdateRecord& found = **checked;
    EXPECT_EQ(found.current_version, "0.6.0");
    EXPECT_EQ(found.offer.version, c.version);
    EXPECT_EQ(found.offer.date, "2025-06-01 9:30:00.25 -02:30:00");
    EXPECT_EQ(found.offer.notes, "Notes.");
    EXPECT_EQ(found.offer.archive.url, release_.url("/files/a.tar.gz"));
    EXPECT_EQ(found.offer.archive.signature, signature);
  }

  // Failures carry the client's or the manifest's text.
  release_.write_manifest("bad.json", "six", release_.url("/files/a.tar.gz"), signature);
  struct Failure {
    std::string manifest;
    std::string starts;
  };
  for (const Failure& f : {Failure{"/status/404", "update check failed: the server answered 404"},
                           Failure{"/files/bad.json", "invalid update manifest: version six"},
                           Failure{"/redirect/2/files/m.json", ""}}) {
    SCOPED_TRACE(f.manifest);
    const auto checked = check(release_.settings(f.manifest));
    if (f.starts.empty()) {
      EXPECT_TRUE(checked.has_value()) << "redirects are followed: " << checked.error();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_TRUE(checked.error().starts_with(f.starts)) << checked.error();
  }
  auto untrusted = release_.settings();
  untrusted.ca_file.reset();
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);
  const auto refused = check(untrusted);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(refused.has_value());
  auto plain = release_.settings();
  plain.endpoint = "http://127.0.0.1:1/updates/latest.json";
  EXPECT_EQ(Updater::build(plain).error(),
            "the update endpoint is not an https URL: http://127.0.0.1:1/updates/latest.json");
  auto no_key = release_.settings();
  no_key.public_key = "";
  EXPECT_TRUE(Updater::build(no_key).error().starts_with("the update public key is invalid: "));
}

TEST_F(UpdaterTest, TheInstallPutsTheArchivesExecutableInPlace) {
  const std::string archive = release_.make_archive("a.tar.gz", Layout::Release);
  const std::string signature = release_.sign(archive, "timestamp:1 version:0.6.1");
  const auto size = std::filesystem::file_size(release_.root() / archive);
  struct Case {
    const char* what;
    std::string path;
    std::optional<std::uint64_t> total;
  };
  for (const Case& c : {Case{"a length", "/files/a.tar.gz", size},
                        Case{"no length", "/unsized/a.tar.gz", std::nullopt},
                        Case{"five redirects", "/redirect/4/files/a.tar.gz", size}}) {
    SCOPED_TRACE(c.what);
    testing::write_file(release_.executable(), std::string(UpdateRelease::kOld));
    const auto installed = install(release_.settings(), record(release_.url(c.path), signature));
    ASSERT_TRUE(installed.result.has_value()) << installed.result.error();
    EXPECT_EQ(testing::read_file(release_.executable()), UpdateRelease::kNew);
    struct stat st {};
    ASSERT_EQ(::stat(release_.executable().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::uint64_t received = 0;
    for (const auto chunk : installed.chunks) received += chunk;
    EXPECT_EQ(received, size);
    for (const auto& total : installed.totals) EXPECT_EQ(total, c.total);
    EXPECT_EQ(installed.finished, 1);
    EXPECT_TRUE(release_.leftovers().empty());
  }

  // The running process keeps the file it started from: the old inode stays readable.
  testing::write_file(release_.executable(), std::string(UpdateRelease::kOld));
  std::ifstream old_file(release_.executable(), std::ios::binary);
  ASSERT_TRUE(install(release_.settings(), record(release_.url("/files/a.tar.gz"), signature))
                  .result.has_value());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_file), {}), UpdateRelease::kOld);
}

TEST_F(UpdaterTest, RefusedUpdatesLeaveTheExecutableAndNothingElse) {
  const std::string good = release_.make_archive("good.tar.gz", Layout::Release);
  const std::string signature = release_.sign(good, "timestamp:1 version:0.6.1");
  // Signed, then replaced on the server by other bytes.
  release_.make_archive("swapped.tar.gz", Layout::Release);
  const std::string swapped_signature = release_.sign("swapped.tar.gz", "version:0.6.1");
  release_.make_archive("swapped.tar.gz", Layout::Release, "#!/bin/sh\necho evil\n");
  // The trusted comment changed after signing.
  std::string resigned = *common::base64_decode(signature);
  resigned.replace(resigned.find("timestamp:1"), 11, "timestamp:2");
  const std::string tampered = common::base64_encode(resigned);
  release_.truncated_copy(good, "truncated.tar.gz");

  struct Case {
    const char* what;
    std::string url;
    std::string signature;
    std::string error;
    std::string version = "0.6.1";
  };
  const auto served = [&](const std::string& layout_name, Layout layout) {
    const std::string name = release_.make_archive(layout_name, layout);
    return Case{layout_name.c_str(), release_.url("/files/" + name),
                release_.sign(name, "version:0.6.1"), "the update archive holds "};
  };
  std::vector<Case> cases = {
      {"a bad archive signature", release_.url("/files/swapped.tar.gz"), swapped_signature,
       "the update signature does not verify"},
      {"a bad global signature", release_.url("/files/good.tar.gz"), tampered,
       "the update's trusted comment signature does not verify"},
      {"another key", release_.url("/files/good.tar.gz"),
       release_.sign(good, "version:0.6.1", "other"), "the update was signed with another key"},
      {"another version signed", release_.url("/files/good.tar.gz"),
       release_.sign(good, "version:0.6.0"), "the signed update is not version 0.6.2", "0.6.2"},
      {"an http archive URL", "http://127.0.0.1:1/good.tar.gz", signature,
       "the update archive URL is not https: http://127.0.0.1:1/good.tar.gz"},
      {"a redirect to http", release_.url("/to-http/files/good.tar.gz"), signature,
       "the update download failed: protocol: "},
      {"six redirects", release_.url("/redirect/5/files/good.tar.gz"), signature,
       "the update download failed: protocol: "},
      {"a failure status", release_.url("/status/500"), signature,
       "the update download failed: the server answered 500"},
      {"a truncated archive", release_.url("/files/truncated.tar.gz"),
       release_.sign("truncated.tar.gz", "version:0.6.1"), "the update archive is damaged"},
      {"an empty archive", "", "", "the update archive holds no executable"},
  };
  cases.back().url = release_.url("/files/" + release_.make_archive("empty.tar.gz", Layout::Empty));
  cases.back().signature = release_.sign("empty.tar.gz", "version:0.6.1");
  const std::vector<std::pair<std::string, Layout>> layouts = {
      {"symlink.tar.gz", Layout::Symlink}, {"hardlink.tar.gz", Layout::HardLink},
      {"dotdot.tar.gz", Layout::DotDot},   {"absolute.tar.gz", Layout::Absolute},
      {"two.tar.gz", Layout::TwoFiles},    {"folder.tar.gz", Layout::Folder}};
  for (const auto& [name, layout] : layouts) cases.push_back(served(name, layout));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto installed = install(release_.settings(), record(c.url, c.signature, c.version));
    ASSERT_FALSE(installed.result.has_value());
    EXPECT_TRUE(installed.result.error().starts_with(c.error)) << installed.result.error();
    EXPECT_EQ(testing::read_file(release_.executable()), UpdateRelease::kOld);
    EXPECT_TRUE(release_.leftovers().empty());
  }
}

TEST_F(UpdaterTest, AStalledDownloadEndsAfterTheStallLimit) {
  const std::string archive = release_.make_archive("a.tar.gz", Layout::Release);
  auto settings = release_.settings();
  settings.stall_limit = std::chrono::seconds(1);
  const auto installed = install(
      settings, record(release_.url("/stall/a.tar.gz"), release_.sign(archive, "version:0.6.1")));
  ASSERT_FALSE(installed.result.has_value());
  EXPECT_TRUE(installed.result.error().starts_with("the update download failed: timeout: "))
      << installed.result.error();
  EXPECT_EQ(installed.finished, 0);
  EXPECT_EQ(testing::read_file(release_.executable()), UpdateRelease::kOld);
  EXPECT_TRUE(release_.leftovers().empty());
}

// Root writes into any folder, so as root the test runs itself again in a mount namespace of its
// own with the folder bound read-only.
TEST_F(UpdaterTest, AFolderThatCannotBeWrittenFailsTheInstallWithTheSystemsText) {
  const bool inside = std::getenv("TAMBERLOW_UNWRITABLE_INSIDE") != nullptr;
  if (::geteuid() == 0 && !inside) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto run = test_support::run_command(
        {"unshare", "-m", "env", "TAMBERLOW_UNWRITABLE_INSIDE=1", self.string(),
         "--gtest_filter=UpdaterTest.AFolderThatCannotBeWrittenFailsTheInstallWithTheSystemsText"},
        std::chrono::seconds(120), test_support::Stderr::discard);
    if (run.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << run.out;
    EXPECT_EQ(run.exit_code, 0) << run.out;
    return;
  }
  const std::string folder = release_.app_dir().string();
  if (inside) {
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"mount", "--bind", folder, folder},
          std::vector<std::string>{"mount", "-o", "remount,bind,ro", folder}}) {
      if (test_support::run_command(step, std::chrono::seconds(30), test_support::Stderr::discard)
              .exit_code != 0) {
        GTEST_SKIP() << "this test may not mount a file system";
      }
    }
  } else {
    std::filesystem::permissions(release_.app_dir(), std::filesystem::perms(0555));
  }
  const std::string archive = release_.make_archive("a.tar.gz", Layout::Release);
  const auto installed =
      install(release_.settings(),
              record(release_.url("/files/a.tar.gz"), release_.sign(archive, "version:0.6.1")));
  ASSERT_FALSE(installed.result.has_value());
  const std::string system_text = std::strerror(inside ? EROFS : EACCES);
  EXPECT_EQ(installed.result.error(), "the update cannot be downloaded: cannot create a file in " +
                                          folder + ": " + system_text);
  EXPECT_EQ(testing::read_file(release_.executable()), UpdateRelease::kOld);
  EXPECT_TRUE(release_.leftovers().empty());
  if (inside) {
    test_support::run_command({"umount", folder}, std::chrono::seconds(30),
                              test_support::Stderr::discard);
  }
}

}  // namespace
}  // namespace tamberlow::updater
