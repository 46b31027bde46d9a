// m = samples (rows), n = features, e = residuals, dW / dB = gradient sums, q = n + 2 columns
// of [A y], theta = the parameters, dd = double-double.
//
// The kernels every solver runs on a packed copy, one table per instruction set. The set is
// chosen here and only here: the widest the processor has, decided once; a copy binds itself
// to a table when it is made, and the solvers call through it. Every table gives the same bits.
#pragma once

#include <cstddef>

#include "kernels/layout.h"

namespace linreg::kernels {

/// Two or four lanes to a vector.
enum class InstructionSet { portable, avx };

/// Which kernels a copy asks for: the fastest the processor has, the AVX ones where it has
/// AVX (else the portable ones), or the portable ones every build has. The tests compare each.
enum class Choice { fastest, avx, portable };

/// Raw rows to copy into a packed copy's blocks: row j's n values one after another at
/// x + j rowStride, each column's scaled as ColumnScale scales it, (x * factor - shift) / span.
struct PackView {
  const double* x;
  std::ptrdiff_t rowStride;
  std::size_t n;
  const double* factors;
  const double* shifts;
  const double* spans;
};

/// Raw rows to predict, where they lie (x(i, k) at x + i rowStride + k columnStride), and the
/// model: each feature's weight and its scaling, (x * factor - shift) / span.
struct PredictView {
  const double* x;
  std::size_t m;
  std::size_t n;
  std::ptrdiff_t rowStride;
  std::ptrdiff_t columnStride;
  const double* weights;
  double bias;
  const double* factors;
  const double* shifts;
  const double* spans;
};

/// One instruction set's kernels. For the rows of blocks [b0, b1):
struct Table {
  InstructionSet set;
  /// e[j - b0 * kBlockRows] = bias + Σ_k weights[k] x_jk − y_j, each sum in feature order.
  void (*residuals)(const PackedView& P, const double* weights, double bias, std::size_t b0,
                    std::size_t b1, double* e);
  /// residuals, then featureTerms for every feature and the bias, block by block in one pass;
  /// for 1 <= n <= kFusedFeatures.
  void (*residualsAndTerms)(const PackedView& P, const double* weights, double bias, std::size_t b0,
                            std::size_t b1, double* e, double* dW, double* dB);
  /// dW[k - k0] += e_j x_jk for features [k0, k1) and, unless dB is null, *dB += e_j, over the
  /// rows in ascending order.
  /// With dB, also, unless sq is null, *sq += e_j e_j in the same order.
  void (*featureTerms)(const PackedView& P, const double* e, std::size_t k0, std::size_t k1,
                       std::size_t b0, std::size_t b1, double* dW, double* dB, double* sq);
  /// The exact solver's leaf: [A y]'s rows reduced to their q x q R by Householder
  /// reflections (a, u and w scratch, r the result).
  void (*reduceLeaf)(const PackedView& P, std::size_t b0, std::size_t b1, double* a, double* u,
                     double* w, double* r);
  /// The refinement's terms of g = Aᵀ(y − A theta) in dd, lane by lane (S, E: p kBlockRows
  /// doubles each); thi and tlo are theta's weights split in halves.
  void (*gradientTerms)(const PackedView& P, std::size_t b0, std::size_t b1, const double* theta,
                        const double* thi, const double* tlo, double* S, double* E);
  /// sum + the residuals' squares in row order.
  double (*addResidualSquares)(const PackedView& P, std::size_t b0, std::size_t b1, const double* w,
                               double bias, double sum);
  /// out[i] = bias + Σ_k weights[k] scaled x(i, k) for the m rows, each sum in feature order.
  void (*predict)(const PredictView& P, double* out);
  /// Rows [j0, j0 + kBlockRows) of S scaled into a block: feature k of row j0 + r at
  /// block[k kBlockRows + r].
  void (*packBlock)(const PackView& S, std::size_t j0, double* block);
};

/// The table a copy that asks for `choice` runs: the widest set the processor has within it.
[[nodiscard]] const Table& tableFor(Choice choice);

}  // namespace linreg::kernels
