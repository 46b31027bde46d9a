// m = samples (rows), n = features, q = n + 2 columns of [A y].
#include "solvers/qr_tree.h"

#include <algorithm>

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

void Tree::reduce(ThreadTeam& team) {
  const std::size_t ld = qr::leafStride(q_);
  const auto size = static_cast<std::size_t>(team.size());
  std::vector<std::vector<double>> scratch(size);
  for (std::vector<double>& a : scratch) a.assign(leafBlocks_ * kBlockRows * ld + 2 * ld, 0.0);
  forEachItem(team, leaves_, [&](std::size_t leaf, int t) {
    double* const a = scratch[static_cast<std::size_t>(t)].data();
    double* const u = a + leafBlocks_ * kBlockRows * ld;
    const std::size_t b0 = leaf * leafBlocks_;
    nodes_[leaf] = acquire();
    P_.kernels().reduceLeaf(P_.view(), b0, std::min(P_.blocks(), b0 + leafBlocks_), a, u, u + ld,
                            nodes_[leaf]);
    climb(leaf, u);
  });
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

void Tree::climb(std::size_t i, double* w) {
  for (std::size_t step = 1; step < leaves_; step *= 2) {
    const std::size_t left = i - i % (2 * step);
    const std::size_t right = left + step;
    if (right >= leaves_) continue;
    // The first to arrive publishes its node; the second sees it.
    if (arrived_[right].fetch_add(1, std::memory_order_acq_rel) == 0) return;
    qr::reduceStacked(nodes_[left], nodes_[right], q_, w);
    release(nodes_[right]);
    i = left;
  }
}

}  // namespace linreg::internal
