/*
 * Turns training rows into a packed, scaled copy that many fits can reuse, held with the thread
 * team that runs them. A Design is built whole from a matrix view or from rows the caller scaled,
 * or row by row through DesignBuilder, whose finish() hands its rows over. Solvers reach the
 * packed rows and the team through Design::Access, which holds the design's mutex so that fits on
 * one design take turns.
 */
#include "model/design.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "model/design_access.h"
#include "model/gradient_descent.h"
#include "model/linear_regression.h"
#include "model/packed_rows.h"
#include "parallel/kept_teams.h"
#include "parallel/thread_team.h"

namespace linreg {

namespace {

[[noreturn]] void fail(const char* caller, const std::string& what) {
  throw std::invalid_argument(std::string(caller) + ": " + what);
}

}  // namespace

struct Design::Parts {
  Parts(std::size_t m, std::size_t n, int requested, FeatureRanges r)
      : ranges(std::move(r)), team(usefulThreads(m, n, requested)) {}

  FeatureRanges ranges;
  BorrowedTeam team;
  std::unique_ptr<PackedRows> packed;
  // Held by Access for its whole lifetime, because fits on one design share a single team.
  std::mutex fitting;
};

Design::Design(const MatrixView& X, const VectorView& y, int threads, const char* caller) {
  (void)checkTrainingRows(X.rows(), y.size(), true, caller);
  // Parts lives on the heap, so the address of its ranges, passed to PackedRows below, stays the
  // same when the Design is moved.
  auto parts = std::make_unique<Parts>(X.rows(), X.columns(), threads, findRanges(X));
  ThreadTeam& team = *parts->team;
  // The chunk size follows the size of the team obtained, not `threads`, which usefulThreads may
  // have lowered.
  parts->packed = std::make_unique<PackedRows>(X, y, &parts->ranges, team,
                                               chunkBlocks(X.rows(), X.columns(), team.size()));
  parts_ = std::move(parts);
}

Design::Design(const FeatureMatrix& X, const TargetVector& Y, int threads, const char* caller) {
  (void)checkTrainingRows(X.size(), Y.size(), false, caller);
  const std::size_t n = X[0].size();
  // Row lengths 3, 3, 2 stop at j = 2 with "row 2 has 2 values, but row 0 has 3".
  for (std::size_t j = 1; j < X.size(); ++j) {
    if (X[j].size() != n) {
      fail(caller, "row " + std::to_string(j) + " has " + std::to_string(X[j].size()) +
                       " values, but row 0 has " + std::to_string(n));
    }
  }
  // These rows are packed as given, so the ranges stay empty.
  auto parts = std::make_unique<Parts>(X.size(), n, threads, FeatureRanges{});
  ThreadTeam& team = *parts->team;
  parts->packed = std::make_unique<PackedRows>(X, Y, team, chunkBlocks(X.size(), n, team.size()));
  parts_ = std::move(parts);
}

Design::Design(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// Defaulted here, where Parts is complete, as deleting it through a unique_ptr requires.
Design::~Design() = default;
Design::Design(Design&&) noexcept = default;
Design& Design::operator=(Design&&) noexcept = default;

std::size_t Design::rows() const { return parts_->packed->rows(); }
std::size_t Design::features() const { return parts_->packed->features(); }
int Design::threads() const { return parts_->team->size(); }
const FeatureRanges& Design::ranges() const { return parts_->ranges; }
VectorView Design::targets() const { return parts_->packed->allTargets(); }

DesignBuilder::DesignBuilder(std::size_t features)
    : packed_(std::make_unique<PackedRows>(features)), finders_(features) {}

DesignBuilder::~DesignBuilder() = default;
DesignBuilder::DesignBuilder(DesignBuilder&&) noexcept = default;
DesignBuilder& DesignBuilder::operator=(DesignBuilder&&) noexcept = default;

// `x` must hold features() values. They are appended unscaled, since a column's range is known
// only after the last row.
void DesignBuilder::addRow(const double* x, double y) {
  packed_->appendRow(x, y);
  for (std::size_t k = 0; k < finders_.size(); ++k) finders_[k].add(x[k]);
}

std::size_t DesignBuilder::rows() const { return packed_->rows(); }
std::size_t DesignBuilder::features() const { return finders_.size(); }

Design DesignBuilder::finish(int threads, const char* caller) {
  (void)checkTrainingRows(rows(), rows(), true, caller);
  FeatureRanges ranges(finders_.size());
  for (std::size_t k = 0; k < ranges.size(); ++k) ranges[k] = finders_[k].range();
  auto parts = std::make_unique<Design::Parts>(rows(), features(), threads, std::move(ranges));
  // Allocated before the rows are scaled, so a throw here leaves the builder's rows as they were
  // appended.
  auto empty = std::make_unique<PackedRows>(features());  // for another set of rows
  packed_->scaleAppended(parts->ranges);
  parts->packed = std::exchange(packed_, std::move(empty));
  // Without fresh finders, the next design's ranges would still cover this one's values.
  finders_.assign(finders_.size(), RangeFinder{});
  return Design(std::move(parts));
}

// Blocks while another Access to the same design exists, so a thread that already holds one must
// not create a second.
Design::Access::Access(const Design& design)
    : parts_(*design.parts_), lock_(design.parts_->fitting) {}

const PackedRows& Design::Access::packed() const { return *parts_.packed; }
ThreadTeam& Design::Access::team() const { return *parts_.team; }

}  // namespace linreg
