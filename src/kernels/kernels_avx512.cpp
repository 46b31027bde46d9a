// Built with -mavx512f -mavx512dq -mavx512vl, on x86-64 only, and called only where the
// processor has all three: the kernels of packed_kernels.h with eight lanes to a vector.
// The same IEEE operations at any width, nothing contracted (-ffp-contract=off), so these
// kernels give the portable ones' bits.
#include "kernels/instruction_sets.h"
#include "kernels/packed_kernels.h"

namespace linreg::kernels {

namespace {

/// Pairs, for the features left over from the groups of four.
struct Avx512Pairs {
  using Vector = Pair;
  using Narrower = void;
  static constexpr std::size_t kTileVectors = 8;
};

/// At most one group of four, for the features left over from the groups of eight.
struct Avx512Quads {
  using Vector = Quad;
  using Narrower = Avx512Pairs;
  static constexpr std::size_t kTileVectors = 4;
};

/// Four groups of eight: the sums, the row's residuals and a transpose's two sets of
/// temporaries fit the 32 registers.
struct Avx512 {
  using Vector = Octet;
  using Narrower = Avx512Quads;
  static constexpr std::size_t kTileVectors = 4;
};

void residualsAvx512(const PackedView& P, const double* weights, double bias, std::size_t b0,
                     std::size_t b1, double* e) {
  residuals<Avx512>(P, weights, bias, b0, b1, e);
}

void residualsAndTermsAvx512(const PackedView& P, const double* weights, double bias,
                             std::size_t b0, std::size_t b1, double* e, double* dW, double* dB) {
  residualsAndTermsOf<Avx512>(P, weights, bias, b0, b1, e, dW, dB);
}

void featureTermsAvx512(const PackedView& P, const double* e, std::size_t k0, std::size_t k1,
                        std::size_t b0, std::size_t b1, double* dW, double* dB) {
  featureTerms<Avx512>(P, e, k0, k1, b0, b1, dW, dB);
}

void featureTermsByRowAvx512(const RowView& R, const double* e, std::size_t k0, std::size_t k1,
                             std::size_t b0, std::size_t b1, double* dW, double* dB) {
  featureTerms<Avx512>(R, e, k0, k1, b0, b1, dW, dB);
}

}  // namespace

Table avx512Table() {
  // The exact solver's leaves keep AVX's four lanes: their columns are one row's values.
  Table table = avxTable();
  table.set = InstructionSet::avx512;
  table.residuals = residualsAvx512;
  table.residualsAndTerms = residualsAndTermsAvx512;
  table.featureTerms = featureTermsAvx512;
  table.featureTermsByRow = featureTermsByRowAvx512;
  return table;
}

}  // namespace linreg::kernels
