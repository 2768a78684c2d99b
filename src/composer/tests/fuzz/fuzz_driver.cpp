// Runs a libFuzzer entry point without libFuzzer: every seed file given, then a fixed number of
// random mutations of them (byte flips, inserted separators and braces, cuts and splices) from a
// fixed seed, so a failure repeats.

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

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string mutate(std::string input, const std::vector<std::string>& seeds, std::mt19937& random) {
  static const std::string kPieces[] = {"{{", "}}", "\x1F", "a", " ",    "http://", "[",  "]",
                                        "@",  ":",  "?",    "%", "\xC3", "\xA0",    "\n", "\x7F"};
  const int steps = 1 + static_cast<int>(random() % 6);
  for (int i = 0; i < steps; ++i) {
    const size_t at = input.empty() ? 0 : random() % (input.size() + 1);
    switch (random() % 5) {
      case 0:
        if (!input.empty()) input[at % input.size()] = static_cast<char>(random());
        break;
      case 1:
        input.insert(at, kPieces[random() % std::size(kPieces)]);
        break;
      case 2:
        input.erase(at, random() % 8);
        break;
      case 3: {
        const auto& other = seeds[random() % seeds.size()];
        const size_t from = other.empty() ? 0 : random() % other.size();
        input.insert(at, other.substr(from, random() % 32));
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
  for (const auto& seed : seeds) run(seed);
  std::mt19937 random(20260101);
  for (long i = 0; i < iterations; ++i) {
    run(mutate(seeds[static_cast<size_t>(i) % seeds.size()], seeds, random));
  }
  std::cout << seeds.size() << " seeds and " << iterations << " mutations ran clean\n";
  return 0;
}
