// The exact solver's rows spread over ranks: each rank reduces a run of whole leaves, the
// tree's waiting nodes go to every rank, and the sums in row order pass from rank to rank.
#pragma once

#include <cstddef>
#include <memory>

#include "parallel/ranks.h"
#include "solvers/leaf_source.h"

namespace linreg::internal {

/// Leaves [first, last) of `leaves`, rank `rank` of `ranks`: runs as even as whole leaves
/// allow, in rank order; a rank may hold none.
struct LeafRun {
  std::size_t first;
  std::size_t last;
};
[[nodiscard]] LeafRun leafRunOf(std::size_t leaves, int rank, int ranks);

/// Each rank reduces its own run of leaves, of the whole packed copy or of the run it holds.
class RankLeaves final : public LeafSource {
 public:
  RankLeaves(const PackedRows& whole, Ranks& ranks);
  /// Every rank holds its own run of leaves alone: `run` (null where the run is empty), the
  /// leaves [leafRunOf(...)) of the rows `shape` describes, byte for byte their blocks of the
  /// whole copy.
  RankLeaves(const LeafShape& shape, std::unique_ptr<PackedRows> run, Ranks& ranks);

  [[nodiscard]] const LeafShape& shape() const override { return shape_; }
  void forEachChunk(
      const std::function<void(const PackedRows& chunk, std::size_t firstLeaf)>& visit) override;
  [[nodiscard]] std::vector<double> inRowOrder(
      std::vector<double> carried,
      const std::function<void(std::vector<double>& state)>& local) override;
  void completeTree(Tree& tree) override;

  /// The rank's run of leaves, blocks of its own; null where it holds none.
  [[nodiscard]] const PackedRows* run() const { return chunk_.get(); }

 private:
  Ranks& ranks_;
  LeafShape shape_;
  LeafRun run_;
  std::unique_ptr<PackedRows> chunk_;  // null where the rank holds no leaf
};

}  // namespace linreg::internal
