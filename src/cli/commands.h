#pragma once

#include <string>
#include <vector>

#include "io/data_columns.h"
#include "parallel/ranks.h"
#include "solvers/fit_options.h"

namespace linreg {

/// What `linreg train` was asked to do.
struct TrainOptions {
  std::vector<std::string> files;  ///< DATA as given: files, or patterns of them
  std::string data;                ///< how messages name the data: DATA as given
  std::string model;
  ColumnChoice columns;
  CsvFormat format;
  FitOptions options;     ///< the fit, as the options ask for it
  bool intercept = true;  ///< false: --no-intercept
  int reportEvery = 100;  ///< 0: no progress lines
  std::string history;    ///< empty: none written
  bool quiet = false;
};

/// What `linreg predict` and `linreg evaluate` were asked to do.
struct PredictOptions {
  std::string data;
  std::string model;
  std::string output;     ///< empty: standard output
  double interval = 0.0;  ///< predict: the level of the intervals added in (0, 1); 0: none
  int threads = 1;        ///< the most threads reading and predicting may use (0: CPUs free)
  CsvFormat format;
  std::vector<std::string> keep;  ///< predict: columns written as they are before each prediction
};

/// What `linreg summary` was asked to do.
struct SummaryOptions {
  std::string model;
  double level = 0.95;  ///< of the confidence intervals, in (0, 1)
  bool json = false;
};

/// Flushes standard output and throws FileError if what a command wrote there was lost (a full
/// disk, a closed pipe): every command ends with it.
void finishStandardOutput();

/// Each command throws FileError for bad input and returns normally on success.
/// train, predict and evaluate run on every rank of `ranks` (this process alone, or mpirun's),
/// summary on one.
void runTrain(const TrainOptions& options, Ranks& ranks);
void runPredict(const PredictOptions& options, Ranks& ranks);
void runEvaluate(const PredictOptions& options, Ranks& ranks);
void runSummary(const SummaryOptions& options);

}  // namespace linreg
