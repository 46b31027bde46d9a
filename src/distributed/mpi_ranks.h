// The ranks of an MPI run (MPI_COMM_WORLD), for the programs alone: the library sees Ranks.
#pragma once

#include <string>
#include <vector>

#include "parallel/ranks.h"

namespace linreg {

/// Whether an MPI launcher (mpirun, mpiexec, srun) started this process: only then is MPI
/// started, so a plain run never pays for it.
[[nodiscard]] bool launchedByMpi();

/// MPI started for the process's lifetime of this object, and its world's ranks. Only the
/// thread that made it calls MPI.
class MpiRanks final : public Ranks {
 public:
  MpiRanks(int& argc, char**& argv);
  ~MpiRanks() override;
  MpiRanks(const MpiRanks&) = delete;
  MpiRanks& operator=(const MpiRanks&) = delete;

  [[nodiscard]] int rank() const override { return rank_; }
  [[nodiscard]] int size() const override { return size_; }
  void send(int to, const std::string& bytes) override;
  [[nodiscard]] std::string receive(int from) override;
  void broadcast(int root, std::string& bytes) override;
  [[nodiscard]] std::vector<std::string> gather(const std::string& bytes) override;
  [[nodiscard]] std::vector<std::string> exchange(
      const std::vector<std::string>& outgoing) override;

 private:
  int rank_ = 0;
  int size_ = 1;
};

}  // namespace linreg
