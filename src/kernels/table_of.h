// The table of one instruction set's kernels, instantiated in the file compiled for that set
// with that file's own tags (in an unnamed namespace, so no instantiation leaves the file).
#pragma once

#include "kernels/kernels.h"
#include "kernels/packed_kernels.h"
#include "kernels/predict_kernels.h"
#include "kernels/qr_leaf_kernels.h"

namespace linreg::kernels {

/// `set`'s table: the descent's kernels with the tag Isa, the exact solver's with QrIsa.
template <class Isa, class QrIsa>
[[nodiscard]] Table tableOf(InstructionSet set) {
  return {set,
          &residuals<Isa>,
          &residualsAndTermsOf<Isa>,
          &featureTerms<Isa>,
          &qr::reduceLeaf<QrIsa>,
          &qr::gradientTerms<QrIsa>,
          &qr::addResidualSquares<QrIsa>,
          &predictRows<Isa>,
          &packBlock<Isa>};
}

}  // namespace linreg::kernels
