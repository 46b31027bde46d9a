// Built with -mavx512f, on x86-64 only, and called only where the processor has it: prediction
// with eight lanes to a vector. Division is the same IEEE operation at any width, and
// -ffp-contract=off keeps the products and sums apart here too, so these give the portable
// kernels' bits.
#include "kernels/instruction_sets.h"
#include "kernels/predict_kernels.h"

namespace linreg::kernels {

namespace {

struct Avx512 {
  using Vector = Octet;
};

}  // namespace

void predictAvx512(const PredictView& P, double* out) { predictRows<Avx512>(P, out); }

}  // namespace linreg::kernels
