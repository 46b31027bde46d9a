#pragma once

#include <string>
#include <vector>

#include "design/design.h"
#include "io/trained_model.h"
#include "solvers/fit_options.h"

namespace linreg {

/// A trained model, and what training has to say about it: warnings for whoever asked for it,
/// each one line.
struct Training {
  TrainedModel model;
  std::vector<std::string> warnings;
};

/// The one way a front end trains: fits `design` with `options`, reporting through `monitor`,
/// then checks gradient descent against the least-squares fit of the same problem, keeps the
/// statistics where there is a factorisation, and records how it went. The features are
/// named `features` (one per column of the design) and the target `target`, and messages name
/// the options as `names` does. Throws TrainingDiverged, with a message naming the feature and
/// what to try; std::invalid_argument for bad options or data; whatever the monitor throws.
[[nodiscard]] Training train(const Design& design, const FitOptions& options,
                             const TrainingMonitor& monitor, std::vector<std::string> features,
                             std::string target, const OptionNames& names);

}  // namespace linreg
