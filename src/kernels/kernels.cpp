// The portable kernels, which every build has (SSE2 on x86-64, NEON on AArch64), and the one
// place that chooses an instruction set.
#include "kernels/kernels.h"

#include "kernels/instruction_sets.h"
#include "kernels/table_of.h"

namespace linreg::kernels {

namespace {

/// Two lanes to a vector, the baseline of every build.
struct Portable {
  using Vector = Pair;
  using Narrower = void;
  static constexpr std::size_t kTileVectors = 8;
};

#if defined(LINREG_AVX_KERNELS)
bool avxAvailable() {
  // Also checks that the operating system saves the wider registers.
  return static_cast<bool>(__builtin_cpu_supports("avx"));
}
#endif

#if defined(LINREG_AVX512_KERNELS)
bool avx512Available() {
  // Includes the system's support for the 512-bit registers and the mask registers.
  return static_cast<bool>(__builtin_cpu_supports("avx512f"));
}
#endif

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
    // Only prediction and the copy's scaling, bound by their divisions: the solvers' kernels
    // gained nothing from eight lanes.
    if (avxAvailable() && avx512Available()) {
      widest.predict = predictAvx512;
      widest.packBlock = packBlockAvx512;
    }
#endif
  }
};

}  // namespace

Table portableTable() { return tableOf<Portable, Portable>(InstructionSet::portable); }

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
