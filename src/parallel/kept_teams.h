#pragma once

#include <cstdint>
#include <memory>

#include "parallel/thread_team.h"

namespace linreg {

/// A team lent from the few that the process keeps between jobs, or a new one where none of
/// its size is free; the loan's end gives it back. Starting and joining a team's threads costs
/// a fit or a prediction more than its own work at mid-sized data, and a caller that fits
/// again and again (a search over options, cross-validation) would pay that every time. A
/// team of one has no threads and is never kept. A forked child has none of its parent's
/// threads: it keeps none of the parent's teams, and a loan that ends there is let go
/// without a join.
class BorrowedTeam {
 public:
  /// A team of `size` members (at least 1).
  explicit BorrowedTeam(int size);
  ~BorrowedTeam();
  BorrowedTeam(const BorrowedTeam&) = delete;
  BorrowedTeam& operator=(const BorrowedTeam&) = delete;

  ThreadTeam& operator*() const { return *team_; }
  ThreadTeam* operator->() const { return team_.get(); }

 private:
  std::unique_ptr<ThreadTeam> team_;
  std::uint64_t forks_ = 0;  // the forks that had made this process when the team was lent
};

}  // namespace linreg
