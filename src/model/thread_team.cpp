/*
 * Runs one job at a time on a fixed set of threads, the caller taking part as member 0. A call to
 * run publishes the job under the mutex with a new round number, does its own share, then waits
 * until the workers' count falls to zero. Within a job, members can meet at a barrier or wait on a
 * counter.
 */
#include "model/thread_team.h"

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
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The round number lets a worker that comes late to the wait still take the job, and keeps
      // it from taking one twice.
      wake_.wait(lock, [&] { return quitting_ || round_ != seen; });
      if (quitting_) return;
      seen = round_;
      job = job_;
    }
    std::exception_ptr error;
    try {
      (*job)(member);
    } catch (...) {
      error = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (error && !error_) error_ = error;
    // The caller in run shares this condition variable with idle workers, so waking just one could
    // miss it.
    if (--running_ == 0) wake_.notify_all();
  }
}

void ThreadTeam::run(const std::function<void(int member)>& job) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    job_ = &job;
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
  // Needed even if job(0) threw: workers may still be using the caller's job through job_.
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
  // Read before arriving; a later read could see the new generation already and wait for another.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == size_) {
    // Reset before the release below, so that no member reaches the next barrier early.
    arrived_.store(0, std::memory_order_relaxed);
    {
      // Without the lock, the change could fall between a waiter's check and its sleep, losing the
      // wake-up.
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
  // Yields after spinning instead of sleeping, so whoever raises the counter need not notify.
  for (int spin = 0; counter.load(std::memory_order_acquire) < value; ++spin) {
    if (spin < kSpins) {
      pause();
    } else {
      std::this_thread::yield();
    }
  }
}
