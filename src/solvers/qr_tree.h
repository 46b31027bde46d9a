// m = samples (rows), n = features, k = targets, q = n + 1 + k columns of [A Y], A = [X c] the
// scaled design with its intercept's column, R = a triangular factor.
//
// [A y] cut into leaves of a fixed number of packed blocks, each reduced to its q x q R by
// Householder reflections, and the leaves' factors merged pairwise up a fixed binary tree
// (leaf 2i with 2i + 1, then node 4i with 4i + 2, ...). The tree's shape depends on m and n
// alone: a team only chooses which member computes which node, and a chunk of the rows only
// which leaves it holds, so the bits are the same for every team and every way of cutting the
// rows into chunks, in one process or several.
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

/// The leaves of m rows for q columns: the tree's width.
[[nodiscard]] std::size_t leavesFor(std::size_t m, std::size_t q);

/// The leaves' and merges' factors, q x q each, the root's at node 0. A node's storage is
/// released once it is merged into its left sibling, and reused: leaves are handed out in
/// order and merged as soon as both children are done, so only a few nodes per member are
/// ever alive, and the tree adds nothing that grows with the data.
class Tree {
 public:
  /// A finished node whose merge waits for a sibling this tree has not seen: what one part of
  /// the rows hands the others. `level` is the step of that merge.
  struct Node {
    std::size_t index;
    std::size_t level;
    std::vector<double> r;  // q x q
  };

  /// Reduces [A Y] of P, with `team`.
  Tree(const PackedRows& P, ThreadTeam& team);

  /// No leaves yet of a tree of `leaves` leaves over q columns.
  Tree(std::size_t leaves, std::size_t q);

  /// Reduces the leaves of `chunk`, whose block 0 is leaf `firstLeaf`'s first block, with
  /// `team`, each merged as far as the leaves already in allow. Every leaf of a chunk is whole
  /// but the tree's last. Throws std::invalid_argument for a chunk that is not such a run of
  /// leaves of this tree.
  void add(const PackedRows& chunk, std::size_t firstLeaf, ThreadTeam& team);

  /// The nodes waiting for a sibling, in index order; none once the root is done.
  [[nodiscard]] std::vector<Node> held() const;

  /// Takes another part's held nodes and merges each as far as the nodes in allow: every
  /// merge's operands, and so its bits, are those of a tree that reduced every leaf itself.
  void join(const std::vector<Node>& nodes);

  [[nodiscard]] std::size_t leaves() const { return leaves_; }
  [[nodiscard]] std::size_t leafBlocks() const { return leafBlocks_; }
  /// The root's factor once every leaf is in; null before.
  [[nodiscard]] const double* root() const { return done_ ? nodes_[0] : nullptr; }

 private:
  /// A node's storage, cleared: one a merge released, or a new one.
  double* acquire();
  void release(double* slot);

  /// Merges up from a finished node for as long as its sibling is finished too: the node
  /// 2ks .. at step s takes node 2ks + s, whose index (an odd multiple of s) names the merge.
  /// Whichever of the two finishes second merges them, so no merge waits for more than its
  /// two children, and each merge's operands, and so its bits, are the same for every team.
  /// A node that has climbed to `step` already starts there.
  void climb(std::size_t i, std::size_t step, double* w);

  std::size_t q_;
  std::size_t leafBlocks_;
  std::size_t leaves_;
  std::vector<double*> nodes_;                  // by node, published through arrived_
  std::vector<std::size_t> levels_;             // by node: the merge a waiting node waits for
  std::vector<std::atomic<unsigned>> arrived_;  // by a merge's right node
  std::atomic<bool> done_{false};
  std::mutex slotsMutex_;
  std::vector<std::unique_ptr<double[]>> slots_;  // NOLINT(modernize-avoid-c-arrays)
  std::vector<double*> free_;
};

}  // namespace linreg::internal
