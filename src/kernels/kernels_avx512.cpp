// Built with -mavx512f -mavx512dq -mavx512vl, on x86-64 only, and called only where the
// processor has all three: the descent's kernels with eight lanes to a vector.
// The same IEEE operations at any width, nothing contracted (-ffp-contract=off), so these
// kernels give the portable ones' bits.
#include "kernels/instruction_sets.h"
#include "kernels/table_of.h"

namespace linreg::kernels {

namespace {

/// Pairs, for the features left over from the groups of four.
struct Avx512Pairs {
  using Vector = Pair;
  using Narrower = void;
  static constexpr std::size_t kTileVectors = 8;
};

/// At most one group of four, for the features left over from the groups of eight.
struct Avx512Quads {
  using Vector = Quad;
  using Narrower = Avx512Pairs;
  static constexpr std::size_t kTileVectors = 4;
};

/// Four groups of eight: the sums, the row's residuals and a transpose's two sets of
/// temporaries fit the 32 registers.
struct Avx512 {
  using Vector = Octet;
  using Narrower = Avx512Quads;
  static constexpr std::size_t kTileVectors = 4;
};

}  // namespace

Table avx512Table() {
  // The exact solver's leaves keep four lanes: their lanes are one row's columns, and a leaf
  // row of 18 columns fills whole vectors of four better than of eight.
  return tableOf<Avx512, Avx512Quads>(InstructionSet::avx512);
}

}  // namespace linreg::kernels
