#pragma once

#include <string>
#include <vector>

#include "io/trained_model.h"

namespace linreg {

/// The newest version of the model file format that parseModel reads. formatModel writes the
/// oldest that holds what a model has: 1; 2 for what version 1 has no key for (targets too
/// large to square, categorical columns, no intercept, weighted rows, positive coefficients); 3
/// for several targets.
constexpr int kModelFormatVersion = 3;

/// `model` as the JSON text of a model file; every number in the shortest form that reads
/// back as the same double. Throws std::invalid_argument if a name is not valid UTF-8 or a
/// number is not finite, which JSON cannot hold.
[[nodiscard]] std::string formatModel(const TrainedModel& model);

/// The models of several targets of one design (the same features, scaling and solver) as
/// one file, what they share written once; one model as formatModel writes it. Throws as
/// formatModel does, and std::invalid_argument for models that share less.
[[nodiscard]] std::string formatModels(const std::vector<TrainedModel>& models);

/// Throws std::invalid_argument, as formatModel would, if a model file cannot hold these names.
void checkNames(const std::vector<std::string>& features, const std::string& target);

/// Reads the JSON text of a model file, named `source` in messages: the model of each of its
/// targets, in order. Checks the format and version, that the lengths agree and that every
/// number is finite; throws FileError.
[[nodiscard]] std::vector<TrainedModel> parseModels(const std::string& text,
                                                    const std::string& source);

/// The same for a file of one target's model; throws FileError for a file of several.
[[nodiscard]] TrainedModel parseModel(const std::string& text, const std::string& source);

}  // namespace linreg
