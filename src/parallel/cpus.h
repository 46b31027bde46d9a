#pragma once

#include <string>
#include <string_view>

namespace linreg {

/// The CPUs this process may use: its affinity mask's, no more than its cgroup's CPU quota
/// allows, and at least 1.
[[nodiscard]] int availableCpus();

/// The CPUs this process may use that nothing else is running on right now: availableCpus(),
/// less the tasks other than the caller that the system has ready to run (on Linux, from
/// /proc/loadavg), at least 1. A team larger than this shares CPUs with other work, and
/// members that wait on each other's hand-offs then wait on the scheduler too.
[[nodiscard]] int freeCpus();

/// The threads a caller that asks for `requested` gets: that many, or for 0 the free CPUs.
[[nodiscard]] int threadsFor(int requested);

/// The tasks ready to run in /proc/loadavg's text ("0.50 0.40 0.30 RUNNABLE/TOTAL LAST"),
/// counting the reader; 0 for text that is not of that form.
[[nodiscard]] int runnableTasks(std::string_view loadavg);

/// The CPUs that a cgroup v2 `cpu.max` ("QUOTA PERIOD" or "max PERIOD") allows, rounded up;
/// 0 for no limit and for text that is not of that form.
[[nodiscard]] int cpusOfQuota(std::string_view cpuMax);

/// The same for cgroup v1's `cpu.cfs_quota_us` (-1 for no limit) and `cpu.cfs_period_us`.
[[nodiscard]] int cpusOfQuota(std::string_view quota, std::string_view period);

/// The process's cgroup in the hierarchy of `controller`, from /proc/self/cgroup's text
/// ("ID:CONTROLLERS:PATH" lines); an empty controller names cgroup v2's ("0::PATH"). Empty
/// where there is none.
[[nodiscard]] std::string cgroupOf(std::string_view procSelfCgroup, std::string_view controller);

}  // namespace linreg
