// Decode throughput of each coding against the command-line tools, and peak memory while
// decoding a decompression bomb under a limit. Run by hand; see README.md.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/content_encoding/content_decoder.hpp"

namespace {

namespace fs = std::filesystem;
using tamberlow::content_encoding::Bytes;
using tamberlow::content_encoding::ContentDecoder;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr std::size_t kStreamChunk = 64 * 1024;
constexpr std::size_t kReadLimit = 67'108'864;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// Text in the shape of a JSON API response: repeated keys, varied values.
Bytes json_like_payload(std::size_t size) {
  static constexpr std::array<std::string_view, 6> kKeys = {"id",     "name",   "status",
                                                            "amount", "region", "updated_at"};
  std::mt19937 rng(1);
  std::string text = "[";
  while (text.size() < size) {
    text += "{";
    for (std::string_view key : kKeys) {
      text += "\"";
      text += key;
      text += "\":\"";
      text += std::to_string(rng() % 100000);
      text += "-";
      text += std::to_string(rng() % 997);
      text += "\",";
    }
    text.back() = '}';
    text += ",\n";
  }
  text.resize(size);
  return Bytes(text.begin(), text.end());
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename F>
double best_of(F&& f) {
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

std::size_t decode_streamed(std::string_view header, const Bytes& body) {
  auto decoder = ContentDecoder::from_header(header, ContentDecoder::kNoLimit);
  std::size_t total = 0;
  for (std::size_t at = 0; at < body.size(); at += kStreamChunk) {
    const std::size_t n = std::min(kStreamChunk, body.size() - at);
    if (!decoder->push(std::span(body).subspan(at, n))) return 0;
    total += decoder->take_output().size();
  }
  if (!decoder->finish()) return 0;
  return total + decoder->take_output().size();
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Child mode: decode one bomb under the read limit and report this process's peak memory.
int measure_bomb(std::string_view header, const fs::path& file) {
  const Bytes bomb = read_file(file);
  const long before = max_rss_kib();
  const auto start = Clock::now();
  auto decoded = ContentDecoder::decode_limited(header, bomb, kReadLimit);
  const double took = seconds_since(start);
  const long after = max_rss_kib();
  std::printf(
      "  %-5s bomb %8zu bytes -> %s %zu bytes in %.3f s; max RSS %.1f MiB (%.1f MiB before)\n",
      std::string(header).c_str(), bomb.size(),
      decoded && decoded->truncated ? "truncated" : "NOT truncated",
      decoded ? decoded->bytes.size() : 0, took, after / 1024.0, before / 1024.0);
  return decoded ? 0 : 1;
}

struct Coding {
  const char* header;
  const char* compress;  // reads stdin, writes stdout
  const char* decompress_tool;
  const char* extension;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--bomb") return measure_bomb(argv[2], argv[3]);
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;

  const fs::path dir =
      fs::temp_directory_path() / ("tamberlow-decode-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path plain = dir / "payload.json";
  write_file(plain, json_like_payload(mib << 20));

  const std::array<Coding, 4> codings = {{
      {"gzip", "gzip -6 -c", "gzip -dc", "gz"},
      {"br", "brotli -q 5 -c", "brotli -dc", "br"},
      {"br", "brotli -q 11 -w 22 -c", "brotli -dc", "br11"},
      {"zstd", "zstd -q -3 -c", "zstd -q -dc", "zst"},
  }};

  std::printf("payload: %zu MiB of JSON-like text; best of %d runs; MB/s of decoded output\n", mib,
              kRuns);
  std::printf("  %-22s %9s %10s %10s %10s %10s\n", "coding", "ratio", "one call", "limited",
              "streamed", "tool");
  for (const Coding& c : codings) {
    const fs::path packed = dir / (std::string("payload.") + c.extension);
    if (!run(std::string(c.compress) + " < '" + plain.string() + "' > '" + packed.string() + "'")) {
      std::fprintf(stderr, "compressing with %s failed\n", c.compress);
      return 1;
    }
    const Bytes body = read_file(packed);
    const double size_mb = static_cast<double>(mib << 20) / 1e6;

    std::size_t decoded = 0;
    const double one_call = best_of([&] {
      auto d = ContentDecoder::decode_limited(c.header, body, ContentDecoder::kNoLimit);
      decoded = d ? d->bytes.size() : 0;
    });
    // With a limit the output is reserved once rather than grown by doubling.
    const double limited = best_of([&] {
      auto d = ContentDecoder::decode_limited(c.header, body, mib << 20);
      decoded = d ? d->bytes.size() : 0;
    });
    if (decoded != mib << 20) {
      std::fprintf(stderr, "%s decoded to %zu bytes\n", c.compress, decoded);
      return 1;
    }
    const double streamed = best_of([&] { decoded = decode_streamed(c.header, body); });
    const std::string tool_line =
        std::string(c.decompress_tool) + " '" + packed.string() + "' > /dev/null";
    const double tool = best_of([&] { run(tool_line); });

    const double ratio = static_cast<double>(mib << 20) / static_cast<double>(body.size());
    std::printf("  %-22s %8.1fx %10.0f %10.0f %10.0f %10.0f\n", c.compress, ratio,
                size_mb / one_call, size_mb / limited, size_mb / streamed, size_mb / tool);
  }

  std::printf(
      "bombs: 1 GiB of zeros, decode_limited with the %zu-byte limit, each in a fresh process\n",
      kReadLimit);
  const std::array<std::pair<const char*, const char*>, 3> bombs = {{
      {"zstd", "zstd -q -c"},
      {"br", "brotli -q 5 -c"},
      {"gzip", "gzip -1 -c"},
  }};
  for (const auto& [header, compress] : bombs) {
    const fs::path file = dir / (std::string("bomb.") + header);
    if (!run("dd if=/dev/zero bs=1M count=1024 status=none | " + std::string(compress) + " > '" +
             file.string() + "'")) {
      std::fprintf(stderr, "making the %s bomb failed\n", header);
      return 1;
    }
    std::fflush(stdout);
    std::string child = "'";
    child += fs::read_symlink("/proc/self/exe").string();
    child += "' --bomb ";
    child += header;
    child += " '";
    child += file.string();
    child += "'";
    run(child);
  }

  fs::remove_all(dir);
  return 0;
}
