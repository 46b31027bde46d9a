#include "parallel/thread_team.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "common/tuning.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace linreg {

namespace detail {

std::atomic<int> failingThreadStart{0};

}  // namespace detail

namespace {

/// Thrown out of the waits of a job that a member has given up on. Not a std::exception, so
/// that a job's own handlers let it pass; run never reports it.
struct Aborted {};

/// The CPU the calling thread runs on, or -1 where that is not known.
int currentCpu() {
#if defined(__linux__)
  return sched_getcpu();
#else
  return -1;
#endif
}

#if defined(__linux__)

/// The CPUs held by the process's running jobs. Teams that bound without regard to each other
/// (each member to the member-th CPU after its caller's) put members of two fits on one CPU
/// where the callers ran on nearby ones.
struct HeldCpus {
  std::mutex mutex;
  cpu_set_t cpus{};
};

HeldCpus& heldCpus() {
  static HeldCpus held;
  return held;
}

bool isIn(std::size_t cpu, const cpu_set_t& set) { return CPU_ISSET(cpu, &set); }

/// The first `count` CPUs after `home`, in a circle, that are in `allowed` and not in `held`;
/// fewer where there are not so many.
std::vector<int> freeCpusAfter(int home, const cpu_set_t& allowed, const cpu_set_t& held,
                               std::size_t count) {
  constexpr auto kCpus = static_cast<std::size_t>(CPU_SETSIZE);
  std::vector<int> free;
  for (std::size_t step = 1; step < kCpus && free.size() < count; ++step) {
    const std::size_t cpu = (static_cast<std::size_t>(home) + step) % kCpus;
    if (isIn(cpu, allowed) && !isIn(cpu, held)) free.push_back(static_cast<int>(cpu));
  }
  return free;
}

#endif

/// For one job of a team of `size` whose caller runs on `home`: a CPU for each started member
/// that no other job holds, the first free ones after home among those the caller may use,
/// held until the job ends. Where there are not enough free ones, or the CPUs are unknown,
/// no member gets one, so that none waits on a member that shares a CPU with another.
class CpuClaim {
 public:
  CpuClaim(int size, int home) : cpus_(static_cast<std::size_t>(size), -1), home_(home) {
#if defined(__linux__)
    cpu_set_t allowed;
    if (size < 2 || home < 0 || home >= CPU_SETSIZE) return;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    HeldCpus& held = heldCpus();
    const std::lock_guard<std::mutex> lock(held.mutex);
    const std::vector<int> free = freeCpusAfter(home, allowed, held.cpus, cpus_.size() - 1);
    if (free.size() < cpus_.size() - 1) return;
    std::copy(free.begin(), free.end(), cpus_.begin() + 1);
    for (const int cpu : free) CPU_SET(static_cast<std::size_t>(cpu), &held.cpus);
    // The caller's thread stays unbound, but while it runs here no other team's member should.
    holdsHome_ = !isIn(static_cast<std::size_t>(home), held.cpus);
    if (holdsHome_) CPU_SET(static_cast<std::size_t>(home), &held.cpus);
#endif
  }

  ~CpuClaim() {
#if defined(__linux__)
    if (cpus_.size() < 2 || cpus_[1] < 0) return;
    HeldCpus& held = heldCpus();
    const std::lock_guard<std::mutex> lock(held.mutex);
    for (const int cpu : cpus_) {
      if (cpu >= 0) CPU_CLR(static_cast<std::size_t>(cpu), &held.cpus);
    }
    if (holdsHome_) CPU_CLR(static_cast<std::size_t>(home_), &held.cpus);
#endif
  }

  CpuClaim(const CpuClaim&) = delete;
  CpuClaim& operator=(const CpuClaim&) = delete;

  /// Each member's CPU, -1 for the caller's and wherever there is none.
  [[nodiscard]] const std::vector<int>& cpus() const { return cpus_; }

 private:
  std::vector<int> cpus_;
  int home_;
  bool holdsHome_ = false;
};

/// Keeps the calling thread on `cpu` while it lives, where cpu is not -1; at the end the
/// thread may run where it could before. The members wait on each other's hand-offs, so two
/// of them on one CPU stall every chain that passes them, and unbound, the scheduler puts
/// two on one CPU now and then, at the start of a fit or in its middle.
class CpuBinding {
 public:
  explicit CpuBinding(int cpu) {
#if defined(__linux__)
    if (cpu < 0 || sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(cpu), &one);
    bound_ = sched_setaffinity(0, sizeof one, &one) == 0;
#else
    (void)cpu;
#endif
  }

  ~CpuBinding() {
#if defined(__linux__)
    if (bound_) (void)sched_setaffinity(0, sizeof allowed_, &allowed_);
#endif
  }

  CpuBinding(const CpuBinding&) = delete;
  CpuBinding& operator=(const CpuBinding&) = delete;

 private:
#if defined(__linux__)
  cpu_set_t allowed_{};
#endif
  bool bound_ = false;
};

/// Starts a thread as std::thread does, failing where the test hook asks for it.
std::thread startThread(int member, std::function<void()> body) {
  if (member == detail::failingThreadStart.load(std::memory_order_relaxed)) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "no thread for team member " + std::to_string(member));
  }
  return std::thread(std::move(body));
}

}  // namespace

ThreadTeam::ThreadTeam(int size) : size_(size < 1 ? 1 : size) {
  threads_.reserve(static_cast<std::size_t>(size_ - 1));
  try {
    for (int member = 1; member < size_; ++member) {
      threads_.push_back(startThread(member, [this, member] { work(member); }));
    }
  } catch (...) {
    // A joinable thread's destruction would end the program.
    stop();
    throw;
  }
}

ThreadTeam::~ThreadTeam() { stop(); }

void ThreadTeam::stop() noexcept {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    quitting_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void ThreadTeam::work(int member) {
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(int)>* job = nullptr;
    int cpu = -1;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return quitting_ || round_ != seen; });
      if (quitting_) return;
      seen = round_;
      job = job_;
      cpu = cpus_[static_cast<std::size_t>(member)];
    }
    try {
      const CpuBinding binding(cpu);
      (*job)(member);
    } catch (const Aborted&) {
      // Released because another member threw; run reports that one.
    } catch (...) {
      fail(std::current_exception());
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) wake_.notify_all();
  }
}

void ThreadTeam::fail(std::exception_ptr error) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::move(error);
  }
  {
    // Under the barrier's mutex, so that no member goes to sleep between its check and this.
    const std::lock_guard<std::mutex> lock(barrierMutex_);
    aborted_.store(true, std::memory_order_release);
  }
  barrierWake_.notify_all();
}

void ThreadTeam::run(const std::function<void(int member)>& job) {
  const CpuClaim claim(size_, size_ > 1 ? currentCpu() : -1);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    job_ = &job;
    cpus_ = claim.cpus();
    running_ = size_ - 1;
    ++round_;
    error_ = nullptr;
    // A job given up on may leave members counted at a barrier that never completed.
    arrived_.store(0, std::memory_order_relaxed);
    aborted_.store(false, std::memory_order_relaxed);
  }
  wake_.notify_all();
  try {
    job(0);
  } catch (const Aborted&) {
    // As in work.
  } catch (...) {
    fail(std::current_exception());
  }
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [&] { return running_ == 0; });
  const std::exception_ptr error = std::exchange(error_, nullptr);
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

namespace {

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

using tuning::kSpins;

}  // namespace

void ThreadTeam::barrier() {
  if (size_ == 1) return;
  if (aborted_.load(std::memory_order_acquire)) throw Aborted{};
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == size_) {
    // Reset before the release below, so that no member reaches the next barrier early.
    arrived_.store(0, std::memory_order_relaxed);
    {
      const std::lock_guard<std::mutex> lock(barrierMutex_);
      generation_.store(generation + 1, std::memory_order_release);
    }
    barrierWake_.notify_all();
    return;
  }
  const auto passed = [&] { return generation_.load(std::memory_order_acquire) != generation; };
  for (int spin = 0; spin < kSpins; ++spin) {
    if (passed()) return;
    if (aborted_.load(std::memory_order_relaxed)) throw Aborted{};
    pause();
  }
  std::unique_lock<std::mutex> lock(barrierMutex_);
  barrierWake_.wait(lock, [&] { return passed() || aborted_.load(std::memory_order_relaxed); });
  if (!passed()) throw Aborted{};
}

void ThreadTeam::awaitAtLeast(const std::atomic<std::uint64_t>& counter,
                              std::uint64_t value) const {
  for (int spin = 0; counter.load(std::memory_order_acquire) < value; ++spin) {
    if (aborted_.load(std::memory_order_relaxed)) throw Aborted{};
    if (spin < kSpins) {
      pause();
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace linreg
