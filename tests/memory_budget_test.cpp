/*
 * Checks how a process's memory budget is picked from several limits, and how the text those
 * limits come from is parsed. The first two tests hand plain structs and strings to the internal
 * functions, so their results don't depend on the machine. The last one calls memoryBudget()
 * itself and steers it through an environment variable, which is process-wide state and is
 * therefore unset at the end.
 */
#include "parallel/memory_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace linreg {

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(MemoryBudget, TheLeastRoomAnyLimitLeavesIsTheBudgetAndNamesItsLimit) {
  struct Case {
    const char* name;
    internal::MemoryLimits limits;
    std::uint64_t bytes;
    const char* limit;
  };
  // Room is the limit less what is used: 512 - 12 = 500 MiB, below the 20000 MiB available. The
  // structs that follow are copies with one smaller room added, so the winner changes step by
  // step.
  internal::MemoryLimits addressSpace;
  addressSpace.addressSpace = 512 * kMiB;
  addressSpace.addressSpaceUsed = 12 * kMiB;
  addressSpace.available = 20000 * kMiB;
  internal::MemoryLimits cgroup = addressSpace;
  cgroup.cgroupRoom = 300 * kMiB;
  cgroup.cgroupLimit = 1024 * kMiB;
  internal::MemoryLimits available = cgroup;
  available.available = 100 * kMiB;
  internal::MemoryLimits overUsed;  // an address space already beyond its limit leaves none
  overUsed.addressSpace = 64 * kMiB;
  overUsed.addressSpaceUsed = 80 * kMiB;
  // The copy still holds the 100 MiB, 300 MiB and 500 MiB rooms, yet the forced value is taken
  // without comparing.
  internal::MemoryLimits forced = available;
  forced.forced = 1000;
  const std::vector<Case> cases = {
      {"the address space", addressSpace, 500 * kMiB,
       "the address-space limit (RLIMIT_AS) of 512 MiB"},
      {"the cgroup", cgroup, 300 * kMiB, "the cgroup's memory limit of 1024 MiB"},
      {"MemAvailable", available, 100 * kMiB,
       "the system's available memory (MemAvailable) of 100 MiB"},
      {"an address space used up", overUsed, 0, "the address-space limit (RLIMIT_AS) of 64 MiB"},
      {"a test's budget, alone", forced, 1000, "the test's budget of 1000 bytes"},
      {"nothing known", internal::MemoryLimits{}, UINT64_MAX, "no known limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryBudget budget = internal::leastOf(c.limits);
    EXPECT_EQ(budget.bytes, c.bytes);
    EXPECT_EQ(budget.limit, c.limit);
  }
}

TEST(MemoryBudget, TheSystemsFilesAreReadAsTheKernelWritesThem) {
  const std::string meminfo =
      "MemTotal:       24576000 kB\nMemFree:         1000 kB\nMemAvailable:   20480000 kB\n";
  EXPECT_EQ(internal::memAvailable(meminfo), std::uint64_t{20480000} * 1024);
  EXPECT_EQ(internal::memAvailable("MemTotal: 5 kB\n"), std::nullopt);
  EXPECT_EQ(internal::cgroupBytes("536870912\n"), 536870912U);
  EXPECT_EQ(internal::cgroupBytes("max\n"), std::nullopt);
  EXPECT_EQ(internal::cgroupBytes(""), std::nullopt);
  EXPECT_EQ(internal::cgroupBytes("12 kB"), std::nullopt);
}

TEST(MemoryBudget, TheProcesssOwnIsSomeRoomOrTheTestsForcedOne) {
  EXPECT_GT(memoryBudget().bytes, 0U);
  // The last argument makes setenv overwrite, which the second call below relies on to replace
  // 4096.
  ASSERT_EQ(setenv("LINREG_TEST_MEMORY_BUDGET", "4096", 1), 0);
  EXPECT_EQ(memoryBudget().bytes, 4096U);
  ASSERT_EQ(setenv("LINREG_TEST_MEMORY_BUDGET", "4k", 1), 0);  // not a number: no force
  EXPECT_NE(memoryBudget().limit.find("test"), 0U);
  ASSERT_EQ(unsetenv("LINREG_TEST_MEMORY_BUDGET"), 0);
}

}  // namespace

}  // namespace linreg
