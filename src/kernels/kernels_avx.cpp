// Built with -mavx, on x86-64 only, and called only where the processor has AVX: the kernels
// with four lanes to a vector. Addition, multiplication, subtraction, division and sqrt are
// the same IEEE operations at any width, and -ffp-contract=off keeps them apart here too, so
// these kernels give the portable ones' bits.
#include "kernels/instruction_sets.h"
#include "kernels/table_of.h"

namespace linreg::kernels {

namespace {

/// Pairs, for the features left over from the groups of four.
struct AvxPairs {
  using Vector = Pair;
  using Narrower = void;
  static constexpr std::size_t kTileVectors = 8;
};

/// Four groups of four: the sums, the row's residuals and a transpose's temporaries fill
/// the sixteen registers.
struct Avx {
  using Vector = Quad;
  using Narrower = AvxPairs;
  static constexpr std::size_t kTileVectors = 4;
};

}  // namespace

Table avxTable() { return tableOf<Avx, Avx>(InstructionSet::avx); }

}  // namespace linreg::kernels
