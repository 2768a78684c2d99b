// Build step: compresses every built interface file with brotli and writes the asset table as a
// C++ source plus an assembler file that pulls the compressed bytes in with .incbin (a byte-array
// literal of the ~0.5 MB script would compile far more slowly).
//
// embed_assets <dist folder> <output folder>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_if_changed(const fs::path& path, const std::string& text) {
  if (fs::exists(path) && read_file(path) == text) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

const char* kind_of(const fs::path& path) {
  static const std::map<std::string, const char*> kinds = {
      {".html", "Html"}, {".js", "JavaScript"}, {".css", "Css"},
      {".png", "Png"},   {".woff2", "Woff2"},   {".svg", "Svg"}};
  auto it = kinds.find(path.extension().string());
  return it == kinds.end() ? nullptr : it->second;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The CSP sources of the page's inline scripts.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> hashes;
  const std::string folded = lower(html);
  size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    const size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    const size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    const std::string tag = folded.substr(at, tag_end - at);
    if (tag.find(" src=") == std::string::npos && close > tag_end + 1) {
      const std::string body = html.substr(tag_end + 1, close - tag_end - 1);
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
      unsigned char b64[64];
      const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
      hashes.push_back("'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'");
    }
    at = close;
  }
  return hashes;
}

std::string compress(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = 16;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_assets <dist folder> <output folder>\n");
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path out = argv[2];
  fs::create_directories(out / "blobs");

  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty() || !fs::exists(dist / "index.html")) {
    std::fprintf(stderr, "embed_assets: %s holds no built interface\n", dist.c_str());
    return 1;
  }

  std::ostringstream asm_text, table, hashes;
  asm_text << "\t.section .rodata\n";
  table << "#include <cstdint>\n#include <string_view>\n\n"
           "#include \"tamberlow/window_shell/app.hpp\"\n\n";
  std::ostringstream entries;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    const char* kind = kind_of(file);
    const std::string path = "/" + fs::relative(file, dist).generic_string();
    if (!kind) {
      std::fprintf(stderr, "embed_assets: no content type for %s\n", path.c_str());
      return 1;
    }
    const std::string data = read_file(file);
    const std::string packed = compress(data);
    if (packed.empty() && !data.empty()) {
      std::fprintf(stderr, "embed_assets: cannot compress %s\n", path.c_str());
      return 1;
    }
    const fs::path blob = out / "blobs" / (std::to_string(i) + ".br");
    if (!write_if_changed(blob, packed)) return 1;
    const std::string sym = "tamberlow_asset_" + std::to_string(i);
    asm_text << "\t.balign 16\n\t.global " << sym << "\n\t.type " << sym << ", @object\n"
             << sym << ":\n\t.incbin " << quoted(fs::absolute(blob).string()) << "\n\t.global "
             << sym << "_end\n"
             << sym << "_end:\n";
    table << "extern \"C\" const std::uint8_t " << sym << "[];\n"
          << "extern \"C\" const std::uint8_t " << sym << "_end[];\n";
    std::string hash_span = "{}";
    if (std::string(kind) == "Html") {
      const auto page_hashes = inline_script_hashes(data);
      hashes << "constexpr std::string_view kHashes" << i << "[] = {\"\"";
      for (const auto& h : page_hashes) hashes << ", " << quoted(h);
      hashes << "};\n";
      hash_span = "std::span(kHashes" + std::to_string(i) + ").subspan(1)";
    }
    entries << "      {" << quoted(path) << ", AssetKind::" << kind << ", {" << sym << ", " << sym
            << "_end}, " << hash_span << "},\n";
  }
  asm_text << "\t.section .note.GNU-stack,\"\",@progbits\n";
  table << "\nnamespace tamberlow::window_shell {\n\nnamespace {\n\n"
        << hashes.str() << "\nconst EmbeddedAsset kEntries[] = {\n"
        << entries.str() << "};\n\n}  // namespace\n\n"
        << "const AssetTable& embedded_assets() {\n"
           "  static const AssetTable table{kEntries};\n  return table;\n}\n\n"
           "}  // namespace tamberlow::window_shell\n";

  // The assembler file is always rewritten: its object depends on the blobs it pulls in, which
  // the build cannot see through .incbin.
  if (!(std::ofstream(out / "embedded_assets.S", std::ios::trunc) << asm_text.str()) ||
      !write_if_changed(out / "embedded_assets.cpp", table.str())) {
    std::fprintf(stderr, "embed_assets: cannot write into %s\n", out.c_str());
    return 1;
  }
  return 0;
}
