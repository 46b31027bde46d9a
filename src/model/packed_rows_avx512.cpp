// Built with -mavx512f -mavx512dq -mavx512vl, on x86-64 only, and called only where the
// processor has all three: the kernels of packed_kernels.h with eight lanes to a vector.
// The same IEEE operations at any width, nothing contracted (-ffp-contract=off), so these
// kernels give the portable ones' bits.
#include "model/packed_kernels.h"

namespace linreg::kernels {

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

void avx512Residuals(const PackedView& P, const double* weights, double bias, std::size_t b0,
                     std::size_t b1, double* e) {
  residuals<Avx512>(P, weights, bias, b0, b1, e);
}

void avx512ResidualsAndTerms(const PackedView& P, const double* weights, double bias,
                             std::size_t b0, std::size_t b1, double* e, double* dW, double* dB) {
  residualsAndTermsOf<Avx512>(P, weights, bias, b0, b1, e, dW, dB);
}

void avx512FeatureTerms(const PackedView& P, const double* e, std::size_t k0, std::size_t k1,
                        std::size_t b0, std::size_t b1, double* dW, double* dB) {
  featureTerms<Avx512>(P, e, k0, k1, b0, b1, dW, dB);
}

void avx512FeatureTerms(const RowView& R, const double* e, std::size_t k0, std::size_t k1,
                        std::size_t b0, std::size_t b1, double* dW, double* dB) {
  featureTerms<Avx512>(R, e, k0, k1, b0, b1, dW, dB);
}

}  // namespace linreg::kernels
