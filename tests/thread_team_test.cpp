#include "parallel/thread_team.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__unix__)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "parallel/cpus.h"
#include "parallel/kept_teams.h"
#include "sanitizers.h"

namespace linreg {

namespace {

/// A job that every member of `team` must take part in: barriers that count the arrivals,
/// and a relay through awaitAtLeast in member order. Fails the test where a member passes a
/// barrier early or the relay goes out of order.
void expectNormalJob(ThreadTeam& team) {
  const int T = team.size();
  std::atomic<int> arrivals{0};
  std::atomic<std::uint64_t> turn{0};
  std::vector<int> seen(static_cast<std::size_t>(T) * 3, 0);
  std::vector<int> order;
  team.run([&](int t) {
    for (int phase = 0; phase < 3; ++phase) {
      arrivals.fetch_add(1);
      team.barrier();
      seen[static_cast<std::size_t>(phase * T + t)] = arrivals.load();
      team.barrier();
    }
    team.awaitAtLeast(turn, static_cast<std::uint64_t>(t));
    order.push_back(t);
    turn.store(static_cast<std::uint64_t>(t) + 1);
  });
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], (static_cast<int>(i) / T + 1) * T) << "member " << i % 3;
  }
  std::vector<int> inOrder(static_cast<std::size_t>(T));
  for (int t = 0; t < T; ++t) inOrder[static_cast<std::size_t>(t)] = t;
  EXPECT_EQ(order, inOrder);
}

struct Failure {
  int member;
};
struct Later {};

enum class Wait { kBarrier, kCounter };

TEST(ThreadTeam, AMemberThatThrowsReleasesTheWaitingOnesAndRunRethrowsItsException) {
  for (const int T : {2, 4}) {
    ThreadTeam team(T);  // one team for every case, so that each must leave it as it was
    for (const int thrower : {0, T - 1}) {
      for (const Wait wait : {Wait::kBarrier, Wait::kCounter}) {
        SCOPED_TRACE("T = " + std::to_string(T) + ", member " + std::to_string(thrower) +
                     (wait == Wait::kBarrier ? " throws at a barrier" : " throws in a relay"));
        const std::exception_ptr thrown = std::make_exception_ptr(Failure{thrower});
        const Failure* original = nullptr;
        try {
          std::rethrow_exception(thrown);
        } catch (const Failure& f) {
          original = &f;
        }
        std::atomic<int> waiting{0};
        std::atomic<int> passed{0};
        const std::atomic<std::uint64_t> never{0};
        try {
          team.run([&](int t) {
            if (t == thrower) {
              // Once the others wait, and long after their spinning, so that they sleep.
              while (waiting.load() < T - 1) std::this_thread::yield();
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
              std::rethrow_exception(thrown);
            }
            waiting.fetch_add(1);
            try {
              if (wait == Wait::kBarrier) {
                team.barrier();
              } else {
                team.awaitAtLeast(never, 1);
              }
              passed.fetch_add(1);
            } catch (...) {
              // A job's own handler that throws something else once released: it came
              // second, so run reports the first.
              if (t == (thrower + 1) % T) throw Later{};
              throw;
            }
          });
          ADD_FAILURE() << "run returned";
        } catch (const Failure& f) {
          EXPECT_EQ(&f, original);
        } catch (...) {
          ADD_FAILURE() << "run threw something else";
        }
        EXPECT_EQ(passed.load(), 0);
        expectNormalJob(team);
      }
    }
  }
}

/// Makes the start of member `member`'s thread fail while it lives.
class FailingStart {
 public:
  explicit FailingStart(int member) { detail::failingThreadStart = member; }
  ~FailingStart() { detail::failingThreadStart = 0; }
  FailingStart(const FailingStart&) = delete;
  FailingStart& operator=(const FailingStart&) = delete;
};

TEST(ThreadTeam, AThreadThatCannotStartIsAnExceptionAndLaterTeamsWork) {
  struct Case {
    int size;
    int failing;
  };
  for (const Case c : {Case{2, 1}, Case{4, 1}, Case{4, 3}}) {
    SCOPED_TRACE("T = " + std::to_string(c.size) + ", member " + std::to_string(c.failing));
    {
      const FailingStart failing(c.failing);
      EXPECT_THROW(ThreadTeam team(c.size), std::system_error);
    }
    ThreadTeam team(c.size);
    expectNormalJob(team);
  }
}

TEST(BorrowedTeam, ATeamGivenBackIsLentAgainAndWorksAfterAJobThatThrew) {
  ThreadTeam* kept = nullptr;
  {
    const BorrowedTeam team(3);
    kept = &*team;
    EXPECT_THROW(team->run([&](int t) {
      if (t == 2) throw Failure{t};
      team->barrier();  // released by the throw
    }),
                 Failure);
  }
  const BorrowedTeam again(3);
  EXPECT_EQ(&*again, kept);
  expectNormalJob(*again);
  // A loan made while it is out, or of another size, is another team.
  const BorrowedTeam other(3);
  const BorrowedTeam smaller(2);
  EXPECT_NE(&*other, kept);
  EXPECT_EQ(other->size(), 3);
  EXPECT_EQ(smaller->size(), 2);
  expectNormalJob(*other);
  expectNormalJob(*smaller);
}

#if defined(__unix__)

TEST(BorrowedTeam, AForkedChildMakesTeamsOfItsOwn) {
  if (kUnderThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from a threaded process";
  }
  // Each team has run a job, so that its threads are asleep when the process forks, as after
  // a fit: a thread still starting may hold a sanitizer's allocator lock in the child.
  const auto nothing = [](int /*t*/) {};
  {
    const BorrowedTeam kept(3);  // idle when the process forks
    kept->run(nothing);
  }
  std::optional<BorrowedTeam> out(std::in_place, 2);  // lent when it forks
  (*out)->run(nothing);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Waiting on the parent's threads would hang: the alarm ends such a child.
    alarm(30);
    const auto members = [](int size) {
      const BorrowedTeam team(size);
      std::atomic<int> ran{0};
      team->run([&](int /*t*/) {
        ran.fetch_add(1);
        team->barrier();
      });
      return ran.load();
    };
    const bool fine = members(3) == 3 && (out.reset(), members(2) == 2);
    _exit(fine ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The parent's teams are as they were.
  expectNormalJob(**out);
}

#endif

#if defined(__linux__)

cpu_set_t allowedCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  EXPECT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  return allowed;
}

/// Where each member of `team` may run while it runs a job.
std::vector<cpu_set_t> bindings(ThreadTeam& team) {
  std::vector<cpu_set_t> bound(static_cast<std::size_t>(team.size()));
  team.run([&](int t) {
    (void)sched_getaffinity(0, sizeof(cpu_set_t), &bound[static_cast<std::size_t>(t)]);
  });
  return bound;
}

/// Expects the started members of `bound` to have a CPU each, among `allowed`, and none
/// of `taken`, which they are added to.
void expectCpusOfTheirOwn(const std::vector<cpu_set_t>& bound, const cpu_set_t& allowed,
                          std::vector<bool>& taken) {
  for (std::size_t t = 1; t < bound.size(); ++t) {
    const cpu_set_t& mine = bound[t];
    ASSERT_EQ(CPU_COUNT(&mine), 1) << "member " << t;
    for (std::size_t cpu = 0; cpu < taken.size(); ++cpu) {
      if (!CPU_ISSET(cpu, &mine)) continue;
      EXPECT_TRUE(CPU_ISSET(cpu, &allowed)) << "member " << t;
      EXPECT_FALSE(taken[cpu]) << "member " << t << " shares CPU " << cpu;
      taken[cpu] = true;
    }
  }
}

TEST(ThreadTeam, MembersRunOnCpusOfTheirOwnWhereThereAreEnough) {
  const cpu_set_t allowed = allowedCpus();
  const int cpus = CPU_COUNT(&allowed);
  if (cpus < 2) GTEST_SKIP() << "a single CPU";
  // Too many members to give each a CPU: none is bound, and the team still runs its jobs.
  for (const int T : {std::min(cpus, 4), cpus + 1}) {
    SCOPED_TRACE("T = " + std::to_string(T));
    ThreadTeam team(T);
    for (int job = 0; job < 3; ++job) {  // each job claims and binds anew
      const std::vector<cpu_set_t> bound = bindings(team);
      std::vector<bool> taken(CPU_SETSIZE, false);
      if (T <= cpus) {
        expectCpusOfTheirOwn(bound, allowed, taken);
        continue;
      }
      for (int t = 1; t < T; ++t) {
        EXPECT_TRUE(CPU_EQUAL(&bound[static_cast<std::size_t>(t)], &allowed)) << "member " << t;
      }
    }
  }
}

TEST(ThreadTeam, ConcurrentTeamsRunOnCpusOfTheirOwn) {
  constexpr int kT = 4;
  const cpu_set_t allowed = allowedCpus();
  const int cpus = CPU_COUNT(&allowed);
  if (cpus < 2 * kT) GTEST_SKIP() << "fewer CPUs than two teams' members";
  // The second team's caller is the first's member 0, on the same CPU: teams that bound
  // without regard to each other would take the same ones. All members of both wait for each
  // other, so that both jobs run at once.
  ThreadTeam first(kT);
  ThreadTeam second(kT);
  std::atomic<std::uint64_t> recorded{0};
  std::vector<std::vector<cpu_set_t>> bound(2, std::vector<cpu_set_t>(kT));
  const auto record = [&](ThreadTeam& team, std::size_t i, int t) {
    (void)sched_getaffinity(0, sizeof(cpu_set_t), &bound[i][static_cast<std::size_t>(t)]);
    recorded.fetch_add(1);
    team.awaitAtLeast(recorded, 2 * kT);
  };
  first.run([&](int t) {
    if (t != 0) return record(first, 0, t);
    (void)sched_getaffinity(0, sizeof(cpu_set_t), &bound[0][0]);
    recorded.fetch_add(1);
    second.run([&](int u) { record(second, 1, u); });
  });
  std::vector<bool> taken(CPU_SETSIZE, false);
  for (const std::vector<cpu_set_t>& team : bound) expectCpusOfTheirOwn(team, allowed, taken);

  // The jobs gave their CPUs back: a team that needs all of them gets them.
  ThreadTeam whole(cpus);
  std::vector<bool> none(CPU_SETSIZE, false);
  expectCpusOfTheirOwn(bindings(whole), allowed, none);
}

#endif

TEST(Cpus, QuotasAndCgroupsAreReadFromTheirFilesText) {
  struct Quota {
    const char* cpuMax;
    int cpus;
  };
  for (const Quota q :
       {Quota{"200000 100000\n", 2}, Quota{"150000 100000", 2}, Quota{"50000 100000", 1},
        Quota{"  400000   100000 ", 4}, Quota{"max 100000\n", 0}, Quota{"", 0}, Quota{"100000", 0},
        Quota{"-1 100000", 0}, Quota{"0 100000", 0}, Quota{"100000 0", 0}, Quota{"1e5 100000", 0},
        Quota{"200000 100000 7", 0}, Quota{"abc def", 0}, Quota{"99999999999999999999 1", 0},
        Quota{"9223372036854775807 1", std::numeric_limits<int>::max()}}) {
    SCOPED_TRACE(std::string("cpu.max \"") + q.cpuMax + "\"");
    EXPECT_EQ(cpusOfQuota(q.cpuMax), q.cpus);
  }

  struct V1 {
    const char* quota;
    const char* period;
    int cpus;
  };
  for (const V1 q :
       {V1{"300000\n", "100000\n", 3}, V1{"100001", "100000", 2}, V1{"-1\n", "100000\n", 0},
        V1{"", "", 0}, V1{"200000", "x", 0}, V1{"200000", "", 0}}) {
    SCOPED_TRACE(std::string("cfs \"") + q.quota + "\" / \"" + q.period + "\"");
    EXPECT_EQ(cpusOfQuota(q.quota, q.period), q.cpus);
  }

  struct Cgroup {
    const char* text;
    const char* controller;
    const char* path;
  };
  const char* const hybrid =
      "12:cpu,cpuacct:/docker/abc\n4:memory:/m\n1:name=systemd:/s\n0::/unified/u\n";
  for (const Cgroup c :
       {Cgroup{"0::/user.slice/session-1.scope\n", "", "/user.slice/session-1.scope"},
        Cgroup{"0::/\n", "", "/"}, Cgroup{hybrid, "", "/unified/u"},
        Cgroup{hybrid, "cpu", "/docker/abc"}, Cgroup{hybrid, "cpuacct", "/docker/abc"},
        Cgroup{"3:cpuset:/c\n2:cpuacct:/a\n1:cpu:/b", "cpu", "/b"}, Cgroup{"0::/x\n", "cpu", ""},
        Cgroup{"4:memory:/m\n", "", ""}, Cgroup{"garbage\n:\n", "", ""}, Cgroup{"", "", ""}}) {
    SCOPED_TRACE(std::string("\"") + c.text + "\", controller \"" + c.controller + "\"");
    EXPECT_EQ(cgroupOf(c.text, c.controller), c.path);
  }

  struct Load {
    const char* text;
    int runnable;
  };
  for (const Load l : {Load{"0.50 0.40 0.30 3/221 31701\n", 3}, Load{"12.0 9.1 8.0 14/900 7", 14},
                       Load{"0.00 0.00 0.00 0/10 1", 0}, Load{"0.50 0.40 3/221 31701", 0},
                       Load{"", 0}, Load{"a b c x/9 1", 0}, Load{"1 2 3 -2/9 1", 0}}) {
    SCOPED_TRACE(std::string("loadavg \"") + l.text + "\"");
    EXPECT_EQ(runnableTasks(l.text), l.runnable);
  }

  EXPECT_GE(availableCpus(), 1);
  EXPECT_GE(freeCpus(), 1);
  EXPECT_LE(freeCpus(), availableCpus());
  EXPECT_EQ(threadsFor(3), 3);
#if defined(__linux__)
  const cpu_set_t allowed = allowedCpus();
  EXPECT_LE(availableCpus(), CPU_COUNT(&allowed));
#endif
}

}  // namespace

}  // namespace linreg
