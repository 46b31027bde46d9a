#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/linear_regression.h"
#include "preprocessing/feature_scaling.h"
#include "stats/fit_statistics.h"

namespace linreg {

/// How a model was trained, kept for the record.
struct TrainingSummary {
  double learningRate = 0.0;  ///< the rate used (gradient descent); 0 for the exact solver
  int iterations = 0;         ///< the iterations run
  long long rows = 0;
  double cost = 0.0;  ///< half the mean squared error after the last update, with ridge's term
  std::optional<bool> converged;  ///< whether the tolerance's criterion held, if one was given
  std::optional<long long> rank;  ///< the scaled design's rank (exact solver)
};

/// A trained model with what it takes to use it: its columns and their scaling.
struct ModelFile {
  std::vector<std::string> features;  ///< one name per weight, in order
  std::string target;
  FeatureRanges scaling;  ///< one per feature
  std::vector<double> weights;
  double bias = 0.0;
  std::string solver = "gd";  ///< "gd" or "exact"
  double l2 = 0.0;            ///< ridge's penalty
  TrainingSummary training;
  /// What summary and intervals need, where train had a least-squares factorisation; its rows
  /// are training.rows. Absent from files written before it, which still load.
  std::optional<FitStatistics> statistics;
};

/// Records in `file` how `model` was fitted on `rows` rows: the solver and ridge of its
/// options, and what training reported (the rate, the iterations run, the cost; whether the
/// tolerance's criterion held, where gradient descent had one; the rank, where the solver was
/// exact). The parameters, names and statistics are left as they are.
void recordFit(ModelFile& file, const LinearRegression& model, std::size_t rows);

/// The version of the model file format that formatModel writes and parseModel reads.
constexpr int kModelFormatVersion = 1;

/// `model` as the JSON text of a model file; every number in the shortest form that reads
/// back as the same double. Throws std::invalid_argument if a name is not valid UTF-8 or a
/// number is not finite, which JSON cannot hold.
[[nodiscard]] std::string formatModel(const ModelFile& model);

/// Reads the JSON text of a model file, named `source` in messages. Checks the format and
/// version, that the lengths agree and that every number is finite; throws FileError.
[[nodiscard]] ModelFile parseModel(const std::string& text, const std::string& source);

}  // namespace linreg
