#pragma once

#include "parallel/ranks.h"

namespace linreg {

/// The `linreg` command: parses the command line and runs the subcommand it names, on every
/// rank of `ranks` (the first alone prints). Returns the exit status, the same on every rank:
/// 0 on success, 1 for bad input, 2 for a usage error.
int runLinreg(int argc, char** argv, Ranks& ranks);

}  // namespace linreg
