#pragma once

#include <string>

namespace linreg {

/// What `linreg train` was asked to do.
struct TrainOptions {
  std::string data;
  std::string model;
  std::string target;  ///< empty: the last column
  double learningRate = 0.01;
  int iterations = 1000;
  int reportEvery = 100;  ///< 0: no progress lines
  std::string history;    ///< empty: none written
  bool quiet = false;
  int threads = 1;  ///< the most threads training may use
};

/// What `linreg predict` and `linreg evaluate` were asked to do.
struct PredictOptions {
  std::string data;
  std::string model;
  std::string output;  ///< empty: standard output
};

/// Each command throws FileError for bad input and returns normally on success.
void runTrain(const TrainOptions& options);
void runPredict(const PredictOptions& options);
void runEvaluate(const PredictOptions& options);

}  // namespace linreg
