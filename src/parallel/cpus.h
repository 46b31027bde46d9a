#pragma once

#include <string>
#include <string_view>

namespace linreg {

/// The CPUs this process may use: its affinity mask's, no more than its cgroup's CPU quota
/// allows, and at least 1.
[[nodiscard]] int availableCpus();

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
