// m = samples (rows), n = features, T = team size.
#include "design/sharing.h"

#include <algorithm>

#include "common/tuning.h"
#include "kernels/layout.h"
#include "parallel/cpus.h"

namespace linreg::internal {

std::size_t chunkBlocks(std::size_t m, std::size_t n, int T) {
  const std::size_t bytesPerMember =
      T == 1 ? tuning::chunkBytesAlone() : tuning::chunkBytesShared();
  const std::size_t blockBytes = (n + 1) * kBlockRows * sizeof(double);
  const auto members = static_cast<std::size_t>(T);
  const std::size_t most = std::max<std::size_t>(1, bytesPerMember / blockBytes) * members;
  // A team's chunks are all of one size: a short last chunk would cost each group of sums as
  // many trips between members as a full one, for a few rows.
  const std::size_t blocks = (m + kBlockRows - 1) / kBlockRows;
  if (T == 1 || blocks <= most) return most;
  const std::size_t chunks = (blocks + most - 1) / most;
  const std::size_t each = (blocks + chunks - 1) / chunks;
  return (each + members - 1) / members * members;
}

int usefulThreads(std::size_t m, std::size_t n, int requested) {
  const std::size_t largest =
      n < tuning::kFeaturesForLargeTeams ? tuning::kLargestSmallTeam : tuning::kLargestTeam;
  // One thread's single pass over a few features runs near the floor of the sums' chains,
  // which no team shortens.
  if (requested == 1 || n <= kFusedFeatures) return 1;
  const std::size_t most = std::min(m * n / tuning::kValuesPerMember, largest);
  return most < 2 ? 1 : std::min(threadsFor(requested), static_cast<int>(most));
}

}  // namespace linreg::internal
