#include "solvers/option_checks.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace linreg {

const OptionNames kLibraryNames = {"learningRate", "autoLearningRate", "iterations",   "tolerance",
                                   "l2",           "threads",          "Solver::Exact"};
const OptionNames kCommandLineNames = {
    "--learning-rate", "--learning-rate auto", "--iterations", "--tolerance", "--l2",
    "--threads",       "--solver exact"};
const OptionNames kPythonNames = {
    "learning_rate", R"(learning_rate="auto")", "iterations", "tolerance", "l2",
    "threads",       R"(solver="exact")"};

namespace {

/// The shortest text that reads back as `v`, for the messages.
std::string text(double v) {
  std::array<char, 32> out{};
  const auto result = std::to_chars(out.data(), out.data() + out.size(), v);
  return {out.data(), result.ptr};
}

}  // namespace

namespace checks {

std::string learningRate(double rate) {
  if (std::isfinite(rate) && rate > 0) return "";
  return "must be a positive finite number, not " + text(rate);
}

std::string iterations(long long count) {
  if (count >= 0 && count <= std::numeric_limits<int>::max()) return "";
  return "must be a whole number from 0 to " + std::to_string(std::numeric_limits<int>::max()) +
         ", not " + std::to_string(count);
}

std::string tolerance(double tolerance) {
  if (std::isfinite(tolerance) && tolerance >= 0) return "";
  return "must be a finite number, 0 or more, not " + text(tolerance);
}

std::string l2(double l2) {
  if (std::isfinite(l2) && l2 >= 0) return "";
  return "must be a finite number, 0 or more, not " + text(l2);
}

std::string threads(long long count) {
  if (count >= 1 && count <= std::numeric_limits<int>::max()) return "";
  return "must be a whole number, 1 or more, not " + std::to_string(count);
}

}  // namespace checks

void checkOptions(const FitOptions& o, const OptionNames& names) {
  const auto check = [](const char* name, const std::string& problem) {
    if (!problem.empty()) throw std::invalid_argument(std::string(name) + " " + problem);
  };
  if (o.solver == Solver::GradientDescent && !o.autoLearningRate) {
    check(names.learningRate, checks::learningRate(o.learningRate));
  }
  check(names.iterations, checks::iterations(o.iterations));
  check(names.tolerance, checks::tolerance(o.tolerance));
  check(names.l2, checks::l2(o.l2));
  check(names.threads, checks::threads(o.threads));
}

}  // namespace linreg
