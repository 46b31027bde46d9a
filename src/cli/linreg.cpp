#include "cli/linreg.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <iostream>
#include <new>
#include <string>

#include "cli/commands.h"
#include "io/file_error.h"
#include "parallel/cpus.h"

namespace linreg {

namespace {

constexpr const char* kUsage =
    "usage: linreg train DATA.csv --model MODEL.json [--target COLUMN] [--learning-rate R]\n"
    "                    [--iterations N] [--report-every K] [--history COSTS.csv] [--quiet]\n"
    "                    [--threads N]\n"
    "       linreg predict DATA.csv --model MODEL.json [--output PREDICTIONS.csv]\n"
    "       linreg evaluate DATA.csv --model MODEL.json\n"
    "       linreg --help | --version | COMMAND --help\n";

constexpr const char* kFooter =
    "DATA.csv has a header of unique column names and one row of numbers per sample; \"-\"\n"
    "reads standard input. MODEL.json is the JSON file train writes: the feature and target\n"
    "names, each feature's scaling, the weights, the bias and how they were trained.\n"
    "Every number linreg writes reads back as the same double.\n"
    "\n"
    "Exit status: 0 on success, 1 for bad data, a bad model file or a file that cannot be\n"
    "read or written (one line on standard error says which, where and why), 2 for a\n"
    "usage error. A failed run leaves every output file as it was.";

const CLI::Validator kPositiveFinite(
    [](std::string& text) -> std::string {
      double v = 0.0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v <= 0) {
        return "must be a positive finite number, not " + text;
      }
      return "";
    },
    "POSITIVE");

/// A whole number of at least `least`, checked before CLI11 converts it.
CLI::Validator wholeNumberFrom(long long least, const std::string& name) {
  const auto check = [least](std::string& text) -> std::string {
    long long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < least) {
      return "must be a whole number, " + std::to_string(least) + " or more, not " + text;
    }
    return "";
  };
  return {check, name};
}

const CLI::Validator kPositive = wholeNumberFrom(1, "POSITIVE");
const CLI::Validator kNonNegative = wholeNumberFrom(0, "NON-NEGATIVE");

/// The arguments that predict and evaluate share: the data and the model to read.
void addDataAndModel(CLI::App& command, PredictOptions& options, const std::string& dataHelp) {
  command.add_option("DATA.csv", options.data, dataHelp)->required();
  command.add_option("--model", options.model, "The model (from linreg train)")
      ->type_name("MODEL.json")
      ->required();
}

}  // namespace

int runLinreg(int argc, char** argv) {
  CLI::App app(
      "Fits a linear model to CSV data by batch gradient descent on min-max scaled\n"
      "features, saves it, and predicts with it. Results are defined to the last bit.",
      "linreg");
  app.set_version_flag("--version", std::string("linreg ") + LINREG_VERSION);
  app.require_subcommand(1, 1);
  app.footer(kFooter);

  TrainOptions train;
  CLI::App* trainCommand = app.add_subcommand(
      "train", "Fit a model to DATA.csv and write it to MODEL.json, printing the cost as it goes");
  trainCommand->add_option("DATA.csv", train.data, "The training data")->type_name("")->required();
  trainCommand->add_option("--model", train.model, "Where to write the model (JSON)")
      ->type_name("MODEL.json")
      ->required();
  trainCommand
      ->add_option("--target", train.target,
                   "The column to predict (default: the last); every other is a feature")
      ->type_name("COLUMN");
  trainCommand->add_option("--learning-rate", train.learningRate, "Step size of gradient descent")
      ->type_name("R")
      ->check(kPositiveFinite)
      ->capture_default_str();
  trainCommand->add_option("--iterations", train.iterations, "Gradient-descent iterations")
      ->type_name("N")
      ->check(kNonNegative)
      ->capture_default_str();
  trainCommand
      ->add_option("--report-every", train.reportEvery,
                   "Print the cost after every K-th iteration's update (0: never)")
      ->type_name("K")
      ->check(kNonNegative)
      ->capture_default_str();
  trainCommand
      ->add_option("--history", train.history,
                   "Write every iteration's cost to this CSV (iteration,cost)")
      ->type_name("COSTS.csv");
  trainCommand->add_flag("--quiet", train.quiet, "Print nothing on success");
  train.threads = availableCpus();
  trainCommand
      ->add_option("--threads", train.threads,
                   "Threads to train with (default: the machine's cores); the results are the "
                   "same bits for any number")
      ->type_name("N")
      ->check(kPositive)
      ->capture_default_str();

  PredictOptions predict;
  CLI::App* predictCommand = app.add_subcommand(
      "predict", "Predict the target of every row of DATA.csv with the model in MODEL.json");
  addDataAndModel(*predictCommand, predict,
                  "Rows with the model's feature columns, in any order; other columns are "
                  "ignored");
  predictCommand
      ->add_option("--output", predict.output,
                   "Write the predictions here instead of to standard output")
      ->type_name("PREDICTIONS.csv");

  PredictOptions evaluate;
  CLI::App* evaluateCommand = app.add_subcommand(
      "evaluate", "Print how well the model in MODEL.json predicts the target in DATA.csv");
  addDataAndModel(*evaluateCommand, evaluate, "Rows with the features and the target");
  evaluateCommand->footer("Prints rows, mse, rmse, mae and r2 (1 - SS_res / SS_tot), one a line.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    std::cerr << "linreg: " << e.what() << "\n" << kUsage;
    return 2;
  }

  try {
    if (trainCommand->parsed()) runTrain(train);
    if (predictCommand->parsed()) runPredict(predict);
    if (evaluateCommand->parsed()) runEvaluate(evaluate);
  } catch (const FileError& e) {
    std::cerr << "linreg: " << e.what() << std::endl;
    return 1;
  } catch (const std::bad_alloc&) {
    std::cerr << "linreg: out of memory" << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "linreg: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace linreg
