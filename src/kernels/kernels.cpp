// The portable kernels, which every build has (SSE2 on x86-64, NEON on AArch64), and the one
// place that chooses an instruction set.
#include "kernels/kernels.h"

#include "kernels/instruction_sets.h"
#include "kernels/packed_kernels.h"
#include "kernels/qr_leaf_kernels.h"

namespace linreg::kernels {

namespace {

/// Two lanes to a vector, the baseline of every build.
struct Portable {
  using Vector = Pair;
  using Narrower = void;
  static constexpr std::size_t kTileVectors = 8;
};

void portableResiduals(const PackedView& P, const double* weights, double bias, std::size_t b0,
                       std::size_t b1, double* e) {
  residuals<Portable>(P, weights, bias, b0, b1, e);
}

void portableResidualsAndTerms(const PackedView& P, const double* weights, double bias,
                               std::size_t b0, std::size_t b1, double* e, double* dW, double* dB) {
  residualsAndTermsOf<Portable>(P, weights, bias, b0, b1, e, dW, dB);
}

void portableFeatureTerms(const PackedView& P, const double* e, std::size_t k0, std::size_t k1,
                          std::size_t b0, std::size_t b1, double* dW, double* dB) {
  featureTerms<Portable>(P, e, k0, k1, b0, b1, dW, dB);
}

void portableFeatureTermsByRow(const RowView& R, const double* e, std::size_t k0, std::size_t k1,
                               std::size_t b0, std::size_t b1, double* dW, double* dB) {
  featureTerms<Portable>(R, e, k0, k1, b0, b1, dW, dB);
}

void portableReduceLeaf(const PackedView& P, std::size_t b0, std::size_t b1, double* a, double* u,
                        double* w, double* r) {
  qr::reduceLeaf<Portable>(P, b0, b1, a, u, w, r);
}

void portableGradientTerms(const PackedView& P, std::size_t b0, std::size_t b1, const double* theta,
                           const double* thi, const double* tlo, double* S, double* E) {
  qr::gradientTerms<Portable>(P, b0, b1, theta, thi, tlo, S, E);
}

double portableAddResidualSquares(const PackedView& P, std::size_t b0, std::size_t b1,
                                  const double* w, double bias, double sum) {
  return qr::addResidualSquares<Portable>(P, b0, b1, w, bias, sum);
}

bool avxAvailable() {
#if defined(LINREG_AVX_KERNELS)
  // Also checks that the operating system saves the wider registers.
  return static_cast<bool>(__builtin_cpu_supports("avx"));
#else
  return false;
#endif
}

bool avx512Available() {
#if defined(LINREG_AVX512_KERNELS)
  // Every extension the file is built with; each check includes the system's support for the
  // 512-bit registers and the mask registers.
  return static_cast<bool>(__builtin_cpu_supports("avx512f")) &&
         static_cast<bool>(__builtin_cpu_supports("avx512dq")) &&
         static_cast<bool>(__builtin_cpu_supports("avx512vl"));
#else
  return false;
#endif
}

/// The tables this processor can run, widest first, made once.
struct Tables {
  Table portable = portableTable();
  Table avx = portable;
  Table widest = portable;
  Tables() {
#if defined(LINREG_AVX_KERNELS)
    if (avxAvailable()) avx = widest = avxTable();
#endif
#if defined(LINREG_AVX512_KERNELS)
    if (avx512Available()) widest = avx512Table();
#endif
  }
};

}  // namespace

Table portableTable() {
  return {InstructionSet::portable, portableResiduals,         portableResidualsAndTerms,
          portableFeatureTerms,     portableFeatureTermsByRow, portableReduceLeaf,
          portableGradientTerms,    portableAddResidualSquares};
}

const Table& tableFor(Choice choice) {
  static const Tables tables;
  switch (choice) {
    case Choice::portable:
      return tables.portable;
    case Choice::avx:
      return tables.avx;
    case Choice::fastest:
      break;
  }
  return tables.widest;
}

}  // namespace linreg::kernels
