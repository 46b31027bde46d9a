// m = samples (rows), n = features, p = n + 1 parameters (the weights', then the bias's),
// A = [X 1] the scaled design, A P = Q R.
//
// A least-squares fit made apart from the library's solver, for tests of the statistics: a
// plain Householder QR with column pivoting of the data sets of tests/statistics_figures.h.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/matrix_view.h"
#include "preprocessing/feature_scaling.h"
#include "solvers/fit_options.h"
#include "statistics_figures.h"

namespace linreg::figures {

/// The columns `names` of a plain CSV file under tests/, row-major.
inline std::vector<double> readColumns(const std::string& path,
                                       const std::vector<std::string>& names, std::size_t& rows) {
  std::ifstream in(std::string(LINREG_TESTS) + "/" + path);
  EXPECT_TRUE(in) << path;
  const auto split = [](const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream s(line);
    for (std::string field; std::getline(s, field, ',');) fields.push_back(field);
    return fields;
  };
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> header = split(line);
  std::vector<std::size_t> chosen;
  for (const std::string& name : names) {
    std::size_t k = 0;
    while (k < header.size() && header[k] != name) ++k;
    EXPECT_LT(k, header.size()) << name;
    chosen.push_back(k);
  }
  std::vector<double> values;
  rows = 0;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = split(line);
    for (const std::size_t k : chosen) values.push_back(std::stod(fields.at(k)));
    ++rows;
  }
  return values;
}

/// A least-squares fit by Householder QR with column pivoting (the largest remaining norm,
/// the earliest column of those left on a tie): the factor, and the solution with every aliased
/// parameter 0.
struct Fit {
  LeastSquaresFactor factor;
  std::vector<double> w;
  double b = 0.0;
};

inline Fit fitByQr(const std::vector<double>& scaled, std::size_t m, std::size_t n,
                   std::vector<double> y) {
  const std::size_t p = n + 1;
  std::vector<std::vector<double>> A(p, std::vector<double>(m, 1.0));  // by columns
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t k = 0; k < n; ++k) A[k][i] = scaled[i * n + k];
  }
  Fit fit;
  LeastSquaresFactor& f = fit.factor;
  f.parameters = p;
  f.rank = p;
  f.r.assign(p * p, 0.0);
  for (std::size_t j = 0; j < p; ++j) f.columns.push_back(j);
  double largest = 0.0;
  for (std::size_t k = 0; k < p; ++k) {
    std::size_t best = k;
    double bestNorm = -1.0;
    for (std::size_t j = k; j < p; ++j) {
      double norm = 0.0;
      for (std::size_t i = k; i < m; ++i) norm += A[j][i] * A[j][i];
      if (norm > bestNorm) {
        bestNorm = norm;
        best = j;
      }
    }
    // Moved to k with the others kept in order, so a tie goes to the earliest column.
    std::rotate(A.begin() + static_cast<std::ptrdiff_t>(k),
                A.begin() + static_cast<std::ptrdiff_t>(best),
                A.begin() + static_cast<std::ptrdiff_t>(best + 1));
    std::rotate(f.columns.begin() + static_cast<std::ptrdiff_t>(k),
                f.columns.begin() + static_cast<std::ptrdiff_t>(best),
                f.columns.begin() + static_cast<std::ptrdiff_t>(best + 1));
    const double norm = std::sqrt(bestNorm);
    if (k == 0) largest = norm;
    if (f.rank == p && norm <= 1e-10 * largest) f.rank = k;
    if (f.rank < p) continue;
    const double alpha = A[k][k] > 0 ? -norm : norm;
    std::vector<double> v(A[k].begin() + static_cast<std::ptrdiff_t>(k), A[k].end());
    v[0] -= alpha;
    double vv = 0.0;
    for (const double x : v) vv += x * x;
    const auto reflect = [&](std::vector<double>& c) {
      double d = 0.0;
      for (std::size_t i = k; i < m; ++i) d += v[i - k] * c[i];
      for (std::size_t i = k; i < m; ++i) c[i] -= 2.0 * d / vv * v[i - k];
    };
    for (std::size_t j = k; j < p; ++j) reflect(A[j]);
    reflect(y);
  }
  for (std::size_t i = 0; i < std::min(m, p); ++i) {
    for (std::size_t j = i; j < p; ++j) f.r[i * p + j] = A[j][i];
  }
  for (std::size_t i = f.rank; i < m; ++i) f.residualSquares += y[i] * y[i];
  std::vector<double> phi(p, 0.0);
  for (std::size_t i = f.rank; i-- > 0;) {
    double sum = y[i];
    for (std::size_t j = i + 1; j < f.rank; ++j) sum -= f.r[i * p + j] * phi[j];
    phi[i] = sum / f.r[i * p + i];
  }
  fit.w.assign(n, 0.0);
  for (std::size_t j = 0; j < p; ++j) {
    (f.columns[j] < n ? fit.w[f.columns[j]] : fit.b) = phi[j];
  }
  return fit;
}

/// A data set of the figures, scaled and fitted here.
struct Prepared {
  std::size_t m = 0;
  std::size_t n = 0;
  std::vector<double> raw;
  FeatureRanges ranges;
  std::vector<double> scaled;
  Fit fit;
  double targetMean = 0.0;
  double targetSquares = 0.0;
};

inline Prepared prepare(const Case& c) {
  Prepared d;
  d.n = c.features.size();
  d.raw = readColumns(c.data, c.features, d.m);
  std::size_t rows = 0;
  const std::vector<double> y = readColumns(c.data, {c.target}, rows);
  d.ranges = findRanges(MatrixView::rowMajor(d.raw.data(), d.m, d.n));
  for (std::size_t i = 0; i < d.m; ++i) {
    for (std::size_t k = 0; k < d.n; ++k) {
      d.scaled.push_back(scaleValue(d.raw[i * d.n + k], d.ranges[k]));
    }
  }
  d.fit = fitByQr(d.scaled, d.m, d.n, y);
  for (const double v : y) d.targetMean += v;
  d.targetMean /= static_cast<double>(d.m);
  for (const double v : y) d.targetSquares += (v - d.targetMean) * (v - d.targetMean);
  return d;
}

}  // namespace linreg::figures
