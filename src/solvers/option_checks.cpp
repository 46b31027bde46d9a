/*
 * Each rule answers with a message fragment or an empty string, and checkOptions joins the first
 * fragment that is not empty to the caller's option name and the offending value, then throws. A
 * rate of 0 under kPythonNames gives "learning_rate must be a positive finite number, not 0".
 */
#include "solvers/option_checks.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace linreg {

// Entries follow OptionNames' member order; all are plain strings, so a swapped pair would still
// compile and mislabel messages.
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
  // The longest shortest form of a double takes 24 characters, so to_chars cannot run out of room
  // here.
  std::array<char, 32> out{};
  const auto result = std::to_chars(out.data(), out.data() + out.size(), v);
  // to_chars writes no terminating zero, so the end pointer sets the length.
  return {out.data(), result.ptr};
}

}  // namespace

namespace checks {

std::string learningRate(double rate) {
  return std::isfinite(rate) && rate > 0 ? "" : "must be a positive finite number";
}

// Taking long long lets a count such as 3000000000 be refused before it is narrowed to int.
std::string iterations(long long count) {
  return count >= 0 && count <= std::numeric_limits<int>::max()
             ? ""
             : "must be a whole number from 0 to " +
                   std::to_string(std::numeric_limits<int>::max());
}

std::string tolerance(double tolerance) {
  // Infinity would pass the comparison alone; isfinite stops it.
  return std::isfinite(tolerance) && tolerance >= 0 ? "" : "must be a finite number, 0 or more";
}

std::string l2(double l2) {
  return std::isfinite(l2) && l2 >= 0 ? "" : "must be a finite number, 0 or more";
}

std::string threads(long long count) {
  return count >= 0 && count <= std::numeric_limits<int>::max()
             ? ""
             : "must be a whole number, 0 (the CPUs that are free) or more";
}

}  // namespace checks

void checkOptions(const FitOptions& o, const OptionNames& names) {
  const auto check = [](const char* name, const std::string& rule, const std::string& value) {
    if (!rule.empty())
      throw std::invalid_argument(std::string(name) + " " + rule + ", not " + value);
  };
  // Under the automatic rate, learningRate may hold anything, even NaN.
  if (!o.autoLearningRate) {
    check(names.learningRate, checks::learningRate(o.learningRate), text(o.learningRate));
  }
  check(names.iterations, checks::iterations(o.iterations), std::to_string(o.iterations));
  check(names.tolerance, checks::tolerance(o.tolerance), text(o.tolerance));
  check(names.l2, checks::l2(o.l2), text(o.l2));
  check(names.threads, checks::threads(o.threads), std::to_string(o.threads));
}

}  // namespace linreg
