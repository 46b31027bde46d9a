// m = samples (rows), n = features, q = n + 2 columns of [A y].
#include "solvers/qr_tree.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "kernels/qr_kernels.h"

namespace linreg::internal {

namespace {

/// Packed blocks per leaf: 1024 rows, whose copy at 16 features (20 doubles a row) stays within
/// a core's cache from the first reflection to the last. Part of the
/// result's definition (the tree's shape), so a constant rather than a measure of the machine.
constexpr std::size_t kLeafBlocks = 64;

}  // namespace

std::size_t leafBlocksFor(std::size_t q) {
  // At least twice as many rows as columns, so that a leaf is never mostly its triangle.
  return std::max(kLeafBlocks, (2 * q + kBlockRows - 1) / kBlockRows);
}

std::size_t leavesFor(std::size_t m, std::size_t q) {
  const std::size_t rows = leafBlocksFor(q) * kBlockRows;
  return m / rows + (m % rows == 0 ? 0 : 1);
}

Tree::Tree(const PackedRows& P, ThreadTeam& team)
    : Tree(leavesFor(P.rows(), P.features() + 1 + P.targetCount()),
           P.features() + 1 + P.targetCount()) {
  add(P, 0, team);
}

Tree::Tree(std::size_t leaves, std::size_t q)
    : q_(q),
      leafBlocks_(leafBlocksFor(q)),
      leaves_(leaves),
      nodes_(leaves, nullptr),
      levels_(leaves, 0),
      arrived_(leaves) {}

void Tree::add(const PackedRows& chunk, std::size_t firstLeaf, ThreadTeam& team) {
  const std::size_t count = (chunk.blocks() + leafBlocks_ - 1) / leafBlocks_;
  const bool last = firstLeaf + count == leaves_;
  if (chunk.features() + 1 + chunk.targetCount() != q_ || firstLeaf + count > leaves_ ||
      (!last && chunk.rows() != count * leafBlocks_ * kBlockRows)) {
    throw std::invalid_argument("Tree: a chunk of " + std::to_string(chunk.rows()) +
                                " rows is no run of whole leaves from leaf " +
                                std::to_string(firstLeaf) + " of " + std::to_string(leaves_));
  }
  const std::size_t ld = qr::leafStride(q_);
  const auto size = static_cast<std::size_t>(team.size());
  std::vector<std::vector<double>> scratch(size);
  for (std::vector<double>& a : scratch) a.assign(leafBlocks_ * kBlockRows * ld + 2 * ld, 0.0);
  forEachItem(team, count, [&](std::size_t k, int t) {
    double* const a = scratch[static_cast<std::size_t>(t)].data();
    double* const u = a + leafBlocks_ * kBlockRows * ld;
    const std::size_t b0 = k * leafBlocks_;
    const std::size_t leaf = firstLeaf + k;
    nodes_[leaf] = acquire();
    chunk.kernels().reduceLeaf(chunk.view(), b0, std::min(chunk.blocks(), b0 + leafBlocks_), a, u,
                               u + ld, nodes_[leaf]);
    climb(leaf, 1, u);
  });
}

std::vector<Tree::Node> Tree::held() const {
  std::vector<Node> nodes;
  if (done_) return nodes;
  for (std::size_t i = 0; i < leaves_; ++i) {
    if (nodes_[i] != nullptr) nodes.push_back({i, levels_[i], {nodes_[i], nodes_[i] + q_ * q_}});
  }
  return nodes;
}

void Tree::join(const std::vector<Node>& nodes) {
  std::vector<double> w(q_);
  for (const Node& node : nodes) {
    if (node.index >= leaves_ || node.r.size() != q_ * q_ || nodes_[node.index] != nullptr) {
      throw std::invalid_argument("Tree: node " + std::to_string(node.index) +
                                  " does not belong to this tree's missing part");
    }
    double* const slot = acquire();
    std::copy(node.r.begin(), node.r.end(), slot);
    nodes_[node.index] = slot;
    climb(node.index, node.level, w.data());
  }
}

double* Tree::acquire() {
  const std::lock_guard<std::mutex> lock(slotsMutex_);
  if (free_.empty()) {
    slots_.push_back(std::make_unique<double[]>(q_ * q_));  // NOLINT(modernize-avoid-c-arrays)
    return slots_.back().get();
  }
  double* const slot = free_.back();
  free_.pop_back();
  std::fill(slot, slot + q_ * q_, 0.0);
  return slot;
}

void Tree::release(double* slot) {
  const std::lock_guard<std::mutex> lock(slotsMutex_);
  free_.push_back(slot);
}

void Tree::climb(std::size_t i, std::size_t step, double* w) {
  for (; step < leaves_; step *= 2) {
    const std::size_t left = i - i % (2 * step);
    const std::size_t right = left + step;
    if (right >= leaves_) continue;
    // The first to arrive publishes its node, and the merge it waits for; the second sees it.
    levels_[i] = step;
    if (arrived_[right].fetch_add(1, std::memory_order_acq_rel) == 0) return;
    qr::reduceStacked(nodes_[left], nodes_[right], q_, w);
    release(nodes_[right]);
    nodes_[right] = nullptr;
    i = left;
  }
  done_ = true;
}

}  // namespace linreg::internal
