// Fuzzes scaling, training and prediction with data of any shape and awkward values. Each call
// must either reject its input with std::invalid_argument (bad shapes, data that is not
// finite), TrainingDiverged (a rate too large) or std::overflow_error (least squares beyond a
// double) and leave it exactly as it was, or give finite results with the properties the
// library promises; anything else aborts.
// m = rows, n = length of row 0.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "model/linear_regression.h"
#include "preprocessing/feature_scaling.h"

namespace linreg {
namespace {

using Limits = std::numeric_limits<double>;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool sameBits(const FeatureMatrix& a, const FeatureMatrix& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!sameBits(a[i], b[i])) return false;
  }
  return true;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

double drawValue(FuzzedDataProvider& in) {
  static constexpr double kSpecial[] = {Limits::quiet_NaN(),
                                        Limits::infinity(),
                                        -Limits::infinity(),
                                        0.0,
                                        -0.0,
                                        Limits::denorm_min(),
                                        -Limits::denorm_min(),
                                        Limits::min(),
                                        Limits::max(),
                                        Limits::lowest(),
                                        1e300,
                                        -1e300,
                                        1e-300,
                                        1.0,
                                        -1.0,
                                        0.1};
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return in.PickValueInArray(kSpecial);
    case 1:
      return static_cast<double>(in.ConsumeIntegralInRange(-8, 8));
    case 2:
      return in.ConsumeFloatingPoint<double>();
    default: {
      // Any bit pattern: subnormals, NaN payloads, everything.
      const auto bits = in.ConsumeIntegral<std::uint64_t>();
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return v;
    }
  }
}

std::vector<double> drawValues(FuzzedDataProvider& in, std::size_t count) {
  std::vector<double> values(count);
  for (double& v : values) v = drawValue(in);
  return values;
}

/// The length of a row: that of row 0, or, in a ragged matrix, anything.
std::size_t drawLength(FuzzedDataProvider& in, std::size_t n, bool ragged) {
  return ragged ? in.ConsumeIntegralInRange<std::size_t>(0, 10) : n;
}

/// Checks the scaled columns against the raw ones.
void checkScaled(const FeatureMatrix& raw, const FeatureMatrix& scaled,
                 const FeatureRanges& ranges) {
  const std::size_t n = raw[0].size();
  require(ranges.size() == n, "one range per column");
  for (std::size_t i = 0; i < raw.size(); ++i) {
    for (std::size_t j = n; j < raw[i].size(); ++j) {
      require(sameBits(raw[i][j], scaled[i][j]), "values beyond row 0's length are untouched");
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    bool finite = true;
    std::size_t lo = 0;
    std::size_t hi = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const double v = raw[i][j];
      if (std::isnan(v)) require(std::isnan(scaled[i][j]), "NaN stays NaN");
      finite = finite && std::isfinite(v);
      if (v < raw[lo][j]) lo = i;
      if (v > raw[hi][j]) hi = i;
    }
    if (!finite) continue;
    const double span = raw[hi][j] - raw[lo][j];
    if (span == 0.0) {
      for (const FeatureRow& row : scaled) require(row[j] == 0.0, "a constant column becomes 0");
    } else {
      // Finite values, so an overflowing span is scaled through halves and holds the same.
      for (const FeatureRow& row : scaled) {
        require(row[j] >= 0.0 && row[j] <= 1.0, "a scaled column lies in [0, 1]");
      }
      require(scaled[lo][j] == 0.0, "the minimum becomes exactly 0");
      require(scaled[hi][j] == 1.0, "the maximum becomes exactly 1");
    }
  }
}

}  // namespace
}  // namespace linreg

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace linreg;
  FuzzedDataProvider in(data, size);

  const auto m = in.ConsumeIntegralInRange<std::size_t>(0, 12);
  const auto n = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  const bool ragged = in.ConsumeIntegralInRange(0, 3) == 0;
  FeatureMatrix X(m);
  for (std::size_t i = 0; i < m; ++i) X[i] = drawValues(in, i == 0 ? n : drawLength(in, n, ragged));
  const auto targets = static_cast<std::size_t>(
      std::max<long>(0, static_cast<long>(m) + in.ConsumeIntegralInRange<long>(-2, 2)));
  const TargetVector Y = drawValues(in, targets);
  FeatureRow query =
      drawValues(in, in.ConsumeBool() ? n : in.ConsumeIntegralInRange<std::size_t>(0, 10));
  const double learningRate = in.ConsumeBool() ? 0.05 : drawValue(in);
  const int iterations = in.ConsumeIntegralInRange(-2, 300);

  bool shortRow = false;
  bool unequalRow = false;
  for (const FeatureRow& row : X) {
    shortRow = shortRow || row.size() < X[0].size();
    unequalRow = unequalRow || row.size() != X[0].size();
  }

  // Scaling.
  FeatureMatrix scaled = X;
  FeatureRanges ranges;
  bool rangesValid = false;
  try {
    ranges = normalizeFeatures(scaled);
    require(!X.empty() && !shortRow,
            "scaling accepts only a matrix with rows none shorter than row 0");
    checkScaled(X, scaled, ranges);
    rangesValid = true;
  } catch (const std::invalid_argument&) {
    require(X.empty() || shortRow, "scaling rejects only an empty matrix or a short row");
    require(sameBits(scaled, X), "a rejected matrix is unchanged");
  }

  if (rangesValid) {
    const FeatureRow raw = query;
    try {
      scaleRow(query, ranges);
      require(raw.size() == ranges.size(), "scaleRow accepts only one value per range");
    } catch (const std::invalid_argument&) {
      require(raw.size() != ranges.size(), "scaleRow rejects only a length mismatch");
      require(sameBits(query, raw), "a rejected query is unchanged");
    }
  }

  // Training, on a model that already holds parameters so that "unchanged" means something.
  std::ostream discard(nullptr);
  LinearRegression model(learningRate, iterations);
  model.setParameters({2.0}, 1.0);
  const std::vector<double> weightsBefore = model.getWeights();
  const double biasBefore = model.getBias();
  const FeatureMatrix& trainOn = rangesValid ? scaled : X;
  const bool badShape = X.empty() || unequalRow || Y.size() < X.size();
  bool finiteData = true;  // what training reads: the rows, and a target for each
  for (std::size_t i = 0; i < trainOn.size() && !badShape; ++i) {
    for (const double v : trainOn[i]) finiteData = finiteData && std::isfinite(v);
    finiteData = finiteData && std::isfinite(Y[i]);
  }
  enum class Outcome { fitted, rejected, diverged };
  Outcome outcome = Outcome::fitted;
  int divergedAt = -1;
  try {
    model.fit(trainOn, Y, discard);
    require(!badShape, "fit accepts only valid shapes");
    require(model.getWeights().size() == X[0].size(), "one weight per feature");
    bool finite = std::isfinite(model.getBias());
    for (const double w : model.getWeights()) finite = finite && std::isfinite(w);
    require(finite, "a fit that returns has finite parameters");
    (void)model.computeCost(trainOn, Y);
  } catch (const std::invalid_argument&) {
    outcome = Outcome::rejected;
    require(badShape || !finiteData, "fit rejects only invalid shapes and data not finite");
  } catch (const TrainingDiverged& e) {
    outcome = Outcome::diverged;
    divergedAt = e.iteration();
    require(!badShape && finiteData && e.iteration() >= 0 && e.iteration() < iterations,
            "only a descent on finite data diverges, within its iterations");
  }
  if (outcome != Outcome::fitted) {
    require(sameBits(model.getWeights(), weightsBefore) && sameBits(model.getBias(), biasBefore),
            "a fit that throws leaves the model unchanged");
  }

  // The same training from a view of the raw rows: the model scales them itself, with the bits
  // of rows scaled first, and only reads them.
  if (rangesValid && !unequalRow && Y.size() >= m) {
    const std::size_t n0 = X[0].size();
    std::vector<double> rows(m * n0);
    for (std::size_t i = 0; i < m; ++i) std::copy(X[i].begin(), X[i].end(), rows.data() + i * n0);
    const std::vector<double> before = rows;
    LinearRegression viewed(learningRate, iterations);
    Outcome viewedOutcome = Outcome::fitted;
    try {
      viewed.fit(MatrixView::rowMajor(rows.data(), m, n0), VectorView(Y.data(), m));
    } catch (const std::invalid_argument&) {
      viewedOutcome = Outcome::rejected;
    } catch (const TrainingDiverged& e) {
      viewedOutcome = Outcome::diverged;
      require(e.iteration() == divergedAt, "a view diverges where its rows scaled first do");
    }
    require(sameBits(rows, before), "fitting a view leaves the data as it was");
    require(viewedOutcome == outcome, "a view fits, or fails, as its rows scaled first do");
    if (outcome == Outcome::fitted) {
      require(sameBits(viewed.getWeights(), model.getWeights()) &&
                  sameBits(viewed.getBias(), model.getBias()),
              "a view trains as the rows scaled first do");
      require(sameBits(viewed.predict(MatrixView::rowMajor(rows.data(), m, n0)).back(),
                       model.predict(scaled.back())),
              "a view predicts as its rows scaled first do");
    }

    // The exact solver on the same view: a rank the design can have, finite parameters from
    // finite data whose targets' squares cannot overflow (the features are scaled to [0, 1]
    // whatever their size), and the data only read.
    LinearRegression exact;  // least squares
    bool modest = finiteData;
    for (std::size_t i = 0; i < m; ++i) modest = modest && std::fabs(Y[i]) <= 1e100;
    try {
      exact.fit(MatrixView::rowMajor(rows.data(), m, n0), VectorView(Y.data(), m));
      require(exact.getReport().rank <= std::min(m, n0 + 1), "a rank within the design's shape");
    } catch (const std::invalid_argument&) {
      require(!finiteData, "the exact solver rejects only data that is not finite");
    } catch (const std::overflow_error&) {
      require(finiteData && !modest, "the exact solver overflows only on huge targets");
    }
    require(sameBits(rows, before), "the exact solver leaves the data as it was");
  }

  try {
    (void)model.predict(query);
    require(query.size() <= model.getWeights().size(),
            "predict accepts only rows it has weights for");
  } catch (const std::invalid_argument&) {
    require(query.size() > model.getWeights().size(), "predict rejects only a row too long");
  }
  return 0;
}
