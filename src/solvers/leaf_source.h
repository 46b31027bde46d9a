// The rows of a fit as the exact solver reads them: passes over the tree's leaves in order, in
// whatever chunks of whole leaves the rows are held (the whole packed copy in memory, batches
// read from a file in turn, or each process's own leaves).
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "design/packed_rows.h"
#include "solvers/qr_tree.h"

namespace linreg::internal {

/// What every chunk shares: the whole data's figures, whichever chunks this process holds.
struct LeafShape {
  std::size_t rows = 0;  ///< m, every chunk's rows together
  std::size_t features = 0;
  std::size_t targets = 1;
  bool weighted = false;
  double weightSum = 0.0;  ///< in row order over every chunk (m unweighted)
};

class LeafSource {
 public:
  virtual ~LeafSource() = default;
  LeafSource() = default;
  LeafSource(const LeafSource&) = delete;
  LeafSource& operator=(const LeafSource&) = delete;

  [[nodiscard]] virtual const LeafShape& shape() const = 0;

  /// Calls visit(chunk, firstLeaf) for each chunk this process holds, in leaf order: a chunk's
  /// block 0 is leaf firstLeaf's first block, and every leaf is whole but the data's last.
  virtual void forEachChunk(
      const std::function<void(const PackedRows& chunk, std::size_t firstLeaf)>& visit) = 0;

  /// Runs local(state) where `state` holds what the rows before this process's chunks have
  /// added to it, and returns it once every row's is in: a running sum in row order, whoever
  /// holds the rows. One process: local(carried) itself.
  [[nodiscard]] virtual std::vector<double> inRowOrder(
      std::vector<double> carried, const std::function<void(std::vector<double>& state)>& local) {
    local(carried);
    return carried;
  }

  /// Completes a tree this process has added its chunks to with what the others hold. One
  /// process holds every leaf: nothing to do.
  virtual void completeTree(Tree& tree) { static_cast<void>(tree); }

  [[nodiscard]] std::size_t leaves() const {
    const LeafShape& s = shape();
    return leavesFor(s.rows, s.features + 1 + s.targets);
  }
};

/// The whole packed copy, in memory, as one chunk.
class InMemoryLeaves final : public LeafSource {
 public:
  explicit InMemoryLeaves(const PackedRows& P)
      : P_(P), shape_{P.rows(), P.features(), P.targetCount(), P.weighted(), P.weightSum()} {}
  [[nodiscard]] const LeafShape& shape() const override { return shape_; }
  void forEachChunk(const std::function<void(const PackedRows&, std::size_t)>& visit) override {
    visit(P_, 0);
  }

 private:
  const PackedRows& P_;
  LeafShape shape_;
};

/// Every leaf of `source` into `tree` (of source.leaves() leaves), reduced by `team`: its root
/// is then the whole data's.
inline void addEveryLeaf(LeafSource& source, ThreadTeam& team, Tree& tree) {
  source.forEachChunk(
      [&](const PackedRows& chunk, std::size_t firstLeaf) { tree.add(chunk, firstLeaf, team); });
  source.completeTree(tree);
}

}  // namespace linreg::internal
