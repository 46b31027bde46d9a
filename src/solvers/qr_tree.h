// m = samples (rows), n = features, k = targets, q = n + 1 + k columns of [A Y], A = [X c] the
// scaled design with its intercept's column, R = a triangular factor.
//
// [A y] cut into leaves of a fixed number of packed blocks, each reduced to its q x q R by
// Householder reflections, and the leaves' factors merged pairwise up a fixed binary tree
// (leaf 2i with 2i + 1, then node 4i with 4i + 2, ...). The tree's shape depends on m and n
// alone: a team only chooses which member computes which node, so the bits are the same for
// every team. The root's last k columns are QᵀY.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "design/packed_rows.h"
#include "parallel/thread_team.h"

namespace linreg::internal {

/// Packed blocks per leaf for q columns.
[[nodiscard]] std::size_t leafBlocksFor(std::size_t q);

/// The leaves' and merges' factors, q x q each, the root's at node 0. A node's storage is
/// released once it is merged into its left sibling, and reused: leaves are handed out in
/// order and merged as soon as both children are done, so only a few nodes per member are
/// ever alive, and the tree adds nothing that grows with the data.
class Tree {
 public:
  /// Reduces [A Y] of P, with `team`.
  Tree(const PackedRows& P, ThreadTeam& team)
      : P_(P),
        q_(P.features() + 1 + P.targetCount()),
        leafBlocks_(leafBlocksFor(q_)),
        leaves_((P.blocks() + leafBlocks_ - 1) / leafBlocks_),
        nodes_(leaves_, nullptr),
        arrived_(leaves_) {
    reduce(team);
  }

  [[nodiscard]] std::size_t leaves() const { return leaves_; }
  [[nodiscard]] std::size_t leafBlocks() const { return leafBlocks_; }
  [[nodiscard]] const double* root() const { return nodes_.empty() ? nullptr : nodes_[0]; }

 private:
  /// Every leaf, handed out in order to whichever member is free, each climbing as far as its
  /// siblings allow.
  void reduce(ThreadTeam& team);

  /// A node's storage, cleared: one a merge released, or a new one.
  double* acquire();
  void release(double* slot);

  /// Merges up from a finished node for as long as its sibling is finished too: the node
  /// 2ks .. at step s takes node 2ks + s, whose index (an odd multiple of s) names the merge.
  /// Whichever of the two finishes second merges them, so no merge waits for more than its
  /// two children, and each merge's operands, and so its bits, are the same for every team.
  void climb(std::size_t i, double* w);

  const PackedRows& P_;
  std::size_t q_;
  std::size_t leafBlocks_;
  std::size_t leaves_;
  std::vector<double*> nodes_;                  // by node, published through arrived_
  std::vector<std::atomic<unsigned>> arrived_;  // by a merge's right node
  std::mutex slotsMutex_;
  std::vector<std::unique_ptr<double[]>> slots_;  // NOLINT(modernize-avoid-c-arrays)
  std::vector<double*> free_;
};

}  // namespace linreg::internal
