// linreg: train, predict and evaluate linear models on CSV data.
#include "cli/linreg.h"
#include "cli/signals.h"

int main(int argc, char** argv) {
  linreg::removeTemporaryFilesOnSignals();
  return linreg::runLinreg(argc, argv);
}
