/*
 * Turns a trained model's recorded figures into sentences for the user, saying why it cannot
 * predict, or why it offers no statistics or inference. The two checks that look for an obstacle
 * return the first one found, or an empty string when there is none, so the order of their tests
 * decides which message appears. Nothing here changes the model.
 */
#include "io/trained_model.h"

#include <cmath>

#include "io/file_error.h"
#include "io/number_text.h"
#include "stats/training_check.h"

namespace linreg {

std::string whyNotFinite(const TrainedModel& model) {
  double sum = std::fabs(model.bias);
  // Absolute values keep opposite signs from cancelling: 1e308 and -1e308 add to infinity here,
  // not 0. A NaN or infinite weight also carries through to the sum, so one test covers them all.
  for (const double w : model.weights) sum = sum + std::fabs(w);
  if (!std::isfinite(sum)) {
    return "its weights and bias sum beyond a double's range, so its predictions would not be "
           "finite";
  }
  const DataUnits units = inDataUnits(model.weights, model.bias, model.scaling);
  for (std::size_t k = 0; k < units.coefficients.size(); ++k) {
    if (!std::isfinite(units.coefficients[k])) {
      const ColumnRange& r = model.scaling[k];
      return "the coefficient of " + quoteText(model.features[k]) + " in the data's units is not " +
             "finite: its range, " + formatNumber(r.maximum - r.minimum) +
             ", is too narrow for its weight, " + formatNumber(model.weights[k]);
    }
  }
  if (!std::isfinite(units.intercept)) return "its intercept in the data's units is not finite";
  return "";
}

bool isFarFromLeastSquares(const TrainedModel& model) {
  const TrainingRecord& t = model.training;
  // Without an R² gap the answer is false, and the short circuit keeps the empty optional from
  // being read.
  return t.r2Gap.has_value() && isFar(t.seDistance, *t.r2Gap);
}

std::string noStatisticsMessage(const TrainedModel& model, const OptionNames& names) {
  // An absent `checked` compares unequal to false, so only a recorded false gets this message.
  if (model.training.checked == false) {
    return std::string(
               "the model holds no statistics: gradient descent's result was not "
               "checked against the least-squares fit; train it with ") +
           names.exactSolver + " to keep them";
  }
  return std::string("the model holds no statistics; train it again with ") + names.exactSolver +
         " to keep them";
}

std::string whyNoInference(const TrainedModel& model) {
  if (model.positive) {
    return "the coefficients were held at 0 or more, and they hold for an unconstrained fit only";
  }
  if (model.l2 > 0) {
    return "the model is ridge's (l2 = " + formatNumber(model.l2) +
           "), and they hold for least squares only";
  }
  if (isFarFromLeastSquares(model)) {
    const TrainingRecord& t = model.training;
    // A squared distance of 9 reads as 3 standard errors. Where none was recorded, the R² gap
    // stands in; it is present, since the test above requires it.
    if (t.seDistance) {
      return "gradient descent stopped " + formatFigure(std::sqrt(*t.seDistance), 3) +
             " standard errors (d² = " + formatFigure(*t.seDistance, 3) +
             ") from the least-squares fit, whose estimates they describe";
    }
    return "gradient descent stopped short of the least-squares fit, whose estimates they "
           "describe (R² " +
           formatFigure(*t.r2Gap, 3) + " below it)";
  }
  // Five rows with rank 5 leave 5 - 5 = 0 degrees of freedom. `statistics` is dereferenced
  // untested, so the caller must have checked it.
  if (model.statistics->rows <= model.statistics->rank) {
    return "as many parameters as rows leave no residual degrees of freedom";
  }
  if (model.statistics->covariance.empty()) return "the model holds no covariance";
  return "";
}

}  // namespace linreg
