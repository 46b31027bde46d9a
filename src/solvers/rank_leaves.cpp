// A held node travels as doubles: its index, its level, then its q x q factor.
#include "solvers/rank_leaves.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/types.h"

namespace linreg::internal {

namespace {

// Flattens the nodes back to back with no count or header, so decode has to be given the same q to
// find where each begins. Index and level survive the trip through double exactly up to 2^53.
std::vector<double> encode(const std::vector<Tree::Node>& nodes) {
  std::vector<double> out;
  for (const Tree::Node& node : nodes) {
    out.push_back(static_cast<double>(node.index));
    out.push_back(static_cast<double>(node.level));
    out.insert(out.end(), node.r.begin(), node.r.end());
  }
  return out;
}

std::vector<Tree::Node> decode(const std::vector<double>& in, std::size_t q) {
  const std::size_t each = 2 + q * q;
  // An empty message passes this check and gives no nodes, which is what a rank without leaves
  // sends.
  if (in.size() % each != 0) {
    throw std::invalid_argument("a rank sent " + std::to_string(in.size()) +
                                " values, not whole nodes of " + std::to_string(each));
  }
  std::vector<Tree::Node> nodes;
  // With q = 3 a node takes 11 values, so 22 values are two nodes, whose factors start at 2 and
  // 13.
  for (std::size_t at = 0; at < in.size(); at += each) {
    const auto first = in.begin() + static_cast<std::ptrdiff_t>(at + 2);
    nodes.push_back({static_cast<std::size_t>(in[at]), static_cast<std::size_t>(in[at + 1]),
                     std::vector<double>(first, first + static_cast<std::ptrdiff_t>(q * q))});
  }
  return nodes;
}

}  // namespace

// One rank's end is the next one's start by the same formula, so the runs leave no gap or overlap:
// 10 leaves over 4 ranks give [0, 2), [2, 5), [5, 7), [7, 10).
LeafRun leafRunOf(std::size_t leaves, int rank, int ranks) {
  const auto r = static_cast<std::size_t>(rank);
  const auto p = static_cast<std::size_t>(ranks);
  return {leaves * r / p, leaves * (r + 1) / p};
}

RankLeaves::RankLeaves(const PackedRows& whole, Ranks& ranks)
    : ranks_(ranks),
      shape_{whole.rows(), whole.features(), whole.targetCount(), whole.weighted(),
             whole.weightSum()},
      run_(leafRunOf(leaves(), ranks.rank(), ranks.size())) {
  if (run_.first == run_.last) return;
  const std::size_t blocks = leafBlocksFor(shape_.features + 1 + shape_.targets);
  // The tree's last leaf may be short, so the run's end is cut to the blocks there are.
  chunk_ = std::make_unique<PackedRows>(whole, run_.first * blocks,
                                        std::min(whole.blocks(), run_.last * blocks));
}

RankLeaves::RankLeaves(const LeafShape& shape, std::unique_ptr<PackedRows> run, Ranks& ranks)
    : ranks_(ranks),
      shape_(shape),
      run_(leafRunOf(leaves(), ranks.rank(), ranks.size())),
      chunk_(run_.first == run_.last ? nullptr : std::move(run)) {}

void RankLeaves::forEachChunk(const std::function<void(const PackedRows&, std::size_t)>& visit) {
  if (chunk_) visit(*chunk_, run_.first);
}

std::vector<double> RankLeaves::inRowOrder(
    std::vector<double> carried, const std::function<void(std::vector<double>& state)>& local) {
  return inRankOrder(ranks_, std::move(carried), local);
}

// The held nodes are encoded before any join changes the tree. A rank's own part is skipped
// because join throws for a node that is already present.
void RankLeaves::completeTree(Tree& tree) {
  const std::size_t q = shape_.features + 1 + shape_.targets;
  const std::vector<std::string> parts = ranks_.gather(bytesOf(encode(tree.held())));
  for (std::size_t r = 0; r < parts.size(); ++r) {
    if (r != static_cast<std::size_t>(ranks_.rank())) tree.join(decode(doublesOf(parts[r]), q));
  }
}

}  // namespace linreg::internal
