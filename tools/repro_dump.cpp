// Trains on seeded random data sets of assorted shapes and prints every scaled value, range,
// weight, bias, cost and prediction in hexadecimal floating point, so that two builds (other
// compilers, flags or CPUs) can be compared byte for byte. m = rows, n = features.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model/linear_regression.h"
#include "preprocessing/feature_scaling.h"

namespace linreg {
namespace {

struct DataSet {
  std::size_t m;
  std::size_t n;
  double magnitude;
  double learningRate;
  int iterations;
};

/// A value in [-magnitude, magnitude). The engine's output is fixed by the language
/// standard and the conversion is exact up to the last product, so every build draws
/// the same values (the standard distributions are not portable).
double draw(std::mt19937_64& rng, double magnitude) {
  const double unit = static_cast<double>(rng() >> 11) * 0x1p-53;  // [0, 1), exact
  return (unit * 2.0 - 1.0) * magnitude;
}

void print(const char* label, const std::vector<double>& values) {
  std::printf("%s", label);
  for (const double v : values) std::printf(" %a", v);
  std::printf("\n");
}

void run(const DataSet& d, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  FeatureMatrix X(d.m, FeatureRow(d.n));
  for (FeatureRow& row : X) {
    for (double& v : row) v = draw(rng, d.magnitude);
  }
  TargetVector Y(d.m);
  for (double& y : Y) y = draw(rng, d.magnitude);
  FeatureRow query(d.n);
  for (double& v : query) v = draw(rng, d.magnitude);
  // Awkward columns where there is room for them: a constant one and one with a NaN.
  if (d.n >= 3 && d.m >= 2) {
    for (FeatureRow& row : X) row[1] = 0.1;
    X[d.m / 2][2] = std::numeric_limits<double>::quiet_NaN();
  }

  std::printf("data set m=%zu n=%zu magnitude=%a rate=%a iterations=%d seed=%llu\n", d.m, d.n,
              d.magnitude, d.learningRate, d.iterations, static_cast<unsigned long long>(seed));
  const FeatureRanges ranges = normalizeFeatures(X);
  for (const ColumnRange& r : ranges) std::printf("range %a %a\n", r.minimum, r.maximum);
  for (const FeatureRow& row : X) print("scaled", row);
  scaleRow(query, ranges);
  print("query", query);

  // Training refuses data that is not finite, so the NaN's row trains with a value in range.
  if (d.n >= 3 && d.m >= 2) X[d.m / 2][2] = 0.25;
  std::ostringstream log;
  LinearRegression model(d.learningRate, d.iterations);
  model.fit(X, Y, log);
  std::printf("%s", log.str().c_str());
  print("weights", model.getWeights());
  std::printf("bias %a\ncost %a\nprediction %a\n", model.getBias(), model.computeCost(X, Y),
              model.predict(query));
}

/// The cost of single residuals, that is half their square alone, where a square taken by a
/// library call that misrounds would show (one in about 1200 for glibc's pow). Printed as one
/// FNV-1a hash of all the bits, to keep the output short.
void squares(std::uint64_t seed, int count) {
  std::mt19937_64 rng(seed);
  std::ostringstream log;
  LinearRegression model(0.0, 0);
  model.fit({{}}, {0.0}, log);
  std::uint64_t hash = 0xcbf29ce484222325;
  for (int i = 0; i < count; ++i) {
    const double cost = model.computeCost({{}}, {draw(rng, 1.0)});
    std::uint64_t bits;
    std::memcpy(&bits, &cost, sizeof bits);
    for (int byte = 0; byte < 8; ++byte) {
      hash = (hash ^ ((bits >> (8 * byte)) & 0xff)) * 0x100000001b3;
    }
  }
  std::printf("squares of %d residuals: hash %016llx\n", count,
              static_cast<unsigned long long>(hash));
}

/// Data large enough for fit to use a team of threads, trained with one thread and with
/// eight: the two must agree to the bit, and both are printed for the comparison of builds.
bool threaded(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  FeatureMatrix X(25000, FeatureRow(16));
  for (FeatureRow& row : X) {
    for (double& v : row) v = draw(rng, 4.0);
  }
  TargetVector Y(X.size());
  for (double& y : Y) y = draw(rng, 4.0);
  normalizeFeatures(X);
  std::string results[2];
  for (const int threads : {1, 8}) {
    std::ostringstream log;
    LinearRegression model(0.2, 60);
    model.setThreadCount(threads);
    TrainingMonitor monitor;
    monitor.costEvery = 1;
    monitor.onCost = [&log](int iteration, double cost) {
      log << "cost " << iteration << " " << std::hexfloat << cost << "\n";
    };
    model.fit(X, Y, monitor);
    for (const double w : model.getWeights()) log << "weight " << std::hexfloat << w << "\n";
    log << "bias " << std::hexfloat << model.getBias() << "\n";
    results[threads == 1 ? 0 : 1] = log.str();
  }
  std::printf("data set m=25000 n=16, trained with 1 and 8 threads\n%s", results[0].c_str());
  if (results[0] == results[1]) return true;
  std::printf("the run with 8 threads differs:\n%s", results[1].c_str());
  return false;
}

/// The exact solver on scaled data of assorted shapes (fewer rows than columns, a duplicate
/// column, ridge, several leaves, wider than its kernels' registers), with one thread and
/// with eight: the two must agree to the bit, and the first is printed.
bool exact(std::uint64_t seed) {
  struct Shape {
    std::size_t m;
    std::size_t n;
    double l2;
  };
  const Shape shapes[] = {
      {5, 2, 0.0}, {3, 6, 0.0}, {33, 17, 0.0}, {5000, 16, 1e-3}, {2500, 40, 0.0}};
  bool same = true;
  for (const Shape& s : shapes) {
    std::mt19937_64 rng(seed++);
    FeatureMatrix X(s.m, FeatureRow(s.n));
    for (FeatureRow& row : X) {
      for (double& v : row) v = draw(rng, 3.0);
      if (s.n >= 4) row[3] = row[0];
    }
    TargetVector Y(s.m);
    for (double& y : Y) y = draw(rng, 3.0);
    normalizeFeatures(X);
    std::string results[2];
    for (const int threads : {1, 8}) {
      LinearRegression model;
      FitOptions options;
      options.l2 = s.l2;
      options.threads = threads;
      model.setOptions(options);
      model.fit(X, Y, TrainingMonitor{});
      std::ostringstream out;
      for (const double w : model.getWeights()) out << " " << std::hexfloat << w;
      out << "\nexact bias " << std::hexfloat << model.getBias() << " rank "
          << model.getReport().rank << "\n";
      results[threads == 1 ? 0 : 1] = out.str();
    }
    std::printf("exact m=%zu n=%zu l2=%a weights%s", s.m, s.n, s.l2, results[0].c_str());
    if (results[0] != results[1]) {
      std::printf("the exact fit with 8 threads differs:%s", results[1].c_str());
      same = false;
    }
  }
  return same;
}

}  // namespace
}  // namespace linreg

int main() {
  using linreg::DataSet;
  const DataSet sets[] = {
      {5, 2, 10.0, 0.01, 1000},   // the program's shape
      {1, 3, 1.0, 0.1, 50},       // one row: every column constant
      {7, 0, 3.0, 0.2, 120},      // no features: only the bias learns
      {2, 1, 1e-3, 0.5, 300},     // small magnitudes
      {33, 17, 5.0, 0.05, 250},   // not a multiple of any block size
      {100, 5, 1e6, 0.3, 400},    // large magnitudes
      {64, 64, 1.0, 0.01, 200},   // wide
      {1000, 16, 2.0, 0.1, 101},  // tall
  };
  std::uint64_t seed = 20261220;
  for (const DataSet& d : sets) linreg::run(d, seed++);
  linreg::squares(seed, 20000);
  const bool exact = linreg::exact(seed + 2);
  return linreg::threaded(seed + 1) && exact ? 0 : 1;
}
