// Built with -mavx, on x86-64 only, and called only where the processor has AVX: the kernels
// of qr_leaf_kernels.h with four lanes to a vector. Lanes never mix and -ffp-contract=off
// keeps every product apart from its sum, so these give the portable kernels' bits.
#include "model/qr_leaf_kernels.h"

namespace linreg::qr {

namespace {

struct Avx {
  using Vector = Quad;
};

}  // namespace

void avxReduceLeaf(const PackedView& P, std::size_t b0, std::size_t b1, double* a, double* u,
                   double* w, double* r) {
  reduceLeaf<Avx>(P, b0, b1, a, u, w, r);
}

void avxGradientTerms(const PackedView& P, std::size_t b0, std::size_t b1, const double* theta,
                      const double* thi, const double* tlo, double* S, double* E) {
  gradientTerms<Avx>(P, b0, b1, theta, thi, tlo, S, E);
}

double avxAddResidualSquares(const PackedView& P, std::size_t b0, std::size_t b1, const double* w,
                             double bias, double sum) {
  return addResidualSquares<Avx>(P, b0, b1, w, bias, sum);
}

}  // namespace linreg::qr
