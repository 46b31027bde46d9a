#include "design/design.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "design/design_access.h"
#include "design/packed_rows.h"
#include "design/rows.h"
#include "design/sharing.h"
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
      : ranges(std::move(r)), team(internal::usefulThreads(m, n, requested)) {}

  FeatureRanges ranges;
  BorrowedTeam team;
  std::unique_ptr<PackedRows> packed;
  std::mutex fitting;
};

Design::Design(const MatrixView& X, const VectorView& y, int threads, const char* caller) {
  (void)internal::checkTrainingRows(X.rows(), y.size(), true, caller);
  auto parts = std::make_unique<Parts>(X.rows(), X.columns(), threads, findRanges(X));
  ThreadTeam& team = *parts->team;
  parts->packed = std::make_unique<PackedRows>(
      X, y, &parts->ranges, team, internal::chunkBlocks(X.rows(), X.columns(), team.size()));
  parts_ = std::move(parts);
}

Design::Design(const FeatureMatrix& X, const TargetVector& Y, int threads, const char* caller) {
  (void)internal::checkTrainingRows(X.size(), Y.size(), false, caller);
  const std::size_t n = X[0].size();
  for (std::size_t j = 1; j < X.size(); ++j) {
    if (X[j].size() != n) {
      fail(caller, "row " + std::to_string(j) + " has " + std::to_string(X[j].size()) +
                       " values, but row 0 has " + std::to_string(n));
    }
  }
  auto parts = std::make_unique<Parts>(X.size(), n, threads, FeatureRanges{});
  ThreadTeam& team = *parts->team;
  parts->packed =
      std::make_unique<PackedRows>(X, Y, team, internal::chunkBlocks(X.size(), n, team.size()));
  parts_ = std::move(parts);
}

Design::Design(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Design::~Design() = default;
Design::Design(Design&&) noexcept = default;
Design& Design::operator=(Design&&) noexcept = default;

std::size_t Design::rows() const { return parts_->packed->rows(); }
std::size_t Design::features() const { return parts_->packed->features(); }
int Design::threads() const { return parts_->team->size(); }
const FeatureRanges& Design::ranges() const { return parts_->ranges; }
VectorView Design::targets() const { return parts_->packed->allTargets(); }
double Design::targetScale() const { return parts_->packed->targetScale(); }

DesignBuilder::DesignBuilder(std::size_t features)
    : packed_(std::make_unique<PackedRows>(features)), finders_(features) {}

DesignBuilder::~DesignBuilder() = default;
DesignBuilder::DesignBuilder(DesignBuilder&&) noexcept = default;
DesignBuilder& DesignBuilder::operator=(DesignBuilder&&) noexcept = default;

void DesignBuilder::addRow(const double* x, double y) {
  packed_->appendRow(x, y);
  for (std::size_t k = 0; k < finders_.size(); ++k) finders_[k].add(x[k]);
}

std::size_t DesignBuilder::rows() const { return packed_->rows(); }
std::size_t DesignBuilder::features() const { return finders_.size(); }

Design DesignBuilder::finish(int threads, const char* caller) {
  (void)internal::checkTrainingRows(rows(), rows(), true, caller);
  FeatureRanges ranges(finders_.size());
  for (std::size_t k = 0; k < ranges.size(); ++k) ranges[k] = finders_[k].range();
  auto parts = std::make_unique<Design::Parts>(rows(), features(), threads, std::move(ranges));
  auto empty = std::make_unique<PackedRows>(features());  // for another set of rows
  packed_->scaleAppended(parts->ranges);
  parts->packed = std::exchange(packed_, std::move(empty));
  finders_.assign(finders_.size(), RangeFinder{});
  return Design(std::move(parts));
}

namespace internal {

DesignAccess::DesignAccess(const Design& design)
    : parts_(*design.parts_), lock_(design.parts_->fitting) {}

const PackedRows& DesignAccess::packed() const { return *parts_.packed; }
ThreadTeam& DesignAccess::team() const { return *parts_.team; }

}  // namespace internal

namespace internal {

std::int32_t trainingRowCount(std::size_t rows, const char* caller) {
  constexpr auto kMaxRows = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2);
  if (rows > kMaxRows) {
    fail(caller, std::to_string(rows) + " rows, more than the " + std::to_string(kMaxRows) +
                     " that can be counted");
  }
  return static_cast<std::int32_t>(rows);
}

std::int32_t checkTrainingRows(std::size_t rows, std::size_t targets, bool exact,
                               const char* caller) {
  if (rows == 0) fail(caller, "the matrix has no rows");
  if (targets < rows || (exact && targets != rows)) {
    fail(caller, std::to_string(targets) + " targets for " + std::to_string(rows) + " rows");
  }
  return trainingRowCount(rows, caller);
}

}  // namespace internal

}  // namespace linreg
