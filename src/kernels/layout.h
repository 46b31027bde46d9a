// The packed copy as the kernels see it: plain data, no member functions, so that each
// instruction set's kernels read it with code of their own.
#pragma once

#include <cstddef>

namespace linreg {

/// Rows per block of the packed copy: enough independent predictions to keep the adders
/// busy while each waits for its last term, few enough to stay in registers. Even.
constexpr std::size_t kBlockRows = 16;

/// The most features for which the descent takes each block's residuals and terms in one
/// pass: beyond, the terms' arithmetic, not their chains of additions, is what an iteration
/// waits for.
constexpr std::size_t kFusedFeatures = 3;

/// A packed copy's values, block by block, each block feature by feature, and beside them each
/// row's target and its entry of the intercept's column: 1 in a plain fit, so the bias is
/// added as it is; sqrt(w) in a fit with weights w, whose rows are all multiplied by it; 0
/// without an intercept, whose bias stays 0.
struct PackedView {
  const double* values;   // block b at values + b * stride
  const double* targets;  // block b's at targets + b * kBlockRows: the target fitted
  std::size_t m;
  std::size_t n;
  std::size_t stride;
  const double* intercepts;  // block b's at intercepts + b * kBlockRows; null: all `intercept`
  double intercept;          // 1 or 0
  const double* const* allTargets;  // every target, each as `targets` is laid out
  std::size_t targetCount;
};

}  // namespace linreg
