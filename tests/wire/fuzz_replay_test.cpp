// Runs a fuzz target's entry point over its seeds and a fixed series of mutations of them, so
// that the targets' invariants are checked by every test run, not only by fuzzing sessions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// Supplied by the fuzz target linked into the test program. Its return value is ignored below, so
// a broken invariant shows up only if the target ends the process or throws.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

// Takes each entry directly under the target's seed directory as one input, without descending
// further. A missing directory makes the iterator throw, which fails the test. Without
// QF_SOURCE_DIR the path is relative to the working directory.
std::vector<Input> readSeeds() {
  const char* src = std::getenv("QF_SOURCE_DIR");
  std::filesystem::path dir = std::filesystem::path(src ? src : ".") / "fuzz" / "seeds" / QF_FUZZ_NAME;
  std::vector<Input> seeds;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  return seeds;
}

// Applies one to four random edits in a row to a copy of one seed. seeds must not be empty,
// because pick returns 0 for an empty range and the index would then be out of bounds.
Input mutate(const std::vector<Input>& seeds, std::mt19937& rng) {
  // A plain remainder keeps the series equal across standard libraries, whose distribution classes
  // may turn the same generator output into different numbers.
  auto pick = [&](size_t n) { return n == 0 ? size_t(0) : size_t(rng() % n); };
  Input in = seeds[pick(seeds.size())];
  int rounds = 1 + int(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 7) {
      case 0:
        if (!in.empty()) in[pick(in.size())] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1: {
        static constexpr uint8_t kInteresting[] = {0, 1, 0x7f, 0x80, 0xff, '"', '\\', '{', '}', '[', ']', ',', ':',
                                                  '#', '/', '%', '@', '.', ' ', '-', '_', 'A'};
        if (!in.empty()) in[pick(in.size())] = kInteresting[pick(sizeof kInteresting)];
        break;
      }
      case 2: {
        // The extra 1 allows an insert at the very end, and makes this edit work on an empty
        // input.
        size_t at = pick(in.size() + 1);
        size_t n = 1 + pick(8);
        Input ins(n);
        for (auto& b : ins) b = uint8_t(rng());
        in.insert(in.begin() + ptrdiff_t(at), ins.begin(), ins.end());
        break;
      }
      case 3:
        if (!in.empty()) {
          size_t at = pick(in.size());
          size_t n = std::min(in.size() - at, 1 + pick(16));
          in.erase(in.begin() + ptrdiff_t(at), in.begin() + ptrdiff_t(at + n));
        }
        break;
      case 4:
        in.resize(pick(in.size() + 1));
        break;
      case 5: {
        const Input& other = seeds[pick(seeds.size())];
        size_t from = pick(other.size() + 1);
        // Joins a random front part of this input to a random tail of a seed; either may be empty.
        in.resize(pick(in.size() + 1));
        in.insert(in.end(), other.begin() + ptrdiff_t(from), other.end());
        break;
      }
      case 6:
        if (!in.empty()) {
          size_t at = pick(in.size());
          size_t n = std::min(in.size() - at, 1 + pick(32));
          // The piece is copied first because a vector cannot insert a range of its own elements.
          Input copy(in.begin() + ptrdiff_t(at), in.begin() + ptrdiff_t(at + n));
          in.insert(in.begin() + ptrdiff_t(pick(in.size() + 1)), copy.begin(), copy.end());
        }
        break;
    }
  }
  return in;
}

TEST(FuzzReplay, SeedsAndMutations) {
  std::vector<Input> seeds = readSeeds();
  ASSERT_FALSE(seeds.empty());
  for (const Input& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  // QF_FUZZ_ITERATIONS runs a longer series by hand.
  long iterations = QF_FUZZ_ITERATIONS;
  // Text that is not a number reads as 0, which leaves only the seeds to run.
  if (const char* env = std::getenv("QF_FUZZ_ITERATIONS")) iterations = std::strtol(env, nullptr, 10);
  std::mt19937 rng(20261215);
  for (long i = 0; i < iterations; ++i) {
    Input in = mutate(seeds, rng);
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
}

}  // namespace
