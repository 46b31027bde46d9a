#include "parallel/thread_team.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

namespace linreg {

namespace {

#if defined(__linux__)
TEST(ThreadTeam, MembersRunOnCpusOfTheirOwnWhereThereAreEnough) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int cpus = CPU_COUNT(&allowed);
  if (cpus < 2) GTEST_SKIP() << "a single CPU";
  // Too many members to give each a CPU: none is bound, and the team still runs its jobs.
  for (const int T : {std::min(cpus, 4), cpus + 1}) {
    SCOPED_TRACE("T = " + std::to_string(T));
    ThreadTeam team(T);
    for (int job = 0; job < 3; ++job) {  // each job wakes the members anew
      std::vector<cpu_set_t> bound(static_cast<std::size_t>(T));
      team.run([&](int t) {
        (void)sched_getaffinity(0, sizeof(cpu_set_t), &bound[static_cast<std::size_t>(t)]);
      });
      std::vector<bool> taken(CPU_SETSIZE, false);
      for (int t = 1; t < T; ++t) {
        const cpu_set_t& mine = bound[static_cast<std::size_t>(t)];
        if (T > cpus) {
          EXPECT_TRUE(CPU_EQUAL(&mine, &allowed)) << "member " << t;
          continue;
        }
        ASSERT_EQ(CPU_COUNT(&mine), 1) << "member " << t;
        for (std::size_t cpu = 0; cpu < taken.size(); ++cpu) {
          if (!CPU_ISSET(cpu, &mine)) continue;
          EXPECT_TRUE(CPU_ISSET(cpu, &allowed)) << "member " << t;
          EXPECT_FALSE(taken[cpu]) << "member " << t << " shares CPU " << cpu;
          taken[cpu] = true;
        }
      }
    }
  }
}
#endif

}  // namespace

}  // namespace linreg
