// m = rows of the data, n = features.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "design/design.h"
#include "io/trained_model.h"

namespace linreg {

/// Which columns of a table train a model: linreg train's --target, --features and --exclude.
struct ColumnChoice {
  std::string target;                 ///< empty: the last column
  std::vector<std::string> features;  ///< empty: every column but the target and the excluded
  std::vector<std::string> exclude;
};

/// Reads the CSV table at `data` ("-": standard input) straight into the packed copy that
/// training reads: the chosen columns become the features, named into `features`, and the
/// target's name goes to `target`. Throws FileError naming the file, the line and the column.
[[nodiscard]] DesignBuilder readTrainingData(const std::string& data, const ColumnChoice& choice,
                                             std::vector<std::string>& features,
                                             std::string& target);

/// The rows of a table that a model reads: its features (and its target), matched by name.
struct ModelRows {
  std::vector<double> values;  ///< each row's features, one row after another
  std::vector<double> targets;
  std::vector<long> lines;  ///< the line each row starts on
  std::size_t m = 0;
};

/// Reads the CSV table at `data` for `model` (read from `modelPath`, for messages), with the
/// target too if `withTargets`. Throws FileError naming a column the model needs.
[[nodiscard]] ModelRows readModelRows(const std::string& data, const TrainedModel& model,
                                      const std::string& modelPath, bool withTargets);

}  // namespace linreg
