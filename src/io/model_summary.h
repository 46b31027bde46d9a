#pragma once

#include <string>

#include "io/model_file.h"

namespace linreg {

/// What a model without statistics says when they are asked of it.
constexpr const char* kNoStatistics =
    "the model holds no statistics; train it again with --solver exact to keep them";

/// Why a model with statistics gives no standard errors, tests or intervals, or "" if it does.
[[nodiscard]] std::string whyNoInference(const ModelFile& model);

/// The table `linreg summary` prints for `model` at confidence `level`. Throws
/// std::invalid_argument (kNoStatistics) when the model has no statistics, or as summarize.
[[nodiscard]] std::string summaryText(const ModelFile& model, double level);

/// The same figures as JSON under statsmodels' names, null where one is not given.
[[nodiscard]] std::string summaryJson(const ModelFile& model, double level);

}  // namespace linreg
