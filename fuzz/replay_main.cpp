// A libFuzzer-compatible driver for builds without libFuzzer: replays every
// file of the corpus folders given on the command line through
// LLVMFuzzerTestOneInput, then a fixed number of pseudo-random mutations of
// them from a fixed seed, so the run is bounded and repeatable. A failed
// check inside the target aborts, which fails the test.
//
//   replay CORPUS_DIR... [--runs=N] [--seed=S]
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "scratch_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

std::vector<std::string> ReadCorpus(const std::string& folder) {
  std::vector<std::string> inputs;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  keywarden::fuzz::Require(dir != nullptr, "open corpus folder", folder);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  std::sort(names.begin(), names.end());  // a repeatable order
  for (const std::string& name : names) {
    inputs.push_back(keywarden::scratch::FileText(folder + "/" + name));
  }
  return inputs;
}

// One of a few simple mutations of `input`, or a splice with `other`.
std::string Mutate(std::string input, const std::string& other, std::mt19937_64& rng) {
  const auto pick = [&rng](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  const int rounds = 1 + static_cast<int>(rng() % 4);
  static constexpr std::string_view kTokens[] = {
      "\"", "\\", "[", "]", "{", "}", ",", ":", "null", "-1", "0", "2147483648",
      "9223372036854775808", "1.5", "1e400", "\xff", "\xc3\x28", "%", "_", "\n", "=",
      "id=", "msg=", "client_id=", "token_expired=", " limit ", " offset "};
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (!input.empty()) input[pick(input.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // set a byte
        if (!input.empty()) input[pick(input.size())] = static_cast<char>(rng());
        break;
      case 2:  // insert a token
        input.insert(pick(input.size() + 1), kTokens[pick(std::size(kTokens))]);
        break;
      case 3:  // erase a run
        if (!input.empty()) {
          const size_t at = pick(input.size());
          input.erase(at, 1 + pick(std::min<size_t>(8, input.size() - at)));
        }
        break;
      case 4:  // splice with another input
        input = input.substr(0, pick(input.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
      default:  // duplicate a run
        if (!input.empty()) {
          const size_t at = pick(input.size());
          input.insert(at, input.substr(at, 1 + pick(16)));
        }
        break;
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  unsigned long runs = 2000;
  unsigned long long seed = 20240601;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--runs=")) {
      runs = std::strtoul(argv[i] + 7, nullptr, 10);
    } else if (arg.starts_with("--seed=")) {
      seed = std::strtoull(argv[i] + 7, nullptr, 10);
    } else {
      for (std::string& input : ReadCorpus(argv[i])) corpus.push_back(std::move(input));
    }
  }
  keywarden::fuzz::Require(!corpus.empty(), "a non-empty seed corpus");
  for (const std::string& input : corpus) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  std::mt19937_64 rng(seed);
  for (unsigned long i = 0; i < runs; ++i) {
    const std::string input =
        Mutate(corpus[rng() % corpus.size()], corpus[rng() % corpus.size()], rng);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  std::printf("replayed %zu corpus inputs and %lu mutations (seed %llu)\n", corpus.size(), runs,
              seed);
  return 0;
}
