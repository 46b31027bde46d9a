// The benchmarks' data. m = samples (rows), n = features.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

#include "common/types.h"

namespace linreg {

struct Data {
  FeatureMatrix X;
  TargetVector Y;
};

/// Features in [0, 1), as after scaling, and targets of a noisy linear function of them.
inline Data makeData(std::size_t m, std::size_t n) {
  std::mt19937_64 rng(m * 1000 + n);
  const auto unit = [&rng] { return static_cast<double>(rng() >> 11) * 0x1p-53; };
  std::vector<double> truth(n);
  for (double& w : truth) w = unit() * 4.0 - 2.0;
  Data d{FeatureMatrix(m, FeatureRow(n)), TargetVector(m)};
  for (std::size_t j = 0; j < m; ++j) {
    double y = 0.5 + (unit() - 0.5) * 0.1;
    for (std::size_t k = 0; k < n; ++k) {
      d.X[j][k] = unit();
      y += truth[k] * d.X[j][k];
    }
    d.Y[j] = y;
  }
  return d;
}

}  // namespace linreg
