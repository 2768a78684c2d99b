#include "test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <random>

namespace tamberlow::content_encoding::testing {
namespace {

namespace fs = std::filesystem;

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

// Keeps the block size in front of each block so that unsized deletes can subtract it.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<std::size_t*>(block) = size;
  const std::size_t live = g_live.fetch_add(size) + size;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return block + kHeader;
}

void counted_free(void* pointer) {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}

Bytes deflate_with(const Bytes& payload, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  Bytes out(deflateBound(&zs, payload.size()) + 64);
  zs.next_in = const_cast<Bytef*>(payload.data());
  zs.avail_in = static_cast<uInt>(payload.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

TempDir::TempDir() {
  std::random_device rd;
  path_ = fs::temp_directory_path() /
          ("tamberlow-decoding-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Bytes to_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << path;
}

Bytes run_filter(const std::string& command, const Bytes& input, const TempDir& dir) {
  const fs::path in = dir.path() / "filter-in";
  const fs::path out = dir.path() / "filter-out";
  write_file(in, input);
  const std::string line = command + " < '" + in.string() + "' > '" + out.string() + "'";
  EXPECT_EQ(std::system(line.c_str()), 0) << line;
  return read_file(out);
}

Bytes run_producer(const std::string& pipeline, const TempDir& dir) {
  const fs::path out = dir.path() / "produced";
  const std::string line = "OUT='" + out.string() + "'; " + pipeline;
  EXPECT_EQ(std::system(line.c_str()), 0) << line;
  return read_file(out);
}

Bytes gzip_member(const Bytes& payload) {
  return deflate_with(payload, 16 + MAX_WBITS);
}
Bytes zlib_wrapped(const Bytes& payload) {
  return deflate_with(payload, MAX_WBITS);
}
Bytes raw_deflate(const Bytes& payload) {
  return deflate_with(payload, -MAX_WBITS);
}

Bytes text_payload(std::size_t size) {
  static constexpr std::array<std::string_view, 8> kWords = {
      "proxy ", "header ", "body ", "stream ", "chunk\n", "tls ", "request ", "response "};
  std::mt19937 rng(42);
  Bytes out;
  out.reserve(size + 16);
  while (out.size() < size) {
    const std::string_view word = kWords[rng() % kWords.size()];
    out.insert(out.end(), word.begin(), word.end());
  }
  out.resize(size);
  return out;
}

Bytes random_payload(std::size_t size) {
  std::mt19937 rng(7);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::size_t live_heap_bytes() {
  return g_live.load();
}
std::size_t peak_heap_bytes() {
  return g_peak.load();
}
void reset_peak_heap_bytes() {
  g_peak.store(g_live.load());
}

}  // namespace tamberlow::content_encoding::testing

// Counting replacements of the global allocation functions, so a test can see the most memory a
// decode held at once.
void* operator new(std::size_t size) {
  void* p = tamberlow::content_encoding::testing::counted_alloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return tamberlow::content_encoding::testing::counted_alloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return tamberlow::content_encoding::testing::counted_alloc(size);
}
void operator delete(void* p) noexcept {
  tamberlow::content_encoding::testing::counted_free(p);
}
void operator delete[](void* p) noexcept {
  tamberlow::content_encoding::testing::counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  tamberlow::content_encoding::testing::counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  tamberlow::content_encoding::testing::counted_free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  tamberlow::content_encoding::testing::counted_free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  tamberlow::content_encoding::testing::counted_free(p);
}
