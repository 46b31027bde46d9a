#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace linreg {

/// [begin, end) of some things for one member: contiguous, in member order, near-equal.
struct Share {
  std::size_t begin;
  std::size_t end;
};

/// A fixed team of threads that run one job together and meet at barriers inside it. The
/// caller's thread is member 0, so a team of one starts no thread at all.
class ThreadTeam {
 public:
  /// A team of `size` members (at least 1).
  explicit ThreadTeam(int size);
  ~ThreadTeam();
  ThreadTeam(const ThreadTeam&) = delete;
  ThreadTeam& operator=(const ThreadTeam&) = delete;

  [[nodiscard]] int size() const { return size_; }

  /// Member `member`'s share of `count` things.
  [[nodiscard]] Share shareOf(std::size_t count, int member) const {
    const auto part = [&](int i) {
      return count * static_cast<std::size_t>(i) / static_cast<std::size_t>(size_);
    };
    return {part(member), part(member + 1)};
  }

  /// Runs job(member) on every member and returns when all have finished. The first exception
  /// that a member throws releases the others from their waits and is rethrown here, once all
  /// have finished. On Linux, while the job runs, each started member is bound to a CPU of
  /// its own that no other job of the process holds, where there are enough of them; the
  /// caller's thread is never bound.
  void run(const std::function<void(int member)>& job);

  /// Inside a job: waits until every member has arrived. Once a member has thrown, it throws
  /// an exception of the team's own instead, which ends the job and which run never reports.
  void barrier();

  /// Inside a job: waits until `counter`, which another member advances, reaches `value`, or
  /// throws as barrier does. It spins briefly, then yields, so that a team larger than the
  /// machine's cores still makes progress.
  void awaitAtLeast(const std::atomic<std::uint64_t>& counter, std::uint64_t value) const;

  /// Inside a job: runs add() once `counter` reaches `turn`, then advances it to turn + 1, so
  /// that what members add to one running sum goes in in the order of the turns.
  template <class Add>
  void inTurn(std::atomic<std::uint64_t>& counter, std::uint64_t turn, const Add& add) const {
    awaitAtLeast(counter, turn);
    add();
    counter.store(turn + 1, std::memory_order_release);
  }

 private:
  void work(int member);
  void fail(std::exception_ptr error);
  void stop() noexcept;

  int size_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  const std::function<void(int)>* job_ = nullptr;
  std::vector<int> cpus_;    // each member's CPU in the job, -1 where it is not bound
  std::uint64_t round_ = 0;  // counts jobs; a new value starts the workers
  int running_ = 0;
  bool quitting_ = false;
  std::exception_ptr error_;

  // The barrier: members spin briefly on the generation, then sleep on the condition, so
  // that a team larger than the machine's cores still makes progress.
  std::mutex barrierMutex_;
  std::condition_variable barrierWake_;
  std::atomic<int> arrived_{0};
  std::atomic<std::uint64_t> generation_{0};
  // Set when a member has thrown: the waits give up, so that no member waits for it.
  std::atomic<bool> aborted_{false};
};

/// Runs job(item, member) once for each of `count` items, handed out in order one at a time to
/// whichever member is free: on a shared machine a member slowed by the host takes fewer. A
/// team of one runs them in order on the caller's thread.
template <class Job>
void forEachItem(ThreadTeam& team, std::size_t count, const Job& job) {
  if (team.size() == 1) {
    for (std::size_t i = 0; i < count; ++i) job(i, 0);
    return;
  }
  std::atomic<std::size_t> next{0};
  team.run([&](int t) {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      job(i, t);
    }
  });
}

namespace detail {

/// Tests only: while positive, starting the thread of the member with this number throws
/// std::system_error in every team, as when the system has no thread left to give.
extern std::atomic<int> failingThreadStart;

}  // namespace detail

}  // namespace linreg
