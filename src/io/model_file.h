#pragma once

#include <string>
#include <vector>

#include "io/trained_model.h"

namespace linreg {

/// The newest version of the model file format that parseModel reads. formatModel writes the
/// oldest that holds what a model has: 1, or 2 for a model of targets too large to square
/// (its "target_scale").
constexpr int kModelFormatVersion = 2;

/// `model` as the JSON text of a model file; every number in the shortest form that reads
/// back as the same double. Throws std::invalid_argument if a name is not valid UTF-8 or a
/// number is not finite, which JSON cannot hold.
[[nodiscard]] std::string formatModel(const TrainedModel& model);

/// Throws std::invalid_argument, as formatModel would, if a model file cannot hold these names.
void checkNames(const std::vector<std::string>& features, const std::string& target);

/// Reads the JSON text of a model file, named `source` in messages. Checks the format and
/// version, that the lengths agree and that every number is finite; throws FileError.
[[nodiscard]] TrainedModel parseModel(const std::string& text, const std::string& source);

}  // namespace linreg
