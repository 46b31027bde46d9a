/*
 * Turns kernel text and system calls into a thread count. The affinity mask gives a first number,
 * the cgroup quotas may lower it, and the load average then takes off CPUs that other tasks are
 * using. File reading is kept apart from parsing: the parsers work on plain text and answer 0 or
 * an empty string for input they can't use, so a missing file simply drops that limit. No state is
 * kept, so each call reads the system afresh.
 */
#include "parallel/cpus.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#include <unistd.h>
#endif

namespace linreg {

namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) + 1 - begin);
}

/// The whole of `text`, bar surrounding space, as a number; nothing if it is not one.
std::optional<std::int64_t> integer(std::string_view text) {
  text = trimmed(text);
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character that doesn't fit, so "12x" is caught by stop != end,
  // while "max" and values too large for 64 bits set the error.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Zero stands for "no limit" here, which covers v1's -1 and v2's "max" alike. Rounding up goes by
// the remainder, as adding period - 1 to the quota first could overflow: 150000 over 100000 gives
// 1 + 1 = 2.
int cpusOf(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return 0;
  const std::int64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<int>(std::min<std::int64_t>(cpus, std::numeric_limits<int>::max()));
}

// A file that can't be opened reads as an empty string, with no error raised.
std::string contents(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

/// The smallest quota found in `cgroup` under `root` and in each of its ancestors, 0 for
/// none. The ancestors' quotas bound it too, and inside a container whose cgroup is mounted
/// as the root, the path that /proc/self/cgroup gives does not exist there.
template <typename Quota>
int smallestQuota(const std::string& root, std::string cgroup, const Quota& quotaIn) {
  int smallest = 0;
  for (;;) {
    const int cpus = quotaIn(root + cgroup);
    if (cpus > 0 && (smallest == 0 || cpus < smallest)) smallest = cpus;
    // Cuts one path component per pass: "/a/b" is looked up as root/a/b, root/a, then root itself.
    // An empty cgroup still gets the lookup at root.
    const std::size_t slash = cgroup.find_last_of('/');
    if (slash == std::string::npos || cgroup.empty()) return smallest;
    cgroup.erase(slash);
  }
}

int quotaCpus() {
  const std::string self = contents("/proc/self/cgroup");
  const int v2 = smallestQuota("/sys/fs/cgroup", cgroupOf(self, ""), [](const std::string& dir) {
    return cpusOfQuota(contents(dir + "/cpu.max"));
  });
  const int v1 =
      smallestQuota("/sys/fs/cgroup/cpu", cgroupOf(self, "cpu"), [](const std::string& dir) {
        return cpusOfQuota(contents(dir + "/cpu.cfs_quota_us"),
                           contents(dir + "/cpu.cfs_period_us"));
      });
  // With a 0 on either side the minimum would wrongly pick "no limit", so the maximum takes
  // whichever quota exists.
  if (v1 == 0 || v2 == 0) return std::max(v1, v2);
  return std::min(v1, v2);
}

int affinityCpus() {
#if defined(__linux__)
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return CPU_COUNT(&allowed);
#endif
  // hardware_concurrency may return 0 when the count is unknown; availableCpus raises that to 1.
  return static_cast<int>(
      std::min<unsigned>(std::thread::hardware_concurrency(), std::numeric_limits<int>::max()));
}

}  // namespace

int availableCpus() {
  const int cpus = std::max(1, affinityCpus());
  const int quota = quotaCpus();
  return quota > 0 ? std::min(cpus, quota) : cpus;
}

int freeCpus() {
  const int available = availableCpus();
#if defined(__linux__)
  const int runnable = runnableTasks(contents("/proc/loadavg"));
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (runnable < 1 || online < 1) return available;
  // Other tasks run on CPUs this process may not use as well; counting them against its own
  // errs towards fewer threads, which costs less than too many.
  const long free = online - (runnable - 1);
  // The caller counts itself among the runnable tasks, hence the - 1 above. With 8 online, 3
  // runnable and 4 available, 8 - 2 = 6 is cut to 4. The clamp needs available to be at least 1,
  // which availableCpus ensures.
  return static_cast<int>(std::clamp<long>(free, 1, available));
#else
  return available;
#endif
}

// A positive request is taken as it is, even above the CPUs available; negative values are treated
// like 0.
int threadsFor(int requested) { return requested > 0 ? requested : freeCpus(); }

int runnableTasks(std::string_view loadavg) {
  // The fourth field, before its slash.
  for (int field = 0; field < 3; ++field) {
    loadavg = trimmed(loadavg);
    const std::size_t space = loadavg.find_first_of(" \t");
    if (space == std::string_view::npos) return 0;
    loadavg.remove_prefix(space);
  }
  loadavg = trimmed(loadavg);
  const std::size_t slash = loadavg.find('/');
  if (slash == std::string_view::npos) return 0;
  const std::optional<std::int64_t> runnable = integer(loadavg.substr(0, slash));
  if (!runnable || *runnable < 1) return 0;
  return static_cast<int>(std::min<std::int64_t>(*runnable, std::numeric_limits<int>::max()));
}

// The outer trim drops the file's trailing newline, so the first space found is the one between
// the fields.
int cpusOfQuota(std::string_view cpuMax) {
  cpuMax = trimmed(cpuMax);
  const std::size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return 0;
  return cpusOf(integer(cpuMax.substr(0, space)), integer(cpuMax.substr(space + 1)));
}

int cpusOfQuota(std::string_view quota, std::string_view period) {
  return cpusOf(integer(quota), integer(period));
}

std::string cgroupOf(std::string_view procSelfCgroup, std::string_view controller) {
  while (!procSelfCgroup.empty()) {
    const std::size_t newline = procSelfCgroup.find('\n');
    const std::string_view line = procSelfCgroup.substr(0, newline);
    procSelfCgroup.remove_prefix(newline == std::string_view::npos ? procSelfCgroup.size()
                                                                   : newline + 1);
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (controller.empty()) {
      if (controllers.empty() && line.substr(0, first) == "0") return std::string(path);
      continue;
    }
    // Names are compared whole between commas, so "cpu" matches in "cpu,cpuacct" but not in
    // "cpuset".
    while (!controllers.empty()) {
      const std::size_t comma = controllers.find(',');
      if (controllers.substr(0, comma) == controller) return std::string(path);
      if (comma == std::string_view::npos) break;
      controllers.remove_prefix(comma + 1);
    }
  }
  return {};
}

}  // namespace linreg
