// Built with -mavx512f, on x86-64 only, and called only where the processor has it: prediction
// and the copy's scaling with eight lanes to a vector. Division is the same IEEE operation at any
// width, and -ffp-contract=off keeps the products and sums apart here too, so these give the
// portable kernels' bits.
#include "kernels/instruction_sets.h"
#include "kernels/predict_kernels.h"

namespace linreg::kernels {

namespace {

struct Avx512 {
  using Vector = Octet;
};

}  // namespace

void predictAvx512(const PredictView& P, double* out) { predictRows<Avx512>(P, out); }

void packBlockAvx512(const PackView& S, std::size_t j0, double* block) {
  packBlock<Avx512>(S, j0, block);
}

}  // namespace linreg::kernels
