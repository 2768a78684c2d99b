// Runs a libFuzzer entry point without libFuzzer (the sanitizer build uses g++, which has none):
// every seed file given, then a fixed number of random mutations of them (byte flips, inserted
// tokens of the formats the targets read, cuts, splices and repeats) from a fixed seed, so a
// failure repeats. The count of runs and their rate are printed.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The input being run, written out when a check or a sanitizer ends the process.
const std::string* g_current = nullptr;

void write_all(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The input in C escapes, with async-signal-safe calls only.
void report_current_input() {
  if (!g_current) return;
  static const char kHead[] = "\nthe failing input, escaped:\n\"";
  write_all(kHead, sizeof kHead - 1);
  static const char kHex[] = "0123456789abcdef";
  for (const char c : *g_current) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\' && b != '"') {
      write_all(&c, 1);
    } else {
      const char escaped[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
      write_all(escaped, 4);
    }
  }
  write_all("\"\n", 2);
}

extern "C" void on_fatal_signal(int signal) {
  report_current_input();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void run(const std::string& input) {
  g_current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  g_current = nullptr;
}

std::string mutate(std::string input, const std::vector<std::string>& seeds, std::mt19937& random) {
  static const std::string kPieces[] = {"{{",      "}}",
                                        "\x1F",    "a",
                                        " ",       "http://",
                                        "[",       "]",
                                        "@",       ":",
                                        "?",       "%",
                                        "\xC3",    "\xA0",
                                        "\n",      "\x7F",
                                        "\r\n",    "\r",
                                        "\0",      "\t",
                                        "{",       "}",
                                        "\"",      ",",
                                        "\\u",     "0x",
                                        ";",       "=",
                                        "-1",      "1e999",
                                        "ffff",    "0\r\n\r\n",
                                        "chunked", "\x16\x03\x01",
                                        "\xFF",    "%25",
                                        "::",      "65536"};
  const int steps = 1 + static_cast<int>(random() % 6);
  for (int i = 0; i < steps; ++i) {
    const size_t at = input.empty() ? 0 : random() % (input.size() + 1);
    switch (random() % 6) {
      case 0:
        if (!input.empty()) input[at % input.size()] = static_cast<char>(random());
        break;
      case 1: {
        const auto& piece = kPieces[random() % std::size(kPieces)];
        // The NUL piece is one byte, not an empty text.
        input.insert(at, piece.empty() ? std::string(1, '\0') : piece);
        break;
      }
      case 2:
        input.erase(at, random() % 8);
        break;
      case 3: {
        const auto& other = seeds[random() % seeds.size()];
        const size_t from = other.empty() ? 0 : random() % other.size();
        input.insert(at, other.substr(from, random() % 32));
        break;
      }
      case 4: {
        // A piece of the input repeated: many fields, deep nesting, long runs.
        const size_t from = input.empty() ? 0 : random() % input.size();
        const std::string piece = input.substr(from, 1 + random() % 16);
        std::string repeated;
        for (size_t n = random() % 64; n > 0; --n) repeated += piece;
        input.insert(at, repeated);
        break;
      }
      default:
        input.append(random() % 64, static_cast<char>('!' + random() % 90));
        break;
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " ITERATIONS SEED_DIR\n";
    return 2;
  }
  const long iterations = std::strtol(argv[1], nullptr, 10);
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(argv[2])) {
    std::ifstream file(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  if (seeds.empty()) {
    std::cerr << "no seeds in " << argv[2] << "\n";
    return 2;
  }
  // The sanitizers report through their own handlers; a failed check of a target traps.
  for (const int signal : {SIGABRT, SIGILL, SIGSEGV, SIGTRAP}) std::signal(signal, on_fatal_signal);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& seed : seeds) run(seed);
  std::mt19937 random(20260101);
  for (long i = 0; i < iterations; ++i) {
    run(mutate(seeds[static_cast<size_t>(i) % seeds.size()], seeds, random));
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double runs = static_cast<double>(seeds.size()) + static_cast<double>(iterations);
  std::cout << seeds.size() << " seeds and " << iterations << " mutations ran clean in "
            << took.count() << " s (" << static_cast<long>(runs / took.count()) << " runs/s)\n";
  return 0;
}
