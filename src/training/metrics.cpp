// m = rows.
#include "training/metrics.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace linreg {

namespace {

/// The power of two that values up to `largest` are divided by before they are squared and
/// summed, so that no sum of squares overflows (1 for all but huge values); exact.
double squareScaleFor(double largest) {
  constexpr int kLargestExponent = 480;
  if (!std::isfinite(largest) || !(largest > std::ldexp(1.0, kLargestExponent))) return 1.0;
  return std::ldexp(1.0, std::ilogb(largest) - kLargestExponent + 1);
}

/// The metrics of the rows that `forEach` hands on each rank of `ranks`, taken in rank order,
/// as forEach(f) calls f(predicted, targets, count) for each run of a rank's rows in order:
/// every sum takes the rows in that order, whatever the runs and the ranks. `mine` is this
/// rank's rows.
template <class ForEach>
Metrics metricsOver(Ranks& ranks, std::size_t mine, const ForEach& forEach) {
  std::size_t m = mine;
  if (ranks.size() > 1) {
    m = 0;
    for (const std::string& each : ranks.gather(bytesOf({static_cast<double>(mine)}))) {
      m += static_cast<std::size_t>(doublesOf(each).at(0));
    }
  }
  const auto rows = static_cast<double>(m);
  double largest = 0.0;
  forEach([&](const double* predicted, const double* targets, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      largest = std::max({largest, std::fabs(predicted[i]), std::fabs(targets[i])});
    }
  });
  const double scale = squareScaleFor(ranks.size() > 1 ? largestOf(ranks, largest) : largest);
  // squares (in units of scale²), absolutes and the targets' sum, handed on in rank order.
  const std::vector<double> sums = inRankOrder(ranks, {0.0, 0.0, 0.0}, [&](std::vector<double>& s) {
    double squares = s[0];
    double absolutes = s[1];
    double targetSum = s[2];
    forEach([&](const double* predicted, const double* targets, std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        const double r = (predicted[i] - targets[i]) / scale;
        squares = squares + r * r;
        absolutes = absolutes + std::fabs(predicted[i] - targets[i]);
        targetSum = targetSum + targets[i];
      }
    });
    s = {squares, absolutes, targetSum};
  });
  const double squares = sums[0];
  const double mean = sums[2] / rows;
  const double spread = inRankOrder(ranks, {0.0}, [&](std::vector<double>& s) {
    double sum = s[0];
    forEach([&](const double* /*predicted*/, const double* targets, std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        const double d = (targets[i] - mean) / scale;
        sum = sum + d * d;
      }
    });
    s[0] = sum;
  })[0];
  Metrics out;
  out.rows = m;
  out.mse = squares / rows * scale * scale;
  if (!std::isfinite(out.mse)) {
    throw std::overflow_error(
        "the mean squared error is beyond a double's range: the residuals are too large to "
        "square");
  }
  out.rmse = std::sqrt(squares / rows) * scale;
  out.mae = sums[1] / rows;
  // Constant targets leave R² undefined; as scikit-learn's r2_score reports it then, 1 for
  // predictions that are all exact and 0 for any others.
  out.r2 = spread > 0 ? 1.0 - squares / spread : squares == 0 ? 1.0 : 0.0;
  return out;
}

/// Rows in each piece MetricsOfBlocks keeps: half a megabyte of each.
constexpr std::size_t kPieceRows = std::size_t{1} << 16;

}  // namespace

Metrics metricsOf(const double* predicted, const double* targets, std::size_t m) {
  return metricsOver(oneProcess(), m, [&](const auto& f) { f(predicted, targets, m); });
}

void MetricsOfBlocks::add(const double* predicted, const double* targets, std::size_t m) {
  rows_ += m;
  while (m > 0) {
    if (predicted_.empty() || predicted_.back().size() == kPieceRows) {
      predicted_.emplace_back().reserve(kPieceRows);
      targets_.emplace_back().reserve(kPieceRows);
    }
    const std::size_t count = std::min(m, kPieceRows - predicted_.back().size());
    predicted_.back().insert(predicted_.back().end(), predicted, predicted + count);
    targets_.back().insert(targets_.back().end(), targets, targets + count);
    predicted += count;
    targets += count;
    m -= count;
  }
}

Metrics MetricsOfBlocks::metrics() const { return metrics(oneProcess()); }

Metrics MetricsOfBlocks::metrics(Ranks& ranks) const {
  return metricsOver(ranks, rows_, [&](const auto& f) {
    for (std::size_t p = 0; p < predicted_.size(); ++p) {
      f(predicted_[p].data(), targets_[p].data(), predicted_[p].size());
    }
  });
}

}  // namespace linreg
