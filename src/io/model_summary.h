#pragma once

#include <string>
#include <vector>

#include "io/trained_model.h"

namespace linreg {

/// The table `linreg summary` prints for `model` at confidence `level`. Throws
/// std::invalid_argument (noStatisticsMessage) when the model has no statistics, or as summarize.
[[nodiscard]] std::string summaryText(const TrainedModel& model, double level);

/// The same figures as JSON under statsmodels' names, null where one is not given.
[[nodiscard]] std::string summaryJson(const TrainedModel& model, double level);

/// The same for the models of several targets: one object per target under its name.
[[nodiscard]] std::string summaryJsonOfEach(const std::vector<TrainedModel>& models, double level);

}  // namespace linreg
