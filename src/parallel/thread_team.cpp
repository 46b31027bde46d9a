#include "parallel/thread_team.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace linreg {

namespace {

/// The CPU the calling thread runs on, or -1 where that is not known.
int currentCpu() {
#if defined(__linux__)
  return sched_getcpu();
#else
  return -1;
#endif
}

/// Keeps the calling thread, member `member` of a team of `size` whose member 0 runs on
/// `home`, on a CPU of its own while it lives: the member-th after home among those the
/// thread may run on. The members wait on each other's hand-offs, so two of them on one CPU
/// stall every chain that passes them; unbound, the scheduler put two on one CPU, at the
/// start or in the middle of a fit, in about a third of the fits measured, each then 2-3x
/// slower. Where there are fewer CPUs than members, or the CPUs are unknown, it does nothing;
/// at the end the thread may run where it could before.
class CpuBinding {
 public:
  CpuBinding(int member, int size, int home) {
#if defined(__linux__)
    if (home < 0 || sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
    if (CPU_COUNT(&allowed_) < size) return;
    constexpr auto kCpus = static_cast<std::size_t>(CPU_SETSIZE);
    for (std::size_t step = 1, seen = 0; step < kCpus; ++step) {
      const std::size_t cpu = (static_cast<std::size_t>(home) + step) % kCpus;
      if (!CPU_ISSET(cpu, &allowed_) || ++seen < static_cast<std::size_t>(member)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      bound_ = sched_setaffinity(0, sizeof one, &one) == 0;
      return;
    }
#else
    (void)member;
    (void)size;
    (void)home;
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

}  // namespace

ThreadTeam::ThreadTeam(int size) : size_(size < 1 ? 1 : size) {
  threads_.reserve(static_cast<std::size_t>(size_ - 1));
  for (int member = 1; member < size_; ++member)
    threads_.emplace_back([this, member] { work(member); });
}

ThreadTeam::~ThreadTeam() {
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
    int home = -1;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return quitting_ || round_ != seen; });
      if (quitting_) return;
      seen = round_;
      job = job_;
      home = home_;
    }
    std::exception_ptr error;
    try {
      const CpuBinding binding(member, size_, home);
      (*job)(member);
    } catch (...) {
      error = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (error && !error_) error_ = error;
    if (--running_ == 0) wake_.notify_all();
  }
}

void ThreadTeam::run(const std::function<void(int member)>& job) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    job_ = &job;
    home_ = currentCpu();
    running_ = size_ - 1;
    ++round_;
    error_ = nullptr;
  }
  wake_.notify_all();
  std::exception_ptr error;
  try {
    job(0);
  } catch (...) {
    error = std::current_exception();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [&] { return running_ == 0; });
  if (!error) error = error_;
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

// About a few microseconds of spinning: longer than an iteration's imbalance on an idle
// machine, short enough not to waste a busy one's time.
constexpr int kSpins = 4000;

}  // namespace

void ThreadTeam::barrier() {
  if (size_ == 1) return;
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
  for (int spin = 0; spin < kSpins; ++spin) {
    if (generation_.load(std::memory_order_acquire) != generation) return;
    pause();
  }
  std::unique_lock<std::mutex> lock(barrierMutex_);
  barrierWake_.wait(lock,
                    [&] { return generation_.load(std::memory_order_acquire) != generation; });
}

void ThreadTeam::awaitAtLeast(const std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  for (int spin = 0; counter.load(std::memory_order_acquire) < value; ++spin) {
    if (spin < kSpins) {
      pause();
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace linreg
