// The numbers that affect only speed, never a bit of a result, each with the measurement
// behind it (docs/performance.md has the runs). Sizes of caches come from the machine.
#pragma once

#include <cstddef>

#if defined(__unix__)
#include <unistd.h>
#endif

namespace linreg::tuning {

/// The L2 cache of one core, in bytes, as the system reports it; 512 KiB, the size on the
/// machine where the fractions below were measured, where it reports none.
[[nodiscard]] inline std::size_t coreCacheBytes() {
  static const std::size_t bytes = [] {
    constexpr std::size_t kMeasured = std::size_t{512} << 10;
#if defined(_SC_LEVEL2_CACHE_SIZE)
    const long reported = sysconf(_SC_LEVEL2_CACHE_SIZE);
    // A size below 64 KiB would be a misreport on any machine that runs this code.
    if (reported >= (long{64} << 10)) return static_cast<std::size_t>(reported);
#endif
    return kMeasured;
  }();
  return bytes;
}

/// The data one thread takes per chunk of an iteration: a quarter of its core's cache, which
/// holds the chunk from its residuals to its sums (128 KiB of 512 measured best).
[[nodiscard]] inline std::size_t chunkBytesAlone() { return coreCacheBytes() / 4; }

/// The same for each member of a team: half the cache. Every chunk costs each group of sums
/// a trip from member to member, so longer segments make fewer trips, while a member's
/// segment still stays in its core's cache (256-512 KiB measured best, on cores of 512 KiB
/// and of 1 MiB).
[[nodiscard]] inline std::size_t chunkBytesShared() { return coreCacheBytes() / 2; }

/// The register-resident descent's blocks of rows: up to 64 rows of up to four features.
constexpr std::size_t kRegisterBlocks = 4;

/// Values per iteration that make a team member pay for its share of the barriers and of
/// the sums' trips between cores: with fewer, two members at 10000 x 4 took as long as one.
constexpr std::size_t kValuesPerMember = 25000;

/// Below this many features, with fewer than four groups of sums advancing side by side,
/// eight members took longer than four: such teams stop at kLargestSmallTeam members.
constexpr std::size_t kFeaturesForLargeTeams = 16;
constexpr std::size_t kLargestSmallTeam = 4;
/// Teams stay within the eight members measured.
constexpr std::size_t kLargestTeam = 8;

/// Spins before a waiting member yields or sleeps: a few microseconds, longer than an
/// iteration's imbalance on an idle machine, short enough not to waste a busy one's time.
constexpr int kSpins = 4000;

/// Values each thread of a prediction takes at least: fewer would not pay for waking a team.
constexpr std::size_t kPredictValuesPerThread = std::size_t{1} << 18;

/// Rows a thread of a prediction takes at a time: pieces small enough that a member the host
/// slows delays only a little of the prediction, which the others share out.
constexpr std::size_t kPredictPieceRows = 4096;

/// A cache line, the packed copy's alignment and the gap between its blocks.
constexpr std::size_t kCacheLine = 64;

/// The size of a huge page on x86-64 and AArch64 Linux. From twice this size the packed copy
/// is aligned to it and advised onto huge pages: faulting a large copy in 4 KiB at a time took
/// longer than writing it.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace linreg::tuning
