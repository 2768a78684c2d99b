#include "tamberlow/window_shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamberlow/window_shell/config.hpp"

namespace tamberlow::window_shell {
namespace {

std::vector<std::uint8_t> brotli(const std::string& text) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

constexpr char kPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src ipc:; object-src 'none'; "
    "base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

class ServeAsset : public testing::Test {
 protected:
  const std::string big_ = std::string(200000, 'x') + "end";
  const std::vector<std::uint8_t> page_ = brotli("<html>page</html>");
  const std::vector<std::uint8_t> other_page_ = brotli("<html>other</html>");
  const std::vector<std::uint8_t> script_ = brotli(big_);
  const std::vector<std::uint8_t> font_ = brotli(std::string("wOF2\0\1", 6));
  const std::vector<std::uint8_t> broken_{1, 2, 3, 4};
  const std::string_view hashes_[1] = {"'sha256-abc='"};
  const EmbeddedAsset entries_[5] = {
      {"/index.html", AssetKind::Html, page_, {}},
      {"/other.html", AssetKind::Html, other_page_, hashes_},
      {"/assets/index-1.js", AssetKind::JavaScript, script_, {}},
      {"/assets/a.woff2", AssetKind::Woff2, font_, {}},
      {"/assets/broken.css", AssetKind::Css, broken_, {}},
  };
  const AssetTable table_{entries_};
};

TEST_F(ServeAsset, GivesTheExactEntryDecompressedWithItsType) {
  struct Case {
    const char* path;
    const char* type;
    std::string body;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<html>page</html>"},
      {"/index.html", "text/html; charset=utf-8", "<html>page</html>"},
      {"/assets/index-1.js", "text/javascript; charset=utf-8", big_},
      {"/assets/a.woff2", "font/woff2", std::string("wOF2\0\1", 6)},
  };
  for (const auto& c : cases) {
    auto file = serve_asset(table_, c.path, false);
    ASSERT_TRUE(file) << c.path;
    EXPECT_EQ(file->content_type, c.type) << c.path;
    EXPECT_EQ(file->body, c.body) << c.path;
  }
}

TEST_F(ServeAsset, PagesCarryThePolicyExtendedByTheirHashes) {
  EXPECT_EQ(serve_asset(table_, "/index.html", false)->content_security_policy, kPolicy);
  EXPECT_EQ(serve_asset(table_, "/other.html", false)->content_security_policy,
            std::string(kPolicy).replace(std::string(kPolicy).find("script-src 'self'") + 17, 0,
                                         " 'sha256-abc='"));
  EXPECT_EQ(serve_asset(table_, "/assets/index-1.js", false)->content_security_policy, "");
}

TEST_F(ServeAsset, AnythingButAnExactPathIsNotFound) {
  for (const char* path :
       {"/index.htm", "/INDEX.html", "index.html", "/assets/", "/assets", "/assets/../index.html",
        "//index.html", "/index.html/", "/assets/index-1.js.map"}) {
    auto file = serve_asset(table_, path, false);
    ASSERT_FALSE(file) << path;
    EXPECT_EQ(file.error(), ServeError::NotFound) << path;
  }
}

TEST_F(ServeAsset, CorruptDataIsAnErrorNotAPartialFile) {
  auto file = serve_asset(table_, "/assets/broken.css", false);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), ServeError::Corrupt);
}

TEST(ContentSecurityPolicy, DevelopmentFormIsLooser) {
  EXPECT_EQ(content_security_policy({}, true),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src ipc: "
            "http://127.0.0.1:1420 ws://127.0.0.1:1420; object-src 'none'; base-uri 'self'; "
            "form-action 'self'");
}

TEST(GenerateConfig, MainWindowAndIdentity) {
  const auto config = generate_config(AssetTable{});
  EXPECT_EQ(config.product_name, "Tamberlow");
  EXPECT_EQ(config.version, "0.6.0");
  EXPECT_EQ(config.identifier, "com.oxbrindle.tamberlow");
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.title, "Tamberlow");
  EXPECT_EQ(config.window.url, "tamberlow://app/index.html");
  EXPECT_EQ(std::make_pair(config.window.width, config.window.height), std::make_pair(1440, 900));
  EXPECT_EQ(std::make_pair(config.window.min_width, config.window.min_height),
            std::make_pair(1080, 680));
  EXPECT_EQ(config.icon_rgba.size(), 4096u);
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  EXPECT_TRUE(config.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(config.updater.endpoints[0].ends_with("/updates/latest.json"));
  // The base64 text of a two-line key file whose key line holds 42 bytes.
  EXPECT_EQ(config.updater.public_key.size(), 152u);
}

}  // namespace
}  // namespace tamberlow::window_shell
