/*
 * Works out how many more bytes this process may take and which bound is the tightest.
 * memoryBudget gathers figures from the environment, getrlimit, the cgroup files and /proc into
 * one MemoryLimits, and leastOf picks the smallest room from it without touching the system. A
 * limit that cannot be read simply sets no bound, while a use that cannot be read counts as zero,
 * so the answer then leans towards more room. Nothing is cached: each call reads the sources
 * again.
 */
#include "parallel/memory_budget.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "parallel/cpus.h"

namespace linreg {

namespace {

// A file that does not open gives an empty string, which the parsers below take as no number.
std::string contents(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

/// The leading unsigned number of `text` after blanks; nothing where there is none.
std::optional<std::uint64_t> leadingNumber(std::string_view text,
                                           std::string_view* rest = nullptr) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data() + begin, end, value);
  // A number too large for 64 bits ends here too, and `rest` is then left as it was.
  if (error != std::errc()) return std::nullopt;
  if (rest != nullptr) *rest = text.substr(static_cast<std::size_t>(stop - text.data()));
  return value;
}

/// The process's address space now, from /proc/self/statm's first field (pages).
std::uint64_t addressSpaceUsed() {
#if defined(__linux__)
  const std::optional<std::uint64_t> pages = leadingNumber(contents("/proc/self/statm"));
  const long page = sysconf(_SC_PAGESIZE);
  // statm counts pages, so 2500 pages of 4096 bytes make 10240000 bytes.
  if (pages && page > 0) return *pages * static_cast<std::uint64_t>(page);
#endif
  return 0;
}

std::optional<std::uint64_t> addressSpaceLimit() {
#if defined(__linux__)
  rlimit limit{};
  // The soft limit is the one the kernel enforces; an unlimited one counts as no bound.
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return static_cast<std::uint64_t>(limit.rlim_cur);
  }
#endif
  return std::nullopt;
}

/// The least room any cgroup on the way from `cgroup` to the root leaves under `root`, with
/// that cgroup's limit.
void cgroupRoom(const std::string& root, std::string cgroup, const char* limitFile,
                const char* usageFile, internal::MemoryLimits& out) {
  // Each turn cuts the last path component: "/a/b" reads root/a/b, then root/a, then root itself,
  // and returns once the path is empty. Ancestors matter because a parent may have less room left
  // than its child's own limit suggests.
  for (;;) {
    const std::string dir = root + cgroup;
    const std::optional<std::uint64_t> limit =
        internal::cgroupBytes(contents(dir + "/" + limitFile));
    // v1 writes "no limit" as a huge number, beyond any machine's memory.
    if (limit && *limit < (std::uint64_t{1} << 62)) {
      const std::uint64_t used = internal::cgroupBytes(contents(dir + "/" + usageFile)).value_or(0);
      // Use can stand above the limit, and the unsigned difference would then wrap to a huge room.
      const std::uint64_t room = *limit > used ? *limit - used : 0;
      // `out` keeps its value between the calls for the two cgroup layouts, so the least room of
      // both survives, paired with its own limit.
      if (!out.cgroupRoom || room < *out.cgroupRoom) {
        out.cgroupRoom = room;
        out.cgroupLimit = limit;
      }
    }
    const std::size_t slash = cgroup.find_last_of('/');
    if (slash == std::string::npos || cgroup.empty()) return;
    cgroup.erase(slash);
  }
}

std::optional<std::uint64_t> forcedBudget() {
  const char* text = std::getenv("LINREG_TEST_MEMORY_BUDGET");  // NOLINT(concurrency-mt-unsafe)
  if (text == nullptr) return std::nullopt;
  std::string_view rest;
  const std::optional<std::uint64_t> bytes = leadingNumber(text, &rest);
  // The whole text must be the number: "4096" is taken, "4096k" is ignored as if the variable were
  // not set.
  return bytes && rest.empty() ? bytes : std::nullopt;
}

}  // namespace

MemoryBudget memoryBudget() {
  internal::MemoryLimits limits;
  limits.forced = forcedBudget();
  if (!limits.forced) {
    limits.addressSpace = addressSpaceLimit();
    if (limits.addressSpace) limits.addressSpaceUsed = addressSpaceUsed();
    const std::string self = contents("/proc/self/cgroup");
    // Both layouts are tried without asking which is mounted, since files that are not there add
    // no bound.
    cgroupRoom("/sys/fs/cgroup", cgroupOf(self, ""), "memory.max", "memory.current", limits);
    cgroupRoom("/sys/fs/cgroup/memory", cgroupOf(self, "memory"), "memory.limit_in_bytes",
               "memory.usage_in_bytes", limits);
    limits.available = internal::memAvailable(contents("/proc/meminfo"));
  }
  return internal::leastOf(limits);
}

namespace internal {

MemoryBudget leastOf(const MemoryLimits& limits) {
  MemoryBudget least{std::numeric_limits<std::uint64_t>::max(), "no known limit"};
  const auto consider = [&](std::uint64_t room, const std::string& what) {
    // Strictly less, so on a tie the bound considered first is the one named.
    if (room < least.bytes) least = {room, what};
  };
  if (limits.forced) {
    consider(*limits.forced, "the test's budget of " + formatBytes(*limits.forced));
    return least;
  }
  if (limits.addressSpace) {
    // A limit may be set below what is already in use; the clamp makes the room 0 instead of
    // wrapping.
    const std::uint64_t used = std::min(limits.addressSpaceUsed, *limits.addressSpace);
    consider(*limits.addressSpace - used,
             "the address-space limit (RLIMIT_AS) of " + formatBytes(*limits.addressSpace));
  }
  if (limits.cgroupRoom) {
    consider(*limits.cgroupRoom,
             "the cgroup's memory limit of " + formatBytes(limits.cgroupLimit.value_or(0)));
  }
  if (limits.available) {
    consider(*limits.available,
             "the system's available memory (MemAvailable) of " + formatBytes(*limits.available));
  }
  return least;
}

std::optional<std::uint64_t> memAvailable(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  for (std::size_t at = 0; at < meminfo.size();) {
    // A last line without a newline ends at the text's size; `at` then passes the size and the
    // loop stops.
    const std::size_t end = std::min(meminfo.find('\n', at), meminfo.size());
    const std::string_view line = meminfo.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view rest;
    const std::optional<std::uint64_t> value = leadingNumber(line.substr(kKey.size()), &rest);
    if (!value) return std::nullopt;
    const bool kilobytes = rest.find("kB") != std::string_view::npos;
    // "MemAvailable: 2048 kB" gives 2097152.
    return kilobytes ? *value * 1024 : *value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cgroupBytes(std::string_view text) {
  std::string_view rest;
  const std::optional<std::uint64_t> value = leadingNumber(text, &rest);
  // Only blanks and line ends may follow, so "4096\n" gives 4096 and "4096 x" nothing.
  if (!value || rest.find_first_not_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  return value;
}

std::string formatBytes(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  // Below 10 KiB the count is exact; above, it is rounded to the nearest unit, so 10240 gives "10
  // KiB" and 10800 gives "11 KiB".
  if (bytes < (std::uint64_t{10} << 10)) return std::to_string(bytes) + " bytes";
  if (bytes < kMiB) return std::to_string((bytes + 512) / 1024) + " KiB";
  if (bytes >= 10 * kGiB) return std::to_string((bytes + kGiB / 2) / kGiB) + " GiB";
  return std::to_string((bytes + kMiB / 2) / kMiB) + " MiB";
}

}  // namespace internal

}  // namespace linreg
