#pragma once

namespace linreg {

/// The `linreg` command: parses the command line and runs the subcommand it names.
/// Returns the exit status: 0 on success, 1 for bad input, 2 for a usage error.
int runLinreg(int argc, char** argv);

}  // namespace linreg
