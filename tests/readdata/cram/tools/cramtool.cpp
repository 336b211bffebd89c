// cramtool: a test-only tool over the CRAM codec (not installed). It walks,
// prints and writes CRAM files through the codec alone, and runs the long
// corruption loops that scripts/cram-fuzz.sh drives under the sanitizers.
//
//   cramtool fuzz-rans ROUNDS SEED     mutated and cut rANS streams

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "readdata/cram/Rans.h"

namespace {

using Bytes = std::vector<unsigned char>;

int usage() {
  fprintf(stderr, "usage: cramtool fuzz-rans ROUNDS SEED\n");
  return 2;
}

// Valid streams of varied shapes, both orders.
std::vector<std::pair<Bytes, uint32_t>> ransSeeds(std::mt19937& rng) {
  std::vector<Bytes> inputs;
  inputs.push_back({'x'});
  inputs.push_back(Bytes(3, 'a'));
  inputs.push_back(Bytes(1000, 'q'));
  Bytes text;
  while (text.size() < 5000) {
    std::string w = "read" + std::to_string(rng() % 1000) + ":ACGT\t";
    text.insert(text.end(), w.begin(), w.end());
  }
  inputs.push_back(text);
  Bytes random(4000);
  for (auto& b : random) b = static_cast<unsigned char>(rng());
  inputs.push_back(random);
  Bytes skew(20000);
  for (auto& b : skew) b = rng() % 50 ? 'F' : static_cast<unsigned char>(rng());
  inputs.push_back(skew);
  std::vector<std::pair<Bytes, uint32_t>> out;
  for (const Bytes& in : inputs) {
    for (int order : {0, 1}) {
      uint32_t n = 0;
      unsigned char* p = rans_compress(in.data(), static_cast<uint32_t>(in.size()), &n, order);
      if (!p) continue;
      out.push_back({Bytes(p, p + n), static_cast<uint32_t>(in.size())});
      free(p);
    }
  }
  return out;
}

int fuzzRans(long rounds, unsigned seed) {
  std::mt19937 rng(seed);
  auto seeds = ransSeeds(rng);
  long accepted = 0;
  for (long r = 0; r < rounds; ++r) {
    const auto& [stream, size] = seeds[static_cast<size_t>(rng()) % seeds.size()];
    Bytes m = stream;
    switch (rng() % 4) {
      case 0:  // flip bytes anywhere
        for (int k = 1 + static_cast<int>(rng() % 8); k > 0; --k)
          m[rng() % m.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
        break;
      case 1:  // flip bytes after the prefix, keep the sizes coherent
        for (int k = 1 + static_cast<int>(rng() % 8); k > 0; --k)
          m[9 + rng() % (m.size() - 9)] ^= static_cast<unsigned char>(1 + rng() % 255);
        break;
      case 2: {  // cut, with the stored size fixed up or not
        m.resize(rng() % m.size());
        if (m.size() >= 9 && rng() % 2) {
          uint32_t body = static_cast<uint32_t>(m.size() - 9);
          memcpy(&m[1], &body, 4);
        }
        break;
      }
      default: {  // random bytes inserted
        size_t at = rng() % m.size();
        for (int k = 1 + static_cast<int>(rng() % 16); k > 0; --k)
          m.insert(m.begin() + static_cast<long>(at), static_cast<unsigned char>(rng()));
        if (rng() % 2) {
          uint32_t body = static_cast<uint32_t>(m.size() - 9);
          memcpy(&m[1], &body, 4);
        }
        break;
      }
    }
    // Copy to an exact-size heap buffer so that AddressSanitizer sees any
    // read past the end.
    unsigned char* exact = static_cast<unsigned char*>(malloc(m.size() ? m.size() : 1));
    memcpy(exact, m.data(), m.size());
    uint32_t n = 0;
    unsigned char* out = rans_uncompress(exact, static_cast<uint32_t>(m.size()), &n, rng() % 2 ? size : kRansAnySize);
    if (out) {
      ++accepted;
      free(out);
    }
    free(exact);
  }
  printf("fuzz-rans: %ld rounds, %ld decoded, no fault\n", rounds, accepted);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "fuzz-rans" && argc == 4) return fuzzRans(strtol(argv[2], nullptr, 10), static_cast<unsigned>(strtoul(argv[3], nullptr, 10)));
  return usage();
}
