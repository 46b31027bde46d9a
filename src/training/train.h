#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "design/design.h"
#include "io/trained_model.h"
#include "model/linear_regression.h"
#include "parallel/ranks.h"
#include "solvers/fit_options.h"
#include "solvers/option_checks.h"
#include "stats/training_check.h"

namespace linreg {

/// The models of a design's targets, and what training has to say about them: warnings for
/// whoever asked for them, each one line.
struct Training {
  std::vector<TrainedModel> models;  ///< one per target of the design, in order
  std::vector<std::string> warnings;
};

/// What train names: the features (one per column of the design), the targets (one per
/// target of the design) and, where the design is weighted, the weights' column (empty where
/// the weights came from elsewhere).
struct TrainingNames {
  std::vector<std::string> features;
  std::vector<std::string> targets;
  std::string weights;
};

/// The one way a front end trains: fits each target of `design` with `options`, reporting
/// through `monitor`, then checks gradient descent against the least-squares fit of the same
/// problem, keeps the statistics where there is a factorisation, and records how it went.
/// Messages name the options as `options` names does, and with several targets each warning
/// names its target. Throws TrainingDiverged, with a message naming the feature and what to
/// try; std::invalid_argument for bad options or data; whatever the monitor throws.
[[nodiscard]] Training train(const Design& design, const FitOptions& options,
                             const TrainingMonitor& monitor, const TrainingNames& names,
                             const OptionNames& optionNames);

/// The same on every rank of `ranks`, each holding the whole design, the work of the exact
/// solver shared among them: every rank gets the training one process gets, to the bit.
[[nodiscard]] Training train(const Design& design, const FitOptions& options,
                             const TrainingMonitor& monitor, const TrainingNames& names,
                             const OptionNames& optionNames, Ranks& ranks);

namespace internal {

/// What recording a fit asks of the rows it was fitted on, wherever they are held.
struct FittedRows {
  std::size_t rows;
  bool weighted;
  bool intercept;
  std::function<TrainingCheck(const LinearRegression& fit, std::size_t target)> check;
};

/// A diverged fit's failure as train reports it: naming the feature and what to try.
[[nodiscard]] TrainingDiverged namedDivergence(const TrainingDiverged& e,
                                               const std::vector<std::string>& features,
                                               const FitOptions& options, const OptionNames& names);

/// The models of `fits` (one per target) and their warnings, as train records them.
[[nodiscard]] Training recordFits(const std::vector<LinearRegression>& fits,
                                  const FittedRows& design, const FitOptions& options,
                                  const TrainingNames& names, const OptionNames& optionNames);

}  // namespace internal

}  // namespace linreg
