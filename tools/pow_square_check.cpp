// Counts the inputs for which the C library's pow(x, 2.0) differs from the exact square x * x
// rounded once, and prints a hash of all its results, so that libraries, CPUs and code paths
// can be compared. This is why the cost squares by multiplying.
//   pow_square_check [count]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {
// Through a volatile pointer, so that the compiler cannot replace the call by x * x.
double (*volatile libraryPow)(double, double) = std::pow;
}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 20000000;
  std::mt19937_64 rng(88172645463325252ULL);
  long differ = 0;
  std::uint64_t hash = 0xcbf29ce484222325;
  for (long i = 0; i < count; ++i) {
    // Any sign and mantissa, exponents within 2^-20 .. 2^20.
    const std::uint64_t exponent = 1023 - 20 + rng() % 40;
    const std::uint64_t bits = (rng() & 0x800FFFFFFFFFFFFFULL) | (exponent << 52);
    double x;
    std::memcpy(&x, &bits, sizeof x);
    const double p = libraryPow(x, 2.0);
    const double q = x * x;
    std::uint64_t pbits;
    std::memcpy(&pbits, &p, sizeof pbits);
    hash = (hash ^ pbits) * 0x100000001b3;
    if (p != q) {
      if (differ < 3) std::printf("pow(%a, 2) = %a, exact square %a\n", x, p, q);
      ++differ;
    }
  }
  std::printf("pow(x, 2) != x * x for %ld of %ld inputs; hash of all pow results %016llx\n", differ,
              count, static_cast<unsigned long long>(hash));
  return 0;
}
