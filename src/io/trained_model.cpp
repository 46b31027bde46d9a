#include "io/trained_model.h"

#include <cmath>

#include "io/number_text.h"
#include "stats/training_check.h"

namespace linreg {

bool isFarFromLeastSquares(const TrainedModel& model) {
  const TrainingRecord& t = model.training;
  return t.r2Gap.has_value() && isFar(t.seDistance, *t.r2Gap);
}

std::string noStatisticsMessage(const TrainedModel& model, const OptionNames& names) {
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
  if (model.l2 > 0) {
    return "the model is ridge's (l2 = " + formatNumber(model.l2) +
           "), and they hold for least squares only";
  }
  if (isFarFromLeastSquares(model)) {
    const TrainingRecord& t = model.training;
    if (t.seDistance) {
      return "gradient descent stopped " + formatFigure(std::sqrt(*t.seDistance), 3) +
             " standard errors (d² = " + formatFigure(*t.seDistance, 3) +
             ") from the least-squares fit, whose estimates they describe";
    }
    return "gradient descent stopped short of the least-squares fit, whose estimates they "
           "describe (R² " +
           formatFigure(*t.r2Gap, 3) + " below it)";
  }
  if (model.statistics->rows <= model.statistics->rank) {
    return "as many parameters as rows leave no residual degrees of freedom";
  }
  if (model.statistics->covariance.empty()) return "the model holds no covariance";
  return "";
}

}  // namespace linreg
