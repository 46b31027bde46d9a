// Each instruction set's table, made in the file compiled for that set (kernels.cpp chooses).
#pragma once

#include "kernels/kernels.h"

namespace linreg::kernels {

[[nodiscard]] Table portableTable();
#if defined(LINREG_AVX_KERNELS)
[[nodiscard]] Table avxTable();
#endif
#if defined(LINREG_AVX512_KERNELS)
/// Table::predict with eight lanes, for a processor with AVX-512F.
void predictAvx512(const PredictView& P, double* out);
/// Table::packBlock with eight lanes, likewise.
void packBlockAvx512(const PackView& S, std::size_t j0, double* block);
#endif

}  // namespace linreg::kernels
