// m = samples (rows), n = features, p = n + 1 parameters (the weights', then the bias's),
// r = rank, A = [X 1] the scaled design, A P = Q R its factorisation, φ = Pᵀθ the parameters
// in R's column order, U = R₁₁⁻¹ (R₁₁ the leading r x r block), Σ the covariance of θ,
// c the coefficients in the data's own units, J the map from θ to c.
#include "stats/fit_statistics.h"

#include <algorithm>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/power_of_two.h"

namespace linreg {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// a / b, with IEEE 754's answer spelled out where b is 0 (a perfect fit's errors, constant
/// targets' spread):
/// infinite with the quotient's sign, or NaN for 0 / 0.
double quotient(double a, double b) {
  if (b != 0.0 || std::isnan(b)) return a / b;
  if (a == 0.0 || std::isnan(a)) return kNaN;
  return std::signbit(a) == std::signbit(b) ? std::numeric_limits<double>::infinity()
                                            : -std::numeric_limits<double>::infinity();
}

void require(bool ok, const char* caller, const std::string& what) {
  if (!ok) throw std::invalid_argument(std::string(caller) + ": " + what);
}

void checkLevel(double level, const char* caller) {
  require(level > 0 && level < 1, caller, "the level must lie strictly between 0 and 1");
}

/// U = R₁₁⁻¹, r x r upper triangular row-major, column by column by back-substitution.
std::vector<double> invertLeading(const std::vector<double>& R, std::size_t p, std::size_t r) {
  std::vector<double> U(r * r, 0.0);
  for (std::size_t j = 0; j < r; ++j) {
    U[j * r + j] = 1.0 / R[j * p + j];
    for (std::size_t i = j; i-- > 0;) {
      double sum = 0.0;
      for (std::size_t k = i + 1; k <= j; ++k) sum = sum + R[i * p + k] * U[k * r + j];
      U[i * r + j] = -sum / R[i * p + i];
    }
  }
  return U;
}

/// Two-sided tail of Student's t with `df` degrees of freedom beyond |t|.
double twoSided(double t, double df) {
  if (std::isnan(t)) return kNaN;
  if (std::isinf(t)) return 0.0;
  return 2.0 * boost::math::cdf(boost::math::complement(boost::math::students_t(df), std::fabs(t)));
}

/// The t that leaves (1 - level) / 2 above it.
double quantileOf(double level, double df) {
  return boost::math::quantile(
      boost::math::complement(boost::math::students_t(df), (1.0 - level) / 2.0));
}

void checkFactor(const LeastSquaresFactor& factor, std::size_t weights, std::size_t rows) {
  const char* caller = "describeFit";
  const std::size_t p = factor.parameters;
  const std::size_t r = factor.rank;
  require(p == weights + 1, caller, "the factor's parameters are not the weights and the bias");
  require(factor.r.size() == p * p && factor.columns.size() == p, caller,
          "the factor's R or its columns are not p x p and p long");
  require(r >= 1 && r <= p && r <= rows, caller, "the rank must lie between 1 and p, and m");
  std::vector<bool> seen(p, false);
  for (const std::size_t c : factor.columns) {
    require(c < p && !seen[c], caller, "the factor's columns are not a permutation");
    seen[c] = true;
  }
}

/// φ_B' = φ_B + R₁₁⁻¹ R₁₂ φ_N and φ_N' = 0: every least-squares solution fits the values
/// A_B φ_B', since A_N = A_B R₁₁⁻¹ R₁₂ once the rows of R below r are taken as zero.
void moveOffAliased(const std::vector<double>& R, std::size_t p, std::size_t r,
                    std::vector<double>& phi) {
  std::vector<double> v(r);
  for (std::size_t i = 0; i < r; ++i) {
    double sum = 0.0;
    for (std::size_t j = r; j < p; ++j) sum = sum + R[i * p + j] * phi[j];
    v[i] = sum;
  }
  for (std::size_t i = r; i-- > 0;) {
    double sum = v[i];
    for (std::size_t k = i + 1; k < r; ++k) sum = sum - R[i * p + k] * v[k];
    v[i] = sum / R[i * p + i];
  }
  for (std::size_t i = 0; i < r; ++i) phi[i] = phi[i] + v[i];
  for (std::size_t j = r; j < p; ++j) phi[j] = 0.0;
}

/// Σ = σ̂² P U Uᵀ Pᵀ on the estimable block, zero elsewhere; AᵀA itself is never formed.
std::vector<double> covarianceOf(const LeastSquaresFactor& factor, double sigma2) {
  const std::size_t p = factor.parameters;
  const std::size_t r = factor.rank;
  const std::vector<std::size_t>& P = factor.columns;
  const std::vector<double> U = invertLeading(factor.r, p, r);
  std::vector<double> S(p * p, 0.0);
  for (std::size_t i = 0; i < r; ++i) {
    for (std::size_t j = 0; j < r; ++j) {
      double sum = 0.0;
      for (std::size_t k = std::max(i, j); k < r; ++k) sum = sum + U[i * r + k] * U[j * r + k];
      S[P[i] * p + P[j]] = sigma2 * sum;
    }
  }
  return S;
}

/// The figures of the fit as a whole, into `out` whose degrees of freedom are set.
void fitFigures(const FitStatistics& s, Summary& out) {
  const auto m = static_cast<double>(s.rows);
  const double ssr = s.residualSquares;
  const double tss = s.targetSquares;
  // The intercept's parameter, which R² and the information criteria count apart.
  const double constant = s.intercept ? 1.0 : 0.0;
  out.rsquared = 1.0 - quotient(ssr, tss);
  out.rsquaredAdj = 1.0 - quotient(m - constant, out.dfResid) * (1.0 - out.rsquared);
  out.fvalue = out.fPvalue = kNaN;
  if (out.dfModel > 0 && out.dfResid > 0) {
    out.fvalue = quotient((tss - ssr) / out.dfModel, ssr / out.dfResid);
    if (std::isinf(out.fvalue) && out.fvalue > 0) {
      out.fPvalue = 0.0;
    } else if (out.fvalue >= 0) {
      out.fPvalue = boost::math::cdf(
          boost::math::complement(boost::math::fisher_f(out.dfModel, out.dfResid), out.fvalue));
    }
  }
  const double pi = 3.141592653589793;
  // log(SS_res / m) in the targets' own units, whose squares may not be doubles.
  const double logScale = 2.0 * std::log(s.targetScale);
  out.llf = -m / 2.0 * (std::log(2.0 * pi) + (std::log(ssr / m) + logScale) + 1.0);
  if (s.logWeightSum != 0.0) out.llf = out.llf + s.logWeightSum / 2.0;
  out.aic = -2.0 * out.llf + 2.0 * (out.dfModel + constant);
  out.bic = -2.0 * out.llf + std::log(m) * (out.dfModel + constant);
  out.residualStdError = out.dfResid > 0 ? std::sqrt(ssr / out.dfResid) * s.targetScale : kNaN;
}

/// sqrt(J_a Σ J_aᵀ), for a row J_a of the map to the data's units. A column of a tiny range
/// has a unit so large that the variance, its square, would overflow: such a row is taken in
/// units of a power of two, which scales every product exactly, and the root multiplied back.
double standardError(const std::vector<double>& covariance, std::vector<double> row) {
  const std::size_t p = row.size();
  const int exponent = internal::squareSafeExponent(row.data(), p);
  for (double& x : row) x = std::ldexp(x, -exponent);
  double variance = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    if (row[i] == 0.0) continue;
    double sum = 0.0;
    for (std::size_t j = 0; j < p; ++j) sum = sum + covariance[i * p + j] * row[j];
    variance = variance + row[i] * sum;
  }
  return std::ldexp(std::sqrt(variance), exponent);
}

}  // namespace

FitStatistics describeFit(const LeastSquaresFactor& factor, const std::vector<double>& w, double b,
                          double residualSquares, std::size_t rows, double targetMean,
                          double targetSquares, bool withCovariance) {
  checkFactor(factor, w.size(), rows);
  const std::size_t p = factor.parameters;
  const std::size_t r = factor.rank;
  FitStatistics s;
  s.rows = rows;
  s.rank = r;
  s.residualSquares = residualSquares;
  s.targetMean = targetMean;
  s.targetSquares = targetSquares;
  const std::vector<double>& R = factor.r;
  const std::vector<std::size_t>& P = factor.columns;
  std::vector<double> phi(p);
  for (std::size_t j = 0; j < p; ++j) phi[j] = P[j] < w.size() ? w[P[j]] : b;

  if (r < p) moveOffAliased(R, p, r, phi);
  s.parameters.assign(p, 0.0);
  s.aliased.assign(p, false);
  for (std::size_t j = 0; j < p; ++j) {
    s.parameters[P[j]] = phi[j];
    s.aliased[P[j]] = j >= r;
  }

  if (withCovariance && rows > r) {
    s.covariance = covarianceOf(factor, residualSquares / static_cast<double>(rows - r));
  }
  return s;
}

double addDistance(const LeastSquaresFactor& factor, const std::vector<double>& wStar, double bStar,
                   const std::vector<double>& w, double b, double sum) {
  const std::size_t p = factor.parameters;
  require(p == w.size() + 1 && p == wStar.size() + 1 && factor.r.size() == p * p &&
              factor.columns.size() == p,
          "addDistance", "the parameters are not the factor's");
  std::vector<double> d(p);  // Pᵀ(θ − θ*)
  for (std::size_t j = 0; j < p; ++j) {
    const std::size_t c = factor.columns[j];
    d[j] = c < w.size() ? w[c] - wStar[c] : b - bStar;
  }
  for (std::size_t i = 0; i < factor.rank; ++i) {
    double row = 0.0;
    for (std::size_t j = i; j < p; ++j) row = row + factor.r[i * p + j] * d[j];
    sum = sum + row * row;
  }
  return sum;
}

double residualSquaresAt(const LeastSquaresFactor& factor, const std::vector<double>& wStar,
                         double bStar, const std::vector<double>& w, double b) {
  return addDistance(factor, wStar, bStar, w, b, factor.residualSquares);
}

Summary summarize(const FitStatistics& s, const FeatureRanges& ranges, double level) {
  const char* caller = "summarize";
  checkLevel(level, caller);
  const std::size_t n = ranges.size();
  const std::size_t p = n + 1;
  require(s.parameters.size() == p && s.aliased.size() == p, caller,
          "the statistics' parameters are not one per range and the bias");
  require(s.covariance.empty() || s.covariance.size() == p * p, caller,
          "the covariance is not p x p");
  require(s.rank >= 1 && s.rank <= p && s.rank <= s.rows, caller,
          "the rank must lie between 1 and p, and m");

  Summary out;
  const auto m = static_cast<double>(s.rows);
  const auto r = static_cast<double>(s.rank);
  out.dfResid = m - r;
  out.dfModel = s.intercept ? r - 1.0 : r;
  out.inference = !s.covariance.empty() && out.dfResid > 0;

  // Row a of J: the intercept's (a = 0) is 1 on the bias and -offset_k / span_k on each weight;
  // feature k's (a = k + 1) is 1 / span_k on its weight.
  std::vector<std::vector<double>> J(p, std::vector<double>(p, 0.0));
  J[0][n] = 1.0;
  for (std::size_t k = 0; k < n; ++k) {
    const ColumnScale scale(ranges[k]);
    J[0][k] = -scale.perUnit(scale.offset());
    J[k + 1][k] = scale.perUnit(1.0);
  }
  const DataUnits units = inDataUnits(
      std::vector<double>(s.parameters.begin(), s.parameters.end() - 1), s.parameters[n], ranges);
  std::vector<Coefficient> coefficients(p);
  for (std::size_t k = 0; k < n; ++k) {
    coefficients[k + 1].estimate = units.coefficients[k];
    coefficients[k + 1].aliased = s.aliased[k];
  }
  coefficients[0].estimate = units.intercept;
  coefficients[0].aliased = s.aliased[n];

  const double quantile = out.inference ? quantileOf(level, out.dfResid) : kNaN;
  for (std::size_t a = 0; a < p; ++a) {
    Coefficient& c = coefficients[a];
    c.stdError = c.t = c.p = c.lower = c.upper = kNaN;
    if (!out.inference || c.aliased) continue;
    c.stdError = standardError(s.covariance, J[a]) * s.targetScale;
    c.t = quotient(c.estimate, c.stdError);
    c.p = twoSided(c.t, out.dfResid);
    c.lower = c.estimate - quantile * c.stdError;
    c.upper = c.estimate + quantile * c.stdError;
  }
  // Without an intercept its coefficient is no figure of the model's.
  if (!s.intercept) coefficients.erase(coefficients.begin());
  out.coefficients = std::move(coefficients);

  fitFigures(s, out);
  return out;
}

PredictionIntervals::PredictionIntervals(const FitStatistics& s, FeatureRanges ranges, double level)
    : covariance_(s.covariance), ranges_(std::move(ranges)), scale_(s.targetScale) {
  const char* caller = "PredictionIntervals";
  checkLevel(level, caller);
  const std::size_t p = ranges_.size() + 1;
  require(s.rows > s.rank, caller, "no residual degrees of freedom");
  require(s.covariance.size() == p * p, caller, "no p x p covariance");
  const auto df = static_cast<double>(s.rows - s.rank);
  sigma2_ = s.residualSquares / df;
  quantile_ = quantileOf(level, df);
}

void PredictionIntervals::at(const double* x, double predicted, double& lower,
                             double& upper) const {
  const std::size_t n = ranges_.size();
  const std::size_t p = n + 1;
  std::vector<double> row(p, 1.0);
  for (std::size_t k = 0; k < n; ++k) row[k] = scaleValue(x[k], ranges_[k]);
  // A query far outside a column's tiny range scales to a huge value, whose xᵀ Σ x would
  // overflow: taken in units of a power of two, as a standard error is.
  const int exponent = internal::squareSafeExponent(row.data(), p);
  for (double& v : row) v = std::ldexp(v, -exponent);
  const std::vector<double>& S = covariance_;
  double variance = 0.0;  // xᵀ Σ x
  for (std::size_t i = 0; i < p; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < p; ++j) sum = sum + S[i * p + j] * row[j];
    variance = variance + row[i] * sum;
  }
  const double root =
      std::ldexp(std::sqrt(std::ldexp(sigma2_, -2 * exponent) + variance), exponent);
  const double half = quantile_ * (root * scale_);
  lower = predicted - half;
  upper = predicted + half;
}

}  // namespace linreg
