#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tamberlow/content_encoding/content_decoder.hpp"

namespace tamberlow::content_encoding::testing {

// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Bytes to_bytes(std::string_view text);
Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& bytes);

// Runs `command` (a fixed tool invocation of the test) with `input` on standard input and
// returns its standard output; fails the test when the command fails.
Bytes run_filter(const std::string& command, const Bytes& input, const TempDir& dir);
// Runs a shell pipeline that writes its output to "$OUT" and returns that output.
Bytes run_producer(const std::string& pipeline, const TempDir& dir);

// Encoders made with zlib.
Bytes gzip_member(const Bytes& payload);
Bytes zlib_wrapped(const Bytes& payload);
Bytes raw_deflate(const Bytes& payload);

// Compressible text of `size` bytes: words drawn from a small list, deterministic.
Bytes text_payload(std::size_t size);
// Incompressible bytes, deterministic.
Bytes random_payload(std::size_t size);

// Bytes allocated with operator new and not yet freed, process-wide.
std::size_t live_heap_bytes();
// Largest value of live_heap_bytes() since the last reset.
std::size_t peak_heap_bytes();
void reset_peak_heap_bytes();

}  // namespace tamberlow::content_encoding::testing
