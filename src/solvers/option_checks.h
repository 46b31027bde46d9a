// The one place where the fit's options are checked: the library's setOptions, linreg's
// command line and the Python estimator all ask these, and say what they answer in their own
// names for the options.
#pragma once

#include <string>

#include "solvers/fit_options.h"

namespace linreg {

/// How a front end names the options, for messages that tell what to change.
struct OptionNames {
  const char* learningRate;
  const char* autoRate;  ///< the automatic rate, as one would ask for it
  const char* iterations;
  const char* tolerance;
  const char* l2;
  const char* threads;
  const char* exactSolver;  ///< the exact solver, as one would ask for it
};

/// The library's own names (FitOptions' members), linreg train's options, and the Python
/// estimator's parameters.
extern const OptionNames kLibraryNames;
extern const OptionNames kCommandLineNames;
extern const OptionNames kPythonNames;

/// The rule one option's value breaks, or "" where it breaks none: text that follows the
/// option's name and comes before the value ("must be a positive finite number").
namespace checks {
[[nodiscard]] std::string learningRate(double rate);
[[nodiscard]] std::string iterations(long long count);
[[nodiscard]] std::string tolerance(double tolerance);
[[nodiscard]] std::string l2(double l2);
[[nodiscard]] std::string threads(long long count);
}  // namespace checks

/// Throws std::invalid_argument, "NAME must be ...", for the first option of `options` that is
/// wrong, named as `names` names it; the rate unless it is the automatic one, whichever the
/// solver.
void checkOptions(const FitOptions& options, const OptionNames& names);

}  // namespace linreg
