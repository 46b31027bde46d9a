// Built with -mavx, on x86-64 only, and called only where the processor has AVX: the kernels
// of packed_kernels.h and qr_leaf_kernels.h with four lanes to a vector. Addition,
// multiplication, subtraction, division and sqrt are the same IEEE operations at any width,
// and -ffp-contract=off keeps them apart here too, so these kernels give the portable ones'
// bits.
#include "kernels/instruction_sets.h"
#include "kernels/packed_kernels.h"
#include "kernels/qr_leaf_kernels.h"

namespace linreg::kernels {

namespace {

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

void residualsAvx(const PackedView& P, const double* weights, double bias, std::size_t b0,
                  std::size_t b1, double* e) {
  residuals<Avx>(P, weights, bias, b0, b1, e);
}

void residualsAndTermsAvx(const PackedView& P, const double* weights, double bias, std::size_t b0,
                          std::size_t b1, double* e, double* dW, double* dB) {
  residualsAndTermsOf<Avx>(P, weights, bias, b0, b1, e, dW, dB);
}

void featureTermsAvx(const PackedView& P, const double* e, std::size_t k0, std::size_t k1,
                     std::size_t b0, std::size_t b1, double* dW, double* dB) {
  featureTerms<Avx>(P, e, k0, k1, b0, b1, dW, dB);
}

void featureTermsByRowAvx(const RowView& R, const double* e, std::size_t k0, std::size_t k1,
                          std::size_t b0, std::size_t b1, double* dW, double* dB) {
  featureTerms<Avx>(R, e, k0, k1, b0, b1, dW, dB);
}

void reduceLeafAvx(const PackedView& P, std::size_t b0, std::size_t b1, double* a, double* u,
                   double* w, double* r) {
  qr::reduceLeaf<Avx>(P, b0, b1, a, u, w, r);
}

void gradientTermsAvx(const PackedView& P, std::size_t b0, std::size_t b1, const double* theta,
                      const double* thi, const double* tlo, double* S, double* E) {
  qr::gradientTerms<Avx>(P, b0, b1, theta, thi, tlo, S, E);
}

double addResidualSquaresAvx(const PackedView& P, std::size_t b0, std::size_t b1, const double* w,
                             double bias, double sum) {
  return qr::addResidualSquares<Avx>(P, b0, b1, w, bias, sum);
}

}  // namespace

Table avxTable() {
  return {InstructionSet::avx,  residualsAvx,  residualsAndTermsAvx, featureTermsAvx,
          featureTermsByRowAvx, reduceLeafAvx, gradientTermsAvx,     addResidualSquaresAvx};
}

}  // namespace linreg::kernels
