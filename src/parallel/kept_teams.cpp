#include "parallel/kept_teams.h"

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace linreg {

namespace {

/// Idle teams kept at most: enough for a fit's and a prediction's teams of other sizes, or for
/// two fits at once; more would only hold threads that nothing uses.
constexpr std::size_t kKeptTeams = 4;

struct Kept {
  Kept() { idle.reserve(kKeptTeams + 1); }  // so that giving back never allocates

  std::mutex mutex;
  std::vector<std::unique_ptr<ThreadTeam>> idle;  // the one given back last, last
  std::uint64_t forks = 0;                        // how many forks made this process
};

Kept& kept();

/// A forked child's teams have no threads to join: they are left unfreed.
void forgetIdleTeams(Kept& k) {
  for (std::unique_ptr<ThreadTeam>& team : k.idle) (void)team.release();
  k.idle.clear();
}

Kept* makeKept() {
  auto* k = new Kept;
#if defined(__unix__) || defined(__APPLE__)
  // Holding the lock across fork keeps the child's copy of it, and of the list, consistent.
  (void)pthread_atfork([] { kept().mutex.lock(); }, [] { kept().mutex.unlock(); },
                       [] {
                         Kept& child = kept();
                         ++child.forks;
                         forgetIdleTeams(child);
                         child.mutex.unlock();
                       });
#endif
  return k;
}

Kept& kept() {
  // Never destroyed: a loan may end after main returns, on a thread the program left running,
  // and the idle teams' threads end with the process.
  static Kept* const k = makeKept();
  return *k;
}

}  // namespace

BorrowedTeam::BorrowedTeam(int size) {
  if (size > 1) {
    Kept& k = kept();
    const std::lock_guard<std::mutex> lock(k.mutex);
    forks_ = k.forks;
    // The team given back last first: its threads are the likeliest to be awake.
    for (auto it = k.idle.end(); it != k.idle.begin();) {
      --it;
      if ((*it)->size() == size) {
        team_ = std::move(*it);
        k.idle.erase(it);
        break;
      }
    }
  }
  if (team_ == nullptr) team_ = std::make_unique<ThreadTeam>(size);
}

BorrowedTeam::~BorrowedTeam() {
  if (team_->size() == 1) return;
  std::unique_ptr<ThreadTeam> surplus;  // joined below, once the lock is released
  Kept& k = kept();
  const std::lock_guard<std::mutex> lock(k.mutex);
  if (forks_ != k.forks) {
    (void)team_.release();  // lent before a fork: its threads are the parent's
    return;
  }
  k.idle.push_back(std::move(team_));
  if (k.idle.size() > kKeptTeams) {
    surplus = std::move(k.idle.front());
    k.idle.erase(k.idle.begin());
  }
}

}  // namespace linreg
