// n = features of the model; the coefficients are the intercept's, then each feature's.
#include "io/model_summary.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "io/number_text.h"
#include "stats/fit_statistics.h"

namespace linreg {

namespace {

// Turns a trained model's stored statistics into a report, either as an aligned text table or as
// JSON. Both forms start here: a model without statistics is rejected with an exception, and
// otherwise summarize computes the figures from the statistics, the scaling and the confidence
// level. The names from coefficientNames are then walked in step with the summary's coefficients,
// so the two must keep the same order. The JSON for several targets reuses the object built for
// one. Nothing is kept between calls.
Summary summaryOf(const TrainedModel& model, double level) {
  if (!model.statistics) {
    throw std::invalid_argument(noStatisticsMessage(model, kCommandLineNames));
  }
  return summarize(*model.statistics, model.scaling, level);
}

/// A figure for the table: %g with `digits` significant digits.
std::string figure(double v, int digits = 6) { return formatFigure(v, digits); }

// Right-aligns `s`. Text already at or over `width` comes back uncut, and that test also keeps the
// unsigned subtraction from wrapping round to a huge count.
std::string padLeft(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string padRight(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

/// The coefficients' names: the intercept's (where there is one), then each feature's.
std::vector<std::string> coefficientNames(const TrainedModel& model) {
  std::vector<std::string> names;
  if (model.intercept) names.emplace_back("const");
  names.insert(names.end(), model.features.begin(), model.features.end());
  return names;
}

}  // namespace

std::string summaryText(const TrainedModel& model, double level) {
  // Comes first because it throws when there are no statistics; the later reads of
  // model.statistics rely on that.
  const Summary s = summaryOf(model, level);
  const std::string why = whyNoInference(model);
  const std::vector<std::string> names = coefficientNames(model);
  // 5 is the length of "const", and the two added below separate the columns: with a longest name
  // of 8 characters the column is 10 wide.
  std::size_t nameWidth = 5;
  for (const std::string& name : names) nameWidth = std::max(nameWidth, name.size());
  nameWidth += 2;
  constexpr std::size_t kWidth = 13;
  // The probability left outside the interval on each side: level 0.95 gives 0.025, so the
  // headings read "[0.025" and "0.975]".
  const double tail = (1.0 - level) / 2.0;
  std::string out = "Coefficients for " + model.target + ", in the data's own units\n";
  out += padRight("", nameWidth) + padLeft("coef", kWidth);
  if (s.inference) {
    out += padLeft("std err", kWidth) + padLeft("t", kWidth) + padLeft("P>|t|", kWidth) +
           padLeft("[" + figure(tail, 4), kWidth) + padLeft(figure(1.0 - tail, 4) + "]", kWidth);
  }
  out += "\n";
  for (std::size_t a = 0; a < names.size(); ++a) {
    const Coefficient& c = s.coefficients[a];
    out += padRight(names[a], nameWidth);
    // An aliased coefficient has one cell in place of its figures, so this branch ends the row
    // itself.
    if (c.aliased) {
      out += padLeft("(aliased)", kWidth) + "\n";
      continue;
    }
    out += padLeft(figure(c.estimate), kWidth);
    if (s.inference) {
      out += padLeft(figure(c.stdError), kWidth) + padLeft(figure(c.t, 4), kWidth) +
             padLeft(figure(c.p, 3), kWidth) + padLeft(figure(c.lower), kWidth) +
             padLeft(figure(c.upper), kWidth);
    }
    out += "\n";
  }
  if (!why.empty()) out += "No standard errors, tests or intervals: " + why + ".\n";
  // Degrees of freedom arrive as doubles; without the cast std::to_string would print 3 as
  // "3.000000".
  const auto whole = [](double v) { return std::to_string(static_cast<long long>(v)); };
  const std::vector<std::pair<std::string, std::string>> left = {
      {"rows", std::to_string(model.statistics->rows)},
      {"features", std::to_string(model.features.size())},
      {"rank", std::to_string(model.statistics->rank)},
      {"df model", whole(s.dfModel)},
      {"df resid", whole(s.dfResid)},
      {"residual std err", figure(s.residualStdError)},
  };
  const std::vector<std::pair<std::string, std::string>> right = {
      {"R-squared", figure(s.rsquared)},
      {"adj. R-squared", figure(s.rsquaredAdj)},
      {"F-statistic", figure(s.fvalue)},
      {"Prob (F-statistic)", figure(s.fPvalue, 3)},
      {"log-likelihood", figure(s.llf)},
      {"AIC", figure(s.aic)},
      {"BIC", figure(s.bic)},
  };
  out += "\n";
  for (std::size_t k = 0; k < std::max(left.size(), right.size()); ++k) {
    std::string line;
    if (k < left.size()) line = padRight(left[k].first + ":", 18) + padLeft(left[k].second, 10);
    // A left cell takes 18 + 10 = 28 characters, so 32 leaves a gap of four. Padding also when the
    // left list has run out keeps BIC, the seventh entry on the right against six on the left, in
    // its column.
    line = padRight(line, 32);
    if (k < right.size()) line += padRight(right[k].first + ":", 20) + padLeft(right[k].second, 12);
    out += line + "\n";
  }
  return out;
}

namespace {

nlohmann::ordered_json summaryObject(const TrainedModel& model, double level) {
  const Summary s = summaryOf(model, level);
  using nlohmann::ordered_json;
  const std::vector<std::string> names = coefficientNames(model);
  // Not finite, or not given (aliased, or no inference): null, as JSON has no NaN.
  const auto number = [](double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(); };
  ordered_json out;
  // Created up front so that a model with no coefficients still gets these keys, as empty objects.
  // The ordered type writes keys in the order they were inserted.
  for (const char* key : {"params", "bse", "tvalues", "pvalues", "conf_int"}) {
    out[key] = ordered_json::object();
  }
  for (std::size_t a = 0; a < names.size(); ++a) {
    const Coefficient& c = s.coefficients[a];
    out["params"][names[a]] = number(c.estimate);
    out["bse"][names[a]] = number(c.stdError);
    out["tvalues"][names[a]] = number(c.t);
    out["pvalues"][names[a]] = number(c.p);
    // A NaN lower bound means no interval, written as a single null rather than a pair of them; an
    // infinite bound becomes null inside the pair.
    out["conf_int"][names[a]] = std::isnan(c.lower)
                                    ? ordered_json()
                                    : ordered_json::array({number(c.lower), number(c.upper)});
  }
  out["rsquared"] = number(s.rsquared);
  out["rsquared_adj"] = number(s.rsquaredAdj);
  out["fvalue"] = number(s.fvalue);
  out["f_pvalue"] = number(s.fPvalue);
  out["llf"] = number(s.llf);
  out["aic"] = number(s.aic);
  out["bic"] = number(s.bic);
  out["df_model"] = number(s.dfModel);
  out["df_resid"] = number(s.dfResid);
  // Passed as a double like the other figures, so 100 rows are written as 100.0.
  out["nobs"] = number(static_cast<double>(model.statistics->rows));
  return out;
}

}  // namespace

std::string summaryJson(const TrainedModel& model, double level) {
  return summaryObject(model, level).dump(2) + "\n";
}

std::string summaryJsonOfEach(const std::vector<TrainedModel>& models, double level) {
  // Starting from an explicit object makes an empty list of models come out as {} instead of null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const TrainedModel& model : models) out[model.target] = summaryObject(model, level);
  return out.dump(2) + "\n";
}

}  // namespace linreg
