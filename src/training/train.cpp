// n = features, d² the squared standard errors between gradient descent's parameters and the
// least-squares ones (stats/training_check.h).
#include "training/train.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "io/file_error.h"
#include "io/number_text.h"
#include "model/linear_regression.h"
#include "stats/training_check.h"

namespace linreg {

namespace {

/// "a, b or c" from the items given.
std::string either(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes in front of an item, chosen by position: nothing before the first, " or "
    // before the last, ", " before the others. {"x", "y", "z"} gives "x, y or z", one item gives
    // itself, and an empty list gives an empty string.
    out += (i == 0 ? "" : i + 1 == items.size() ? " or " : ", ") + items[i];
  }
  return out;
}

/// What the run did not already use that would bring gradient descent closer.
std::string suggestions(const FitOptions& options, const FitResult& report,
                        const OptionNames& names) {
  std::vector<std::string> items;
  // A run that met its tolerance stopped of its own accord, so a higher iteration limit would
  // change nothing and a smaller tolerance is what carries it further. With tolerance 0, or one
  // not met, the limit is what to raise.
  if (options.tolerance > 0 && report.converged) {
    items.push_back(std::string("a smaller ") + names.tolerance);
  } else {
    items.push_back(std::string("more ") + names.iterations);
  }
  if (!options.autoLearningRate) items.emplace_back(names.autoRate);
  items.emplace_back(names.exactSolver);
  return "try " + either(items);
}

std::string farWarning(const LeastSquaresGap& gap, const FitOptions& options,
                       const FitResult& report, const OptionNames& names) {
  const std::string r2 = "R² " + formatFigure(gap.r2Gap, 3) + " below it";
  // seDistance holds d², so its square root is shown as the count of standard errors: 4 is
  // reported as 2 standard errors, with d² = 4 in the brackets. Where it is empty there is no such
  // scale, and the text falls back on R² alone.
  const std::string where =
      gap.seDistance
          ? formatFigure(std::sqrt(*gap.seDistance), 3) +
                " standard errors from the least-squares fit (d² = " +
                formatFigure(*gap.seDistance, 3) + ", " + r2 + ")"
          : "short of the least-squares fit (" + r2 + "; least squares leaves no residual here)";
  return "gradient descent stopped " + where +
         ", so the model gets no standard errors, tests or intervals; " +
         suggestions(options, report, names);
}

std::string uncheckedWarning(int iterations, const OptionNames& names) {
  return "gradient descent's result was not checked against the least-squares fit, which would "
         "cost more than its " +
         std::to_string(iterations) + (iterations == 1 ? " iteration" : " iterations") +
         ", so the model gets no standard errors, tests or intervals; " + names.exactSolver +
         " gives them";
}

std::string toleranceWarning(const FitOptions& options, const OptionNames& names) {
  return "gradient descent ran all " + std::to_string(options.iterations) + " " + names.iterations +
         " without meeting " + names.tolerance + " " + formatNumber(options.tolerance);
}

/// The diverged fit's message, with the feature's name and the options to change.
TrainingDiverged named(const TrainingDiverged& e, const std::vector<std::string>& features,
                       const FitOptions& options, const OptionNames& names) {
  std::string what;
  // Only a weight's message uses index(). An index beyond the names is printed as a number, so a
  // short or empty feature list yields "feature 3" instead of a read out of bounds.
  switch (e.part()) {
    case TrainingDiverged::Part::weight:
      what =
          "the weight of " + (e.index() < features.size() ? quoteText(features[e.index()])
                                                          : "feature " + std::to_string(e.index()));
      break;
    case TrainingDiverged::Part::bias:
      what = "the bias";
      break;
    case TrainingDiverged::Part::cost:
      what = "the cost";
      break;
  }
  // With the automatic rate on there is no rate of the caller's to lower, which leaves the exact
  // solver as the one remedy.
  const std::string remedy =
      options.autoLearningRate
          ? std::string("try ") + names.exactSolver
          : std::string("try a smaller ") + names.learningRate + ", or " + names.autoRate;
  // A fresh exception is built because the message changes; iteration, part, index and value are
  // carried over, so a caller reading those fields sees what the solver threw.
  return {"training diverged at iteration " + std::to_string(e.iteration()) + " (" + what +
              " became " + formatNumber(e.value()) + "); " + remedy,
          e.iteration(), e.part(), e.index(), e.value()};
}

/// How `lr` was fitted on `rows` rows: its solver and ridge, and what training reported.
void record(TrainedModel& model, const LinearRegression& lr, std::size_t rows) {
  const FitOptions& options = lr.getOptions();
  const FitResult& report = lr.getReport();
  const bool exact = options.solver == Solver::Exact;
  model.solver = exact ? "exact" : "gd";
  model.l2 = options.l2;
  model.positive = options.positive;
  model.training.learningRate = report.learningRate;
  model.training.iterations = report.iterations;
  model.training.rows = static_cast<long long>(rows);
  model.training.cost = report.cost;
  model.training.targetScale = report.targetScale;
  // converged is recorded only for a descent that had a tolerance to meet, and rank only for the
  // exact solver. Otherwise the field stays as a new model has it.
  if (options.tolerance > 0 && !exact) model.training.converged = report.converged;
  if (exact) model.training.rank = static_cast<long long>(report.rank);
}

}  // namespace

Training train(const Design& design, const FitOptions& options, const TrainingMonitor& monitor,
               const TrainingNames& names, const OptionNames& optionNames) {
  return train(design, options, monitor, names, optionNames, oneProcess());
}

Training train(const Design& design, const FitOptions& options, const TrainingMonitor& monitor,
               const TrainingNames& names, const OptionNames& optionNames, Ranks& ranks) {
  LinearRegression lr(options.learningRate, options.iterations);
  lr.setOptions(options);
  // Declared outside the try block because the fits are used after it. Only divergence is caught
  // and reworded; other exceptions from the fit pass through unchanged.
  std::vector<LinearRegression> fits;
  try {
    fits = lr.fitEachTarget(design, monitor, ranks);
  } catch (const TrainingDiverged& e) {
    throw named(e, names.features, options, optionNames);
  }
  // The check captures design by reference, so these rows must not outlive the call. recordFits
  // runs the check before it returns and keeps no copy of it.
  const internal::FittedRows rows{design.rows(), design.weighted(), design.hasIntercept(),
                                  [&design](const LinearRegression& fit, std::size_t t) {
                                    return checkTraining(design, fit, t);
                                  }};
  return internal::recordFits(fits, rows, options, names, optionNames);
}

TrainingDiverged internal::namedDivergence(const TrainingDiverged& e,
                                           const std::vector<std::string>& features,
                                           const FitOptions& options, const OptionNames& names) {
  return named(e, features, options, names);
}

Training internal::recordFits(const std::vector<LinearRegression>& fits, const FittedRows& design,
                              const FitOptions& options, const TrainingNames& names,
                              const OptionNames& optionNames) {
  Training out;
  const bool several = fits.size() > 1;
  for (std::size_t t = 0; t < fits.size(); ++t) {
    const LinearRegression& fit = fits[t];
    const TrainingCheck check = design.check(fit, t);
    TrainedModel model;
    model.features = names.features;
    model.target = t < names.targets.size() ? names.targets[t] : "";
    model.scaling = fit.getScaling();
    model.intercept = design.intercept;
    model.weights = fit.getWeights();
    model.bias = fit.getBias();
    record(model, fit, design.rows);
    if (design.weighted) model.training.weights = names.weights;
    // A single model that is not finite ends the whole call: the models and warnings gathered for
    // earlier targets are dropped with the exception.
    if (const std::string why = whyNotFinite(model); !why.empty()) {
      throw std::invalid_argument("the model cannot predict: " + why);
    }
    model.statistics = check.statistics;
    // With several targets, each warning says whose it is.
    const auto warn = [&](const std::string& warning) {
      out.warnings.push_back(several ? quoteText(model.target) + ": " + warning : warning);
    };
    if (options.solver == Solver::GradientDescent) {
      // Three outcomes are told apart: not checked, which is flagged and warned of; checked with a
      // gap, which is recorded and warned of only if isFar says so; checked without a gap, which
      // records nothing.
      if (!check.checked) {
        model.training.checked = false;
        warn(uncheckedWarning(options.iterations, optionNames));
      } else if (check.gap) {
        model.training.seDistance = check.gap->seDistance;
        model.training.r2Gap = check.gap->r2Gap;
        if (isFar(check.gap->seDistance, check.gap->r2Gap)) {
          warn(farWarning(*check.gap, options, fit.getReport(), optionNames));
        }
      }
      // The message says that the whole limit was used, so an unconverged fit that reports fewer
      // iterations stays out: with a limit of 1000 and 400 reported there is no warning.
      if (options.tolerance > 0 && !fit.getReport().converged &&
          fit.getReport().iterations == options.iterations) {
        warn(toleranceWarning(options, optionNames));
      }
    }
    // The move comes last because warn reads model.target through a reference; a warning issued
    // after it could carry an empty name.
    out.models.push_back(std::move(model));
  }
  return out;
}

}  // namespace linreg
