// linreg: train, predict and evaluate linear models on CSV data.
#include "cli/linreg.h"

int main(int argc, char** argv) { return linreg::runLinreg(argc, argv); }
