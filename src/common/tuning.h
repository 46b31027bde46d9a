// The numbers that affect only speed, never a bit of a result (docs/performance.md says how
// they were chosen). Sizes of caches come from the machine.
#pragma once

#include <cstddef>

#if defined(__unix__)
#include <unistd.h>
#endif

namespace linreg::tuning {

/// The L2 cache of one core, in bytes, as the system reports it; where it reports none, a
/// size common among the cores this code runs on.
[[nodiscard]] inline std::size_t coreCacheBytes() {
  static const std::size_t bytes = [] {
    constexpr std::size_t kCommon = std::size_t{512} << 10;
#if defined(_SC_LEVEL2_CACHE_SIZE)
    const long reported = sysconf(_SC_LEVEL2_CACHE_SIZE);
    // A size below 64 KiB would be a misreport on any machine that runs this code.
    if (reported >= (long{64} << 10)) return static_cast<std::size_t>(reported);
#endif
    return kCommon;
  }();
  return bytes;
}

/// The data one thread takes per chunk of an iteration: a quarter of its core's cache, which
/// holds the chunk from its residuals to its sums beside what else the iteration touches.
[[nodiscard]] inline std::size_t chunkBytesAlone() { return coreCacheBytes() / 4; }

/// The same for each member of a team: half the cache. Every chunk costs each group of sums
/// a trip from member to member, so longer segments make fewer trips, while a member's
/// segment still stays in its core's cache.
[[nodiscard]] inline std::size_t chunkBytesShared() { return coreCacheBytes() / 2; }

/// The register-resident descent's blocks of rows: up to 64 rows of up to four features.
constexpr std::size_t kRegisterBlocks = 4;

/// Values per iteration that make a team member pay for its share of the barriers and of
/// the sums' trips between cores.
constexpr std::size_t kValuesPerMember = 25000;

/// Below this many features fewer than four groups of sums advance side by side, too few to
/// keep a long relay of members busy: such teams stop at kLargestSmallTeam members.
constexpr std::size_t kFeaturesForLargeTeams = 16;
constexpr std::size_t kLargestSmallTeam = 4;
/// Beyond eight members the hand-offs of each group of sums outweigh the rows they share.
constexpr std::size_t kLargestTeam = 8;

/// Spins before a waiting member yields or sleeps: longer than an iteration's imbalance on an
/// idle machine, short enough not to waste a busy one's time.
constexpr int kSpins = 4000;

/// Values each thread of a prediction takes at least: fewer would not pay for waking a team.
constexpr std::size_t kPredictValuesPerThread = std::size_t{1} << 18;

/// Rows a thread of a prediction takes at a time: pieces small enough that a member the host
/// slows delays only a little of the prediction, which the others share out.
constexpr std::size_t kPredictPieceRows = 4096;

/// Rows that linreg predict and evaluate read, predict and write at a time, at most, and the
/// values a block holds at most (8 MiB of doubles; 65536 rows of 16 features): memory follows
/// the block, not the table, and a block still gives a prediction's team of four its shares.
constexpr std::size_t kStreamRows = std::size_t{1} << 16;
constexpr std::size_t kStreamValues = std::size_t{1} << 20;

/// Bytes of predictions' text a rank sends rank 0 at a time under mpirun: few enough messages
/// that their latency is nothing beside the text's copying, a small bound on memory.
constexpr std::size_t kRankTextBytes = std::size_t{1} << 20;

/// Bytes of rows' predictions and targets that evaluate's metrics keep in memory before the
/// full pieces go to a temporary file: enough that most tables never touch the disk, while a
/// table of any length holds no more than this, and reading back costs a small part of the
/// parse that produced the rows.
constexpr std::size_t kMetricsBytes = std::size_t{32} << 20;

/// A cache line, the packed copy's alignment and the gap between its blocks.
constexpr std::size_t kCacheLine = 64;

/// The size of a huge page on x86-64 and AArch64 Linux. From twice this size the packed copy
/// is aligned to it and advised onto huge pages, so that the system maps it a huge page at a
/// time rather than in small pages.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace linreg::tuning
