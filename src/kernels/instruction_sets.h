// Each instruction set's table, made in the file compiled for that set (kernels.cpp chooses).
#pragma once

#include "kernels/kernels.h"

namespace linreg::kernels {

[[nodiscard]] Table portableTable();
#if defined(LINREG_AVX_KERNELS)
[[nodiscard]] Table avxTable();
#endif

}  // namespace linreg::kernels
