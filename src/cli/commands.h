#pragma once

#include <string>
#include <vector>

namespace linreg {

/// What `linreg train` was asked to do.
struct TrainOptions {
  std::string data;
  std::string model;
  std::string target;            ///< empty: the last column
  std::string solver = "exact";  ///< "exact" or "gd"
  double learningRate = 0.01;
  bool autoRate = false;  ///< --learning-rate auto
  int iterations = 1000;
  double tolerance = 0.0;  ///< 0: every iteration runs
  double l2 = 0.0;
  std::vector<std::string> features;  ///< empty: every column but the target and the excluded
  std::vector<std::string> exclude;
  int reportEvery = 100;  ///< 0: no progress lines
  std::string history;    ///< empty: none written
  bool quiet = false;
  int threads = 1;  ///< the most threads training may use
};

/// What `linreg predict` and `linreg evaluate` were asked to do.
struct PredictOptions {
  std::string data;
  std::string model;
  std::string output;     ///< empty: standard output
  double interval = 0.0;  ///< predict: the level of the intervals added in (0, 1); 0: none
};

/// What `linreg summary` was asked to do.
struct SummaryOptions {
  std::string model;
  double level = 0.95;  ///< of the confidence intervals, in (0, 1)
  bool json = false;
};

/// Each command throws FileError for bad input and returns normally on success.
void runTrain(const TrainOptions& options);
void runPredict(const PredictOptions& options);
void runEvaluate(const PredictOptions& options);
void runSummary(const SummaryOptions& options);

}  // namespace linreg
