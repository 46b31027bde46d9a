// Built with -mavx, on x86-64 only, and called only where the processor has AVX: the
// kernels of packed_kernels.h with four lanes to a vector. Addition, multiplication and
// subtraction are the same IEEE operations at any width, and -ffp-contract=off keeps them
// apart here too, so these kernels give the portable ones' bits.
#include "model/packed_kernels.h"

namespace linreg::kernels {

/// Pairs, for the features left over from the groups of four.
struct AvxPairs {
  using Vector = Pair;
  using Narrower = void;
  static constexpr std::size_t kTileVectors = 8;
};

/// Four groups of four: the sums, the row's residuals and a transpose's temporaries fill
/// the sixteen registers.
struct Avx {
  using Vector = Quad;
  using Narrower = AvxPairs;
  static constexpr std::size_t kTileVectors = 4;
};

void avxResiduals(const PackedView& P, const double* weights, double bias, std::size_t b0,
                  std::size_t b1, double* e) {
  residuals<Avx>(P, weights, bias, b0, b1, e);
}

void avxResidualsAndTerms(const PackedView& P, const double* weights, double bias, std::size_t b0,
                          std::size_t b1, double* e, double* dW, double* dB) {
  residualsAndTermsOf<Avx>(P, weights, bias, b0, b1, e, dW, dB);
}

void avxFeatureTerms(const PackedView& P, const double* e, std::size_t k0, std::size_t k1,
                     std::size_t b0, std::size_t b1, double* dW, double* dB) {
  featureTerms<Avx>(P, e, k0, k1, b0, b1, dW, dB);
}

void avxFeatureTerms(const RowView& R, const double* e, std::size_t k0, std::size_t k1,
                     std::size_t b0, std::size_t b1, double* dW, double* dB) {
  featureTerms<Avx>(R, e, k0, k1, b0, b1, dW, dB);
}

}  // namespace linreg::kernels
