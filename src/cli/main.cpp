// linreg: train, predict and evaluate linear models on CSV data.
#include "cli/linreg.h"
#include "cli/signals.h"
#include "parallel/ranks.h"
#ifdef LINREG_WITH_MPI
#include "distributed/mpi_ranks.h"
#endif

int main(int argc, char** argv) {
  linreg::removeTemporaryFilesOnSignals();
#ifdef LINREG_WITH_MPI
  if (linreg::launchedByMpi()) {
    linreg::MpiRanks ranks(argc, argv);
    return linreg::runLinreg(argc, argv, ranks);
  }
#endif
  return linreg::runLinreg(argc, argv, linreg::oneProcess());
}
