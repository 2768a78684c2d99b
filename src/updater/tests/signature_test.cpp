// Archives signed with minisign under test keys, checked the way an install checks them.

#include "tamberlow/updater/signature.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tamberlow/common/encoding.hpp"
#include "test_support/command.hpp"

namespace tamberlow::updater {
namespace {

namespace fs = std::filesystem;
using test_support::run_command;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ArchiveSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tamberlow-signature-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "archive", std::ios::binary) << "the archive's bytes";
    make_key("release");
    make_key("other");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void make_key(const std::string& name) {
    const auto made = run_command({"minisign", "-G", "-W", "-p", (dir_ / (name + ".pub")).string(),
                                   "-s", (dir_ / (name + ".key")).string()},
                                  std::chrono::seconds(30), test_support::Stderr::discard);
    ASSERT_EQ(made.exit_code, 0);
  }
  // The signature file's text, base64 as a manifest carries it.
  std::string sign(const std::string& key, const std::string& comment, bool legacy = false) {
    const fs::path signature = dir_ / "archive.minisig";
    std::vector<std::string> args = {"minisign", "-S",
                                     "-s",       (dir_ / (key + ".key")).string(),
                                     "-m",       (dir_ / "archive").string(),
                                     "-x",       signature.string(),
                                     "-t",       comment};
    if (legacy) args.push_back("-l");
    const auto signed_ = run_command(args, std::chrono::seconds(30), test_support::Stderr::discard);
    EXPECT_EQ(signed_.exit_code, 0);
    return common::base64_encode(read_file(signature));
  }
  PublicKey key(const std::string& name) {
    auto parsed = PublicKey::parse(common::base64_encode(read_file(dir_ / (name + ".pub"))));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(PublicKey{});
  }
  std::expected<void, std::string> verify(const std::string& signature_text,
                                          std::string_view version = "0.6.1") {
    auto signature = ArchiveSignature::parse(signature_text);
    if (!signature) return std::unexpected(signature.error());
    return verify_archive(key("release"), *signature, dir_ / "archive", version);
  }

  fs::path dir_;
};

TEST_F(ArchiveSignatureTest, OnlyTheReleaseKeyOverThisArchiveForThisVersionPasses) {
  EXPECT_TRUE(verify(sign("release", "version:0.6.1")));
  EXPECT_TRUE(verify(sign("release", "timestamp:1750000000\tversion:0.6.1\tfile:archive")));
  EXPECT_TRUE(verify(sign("release", "version:0.6.1", true))) << "the legacy form over the bytes";
  // The public key file itself, not only its base64 form.
  EXPECT_TRUE(PublicKey::parse(read_file(dir_ / "release.pub")));

  struct Case {
    std::string_view name;
    std::string signature;
    std::string_view version;
    std::string error;
  };
  const std::string good = sign("release", "version:0.6.1");
  std::string file = *common::base64_decode(good);
  // Another trusted comment under the same signatures: the global signature fails.
  std::string altered_comment = file;
  altered_comment.replace(altered_comment.find("version:0.6.1"), 13, "version:0.6.9");
  // One bit of the archive signature flipped.
  std::string altered_signature = file;
  const auto line = altered_signature.find('\n') + 1;
  altered_signature[line + 20] = altered_signature[line + 20] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"another key", sign("other", "version:0.6.1"), "0.6.1",
       "the update was signed with another key"},
      {"a comment naming another version", sign("release", "version:0.6.0"), "0.6.1",
       "the signed update is not version 0.6.1"},
      {"a comment naming a longer version", sign("release", "version:0.6.10"), "0.6.1",
       "the signed update is not version 0.6.1"},
      {"the comment altered", common::base64_encode(altered_comment), "0.6.1",
       "the update's trusted comment signature does not verify"},
      {"the signature altered", common::base64_encode(altered_signature), "0.6.1",
       "the update signature does not verify"},
      {"not base64", "%%%", "0.6.1", "the update signature is neither the file nor base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = verify(c.signature, c.version);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }

  // The archive changed after signing.
  std::ofstream(dir_ / "archive", std::ios::binary | std::ios::app) << "!";
  const auto changed = verify(good);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "the update signature does not verify");
}

}  // namespace
}  // namespace tamberlow::updater
