/*
 * Turns the command line into option structs and runs the one subcommand it names. CLI11 options
 * are bound by reference to local structs, number texts pass through validators built from rule
 * functions during parsing, and a few fields are derived only once parsing has succeeded, because
 * they depend on which options were given. Every rank parses the same arguments and so reaches the
 * same verdict, while ranks other than the first have their standard streams silenced. Usage
 * errors end with status 2 before any command starts; exceptions from a command become one line on
 * standard error and status 1.
 */
#include "cli/linreg.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <new>
#include <streambuf>
#include <string>

#include "cli/commands.h"
#include "io/file_error.h"
#include "parallel/ranks.h"
#include "solvers/option_checks.h"

namespace linreg {

namespace {

// Printed after the message of a usage error. The text of --help is built by CLI11 from the
// options registered in runLinreg, so an option added, renamed or removed there has to be changed
// here by hand.
constexpr const char* kUsage =
    "usage: linreg train DATA.csv --model MODEL.json [--target A,B,...] [--features A,B,...]\n"
    "                    [--exclude C,D,...] [--categorical A,B,...] [--weights COLUMN]\n"
    "                    [--no-intercept] [--positive] [--solver exact|gd]\n"
    "                    [--learning-rate R|auto] [--iterations N] [--tolerance TOL]\n"
    "                    [--l2 LAMBDA] [--report-every K] [--history COSTS.csv] [--quiet]\n"
    "                    [--threads N] [TABLE]\n"
    "       linreg predict DATA.csv --model MODEL.json [--output PREDICTIONS.csv]\n"
    "                      [--interval LEVEL] [--keep COL,...] [--threads N] [TABLE]\n"
    "       linreg evaluate DATA.csv --model MODEL.json [--threads N] [TABLE]\n"
    "       linreg summary MODEL.json [--level LEVEL] [--json]\n"
    "       linreg --help | --version | COMMAND --help\n"
    "  TABLE: [--delimiter CHAR] [--missing error|drop] [--na-values A,B,...]\n";

// Closes the help text, below the options that CLI11 lists. The exit statuses it promises are
// those that runLinreg and reportingFailures return, so the two must change together.
constexpr const char* kFooter =
    "DATA.csv has a header of unique column names and one row per sample, its fields apart\n"
    "by commas, semicolons, tabs or bars (detected, or --delimiter); \"-\" reads standard\n"
    "input, and as an output \"-\" writes standard output. MODEL.json is the JSON file train\n"
    "writes: the feature and target names, each feature's scaling (and a categorical\n"
    "column's levels), the weights, the bias, how they were trained, and the statistics\n"
    "that summary and predict --interval need.\n"
    "\n"
    "train fits by least squares unless told --solver gd. Gradient descent is worth choosing\n"
    "to watch a descent (its costs, --history), or for more features than an exact solve can\n"
    "hold; its result is checked against the least-squares fit, and where it stopped more\n"
    "than a tenth of a standard error away, a warning says so and the model gets no\n"
    "standard errors, tests or intervals.\n"
    "Every number linreg writes reads back as the same double.\n"
    "\n"
    "Exit status: 0 on success, 1 for bad data, a bad model file or a file that cannot be\n"
    "read or written (one line on standard error says which, where and why), 2 for a\n"
    "usage error. A failed run leaves every output file as it was.";

/// A validator of a number that `rule` (a library check, or one of the command line's own)
/// judges: the text is read whole, as a double or a whole number, and a text that is not one
/// breaks the rule too.
template <class Number>
CLI::Validator numberThat(std::string (*rule)(Number), const std::string& name) {
  // CLI11 takes an empty string as approval and anything else as the reason for refusal. The rule
  // must refuse -1, because that value stands in for text that cannot be read: for "0.5x",
  // from_chars stops at the x, end falls short of the text's end, and the rule's words for -1 come
  // back followed by ", not 0.5x". A number too large for the type sets ec and is refused the same
  // way.
  const auto check = [rule](std::string& text) -> std::string {
    Number v{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    const bool read = ec == std::errc() && end == text.data() + text.size();
    const std::string broken = rule(read ? v : Number{-1});
    if (read && broken.empty()) return "";
    return (broken.empty() ? rule(Number{-1}) : broken) + ", not " + text;
  };
  // The name is what CLI11 shows for the validator in help; it plays no part in the check.
  return {check, name};
}

// Written as a condition to be met, not one to be avoided, so that NaN, which from_chars can read,
// fails both comparisons and is refused. The ends are refused too: 0.95 passes, 0 and 1 do not.
std::string levelRule(double level) {
  return level > 0 && level < 1 ? "" : "must be a number strictly between 0 and 1";
}

// Refuses -1, as numberThat requires of its rules, so a text such as "ten" or "2.5" gets this same
// message.
std::string countRule(long long count) {
  return count >= 0 ? "" : "must be a whole number, 0 or more";
}

// Gives the learning-rate check the plain double-to-string signature whose address numberThat
// takes.
std::string rateRule(double rate) { return checks::learningRate(rate); }

// The type of number each validator reads is deduced from its rule's parameter, so a rule that
// takes a whole number refuses "1e3": reading stops at the e and leaves text over.
const CLI::Validator kRate = numberThat(&rateRule, "POSITIVE");
const CLI::Validator kLevel = numberThat(&levelRule, "LEVEL");
const CLI::Validator kTolerance = numberThat(&checks::tolerance, "NON-NEGATIVE");
const CLI::Validator kPenalty = numberThat(&checks::l2, "NON-NEGATIVE");
const CLI::Validator kIterations = numberThat(&checks::iterations, "NON-NEGATIVE");
const CLI::Validator kThreads = numberThat(&checks::threads, "NON-NEGATIVE");
const CLI::Validator kCount = numberThat(&countRule, "NON-NEGATIVE");

/// A learning rate, or the word auto.
const CLI::Validator kRateOrAuto(
    [](std::string& text) -> std::string {
      // The word is accepted before the numeric check, which would refuse it. The check gets a
      // copy because a CLI11 validator may rewrite its argument, and the option's text must stay
      // as typed: runLinreg reads it again after parsing.
      if (text == "auto") return "";
      std::string copy = text;
      return kRate(copy);
    },
    "POSITIVE|auto");

/// The arguments that predict and evaluate share: the data and the model to read.
/// How a command reads its table, as its options ask: --delimiter, --missing and --na-values.
struct TableOptions {
  // These hold the options' raw text. CLI11 writes to them by reference while parsing, so the
  // object given to addTo must stay where it is until parsing is over, and format() means
  // something only after that.
  std::string delimiter;
  std::string missing = "error";
  std::vector<std::string> naValues;
  bool naValuesGiven = false;

  // The flag chooses only the wording of the help for --missing; the accepted values and what they
  // set are the same either way.
  void addTo(CLI::App& command, bool drops) {
    command
        .add_option("--delimiter", delimiter,
                    "The field separator: , ; | or tab (default: detected from the header and "
                    "the first lines)")
        ->type_name("CHAR")
        ->check(CLI::IsMember({",", ";", "|", "tab", "\\t", "\t"}));
    // The member's initial value has to be in place before this call, since capture_default_str
    // copies the current value into the help text.
    command
        .add_option("--missing", missing,
                    drops ? "error: a missing value is an error; drop: rows missing a value the "
                            "model uses are left out"
                          : "error: a missing value is an error; drop: a row missing a value the "
                            "model uses gets an empty prediction")
        ->type_name("error|drop")
        ->check(CLI::IsMember({"error", "drop"}))
        ->capture_default_str();
    command
        .add_option("--na-values", naValues,
                    "The cells besides an empty one that stand for a missing value (default: "
                    "NA,NaN,nan,null)")
        ->type_name("A,B,...")
        ->delimiter(',');
  }

  // Needs naValuesGiven set by the caller beforehand, because this struct cannot tell by itself
  // whether --na-values was given.
  [[nodiscard]] CsvFormat format() const {
    CsvFormat f;
    // An empty delimiter becomes '\0', the mark for detecting the separator. The two spellings of
    // a tab, the word and a backslash followed by t, need translating; what else IsMember lets
    // through is a single character, so its first one is the whole of it.
    f.delimiter = delimiter.empty()                          ? '\0'
                  : delimiter == "tab" || delimiter == "\\t" ? '\t'
                                                             : delimiter[0];
    // Without the option, the list of missing-value cells that CsvFormat starts with is left alone
    // instead of being replaced by an empty one.
    if (naValuesGiven) f.missing = naValues;
    f.allowMissing = missing == "drop";
    f.missingHint = "--missing drop leaves such rows out";
    return f;
  }
};

// Binds the fields of the options by reference, so the struct must outlive the parse. Both
// arguments are required: leaving one out is a usage error.
void addDataAndModel(CLI::App& command, PredictOptions& options, const std::string& dataHelp) {
  command.add_option("DATA.csv", options.data, dataHelp)->required();
  command.add_option("--model", options.model, "The model (from linreg train)")
      ->type_name("MODEL.json")
      ->required();
}

/// Discards what is written to it, and never fails.
class Discard final : public std::streambuf {
 protected:
  // No buffer is ever set up, so each character written arrives here. Returning eof would mean
  // failure and set the stream's badbit; not_eof turns even an eof argument into some other value.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

/// Standard output and error discarded while it lives: what ranks other than the first would
/// print, which the first prints once.
class Silence {
 public:
  // When not silent, both saved pointers stay null, which is how the destructor knows there is
  // nothing to restore.
  explicit Silence(bool silent) {
    if (!silent) return;
    out_ = std::cout.rdbuf(&discard_);
    err_ = std::cerr.rdbuf(&discard_);
  }
  // Runs before the member discard_ is destroyed, so the streams never point at a dead buffer.
  // Without it, the flush of std::cout at exit would go through one.
  ~Silence() {
    if (out_ != nullptr) std::cout.rdbuf(out_);
    if (err_ != nullptr) std::cerr.rdbuf(err_);
  }
  // A copy would restore the same buffers a second time, possibly while the other object still
  // means to be silencing them.
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

 private:
  Discard discard_;
  std::streambuf* out_ = nullptr;
  std::streambuf* err_ = nullptr;
};

/// The words, a space apart: how messages name DATA given as several files or patterns.
std::string joined(const std::vector<std::string>& words) {
  // {"a.csv", "b.csv"} gives "a.csv b.csv", a single word is returned unchanged, and no words give
  // an empty string.
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

/// Without --solver the fit is the exact one, which has no rate, iterations or costs: an
/// option of gradient descent's then means the user expects gradient descent. That option,
/// or null.
const char* descentOptionWithoutSolver(const CLI::App& train) {
  // Any explicit --solver settles the matter, exact included: "--solver exact --iterations 5"
  // passes. For the other subcommands train was not parsed, and there is nothing to check.
  if (!train.parsed() || train.count("--solver") > 0) return nullptr;
  // Counts how often an option was given instead of looking at its value, since a default typed
  // out still shows intent. The first match in this list's order is named, not the first on the
  // command line. CLI11's count throws for a name it does not know, so these must match the names
  // registered on train.
  for (const char* option :
       {"--learning-rate", "--iterations", "--tolerance", "--report-every", "--history"}) {
    if (train.count(option) > 0) return option;
  }
  return nullptr;
}

/// Runs a command, reporting what stopped it on standard error: its exit status.
int reportingFailures(const std::function<void()>& command) {
  // bad_alloc derives from std::exception and so must be caught ahead of it to get its own
  // message. Something thrown that is not a std::exception passes through.
  try {
    command();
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

}  // namespace

int runLinreg(int argc, char** argv, Ranks& ranks) {
  // Comes before parsing so that help, version and usage messages are also printed once only. It
  // lives until the function returns, which covers the command and its error report.
  const Silence silence(ranks.rank() != 0);
  CLI::App app(
      "Fits a linear model to CSV data by least squares (or by batch gradient descent on\n"
      "min-max scaled features), saves it, and predicts with it. Results are defined to the\n"
      "last bit.",
      "linreg");
  app.set_version_flag("--version", std::string("linreg ") + LINREG_VERSION);
  // At least one and at most one: a bare "linreg", or two commands at once, is a usage error, and
  // the code after parsing can rely on exactly one command having been parsed.
  app.require_subcommand(1, 1);
  // Set before the subcommands are added, because CLI11 hands the parent's footer to a subcommand
  // on creation. train and predict keep it; evaluate and summary set their own below.
  app.footer(kFooter);

  // The option structs and loose strings from here on are locals that CLI11 writes into by
  // reference, so they are declared in this function and not in a narrower scope. Their values at
  // registration are the defaults.
  TrainOptions train;
  std::string solver = "exact";
  CLI::App* trainCommand =
      app.add_subcommand("train", "Fit a model to DATA.csv and write it to MODEL.json");
  trainCommand
      ->add_option("DATA.csv", train.files,
                   "The training data: a file, or several with the same header read as one "
                   "table in the order given, a quoted pattern (part-*.csv) standing for the "
                   "files it matches in sorted order")
      ->type_name("")
      ->required();
  trainCommand->add_option("--model", train.model, "Where to write the model (JSON)")
      ->type_name("MODEL.json")
      ->required();
  // Taken as one undivided string, unlike --features and --exclude, which CLI11 splits at commas.
  // It is passed on whole after parsing.
  std::string targets;
  trainCommand
      ->add_option("--target", targets,
                   "The column to predict (default: the last), or several, a model for each "
                   "from one factorisation; every other column is a feature")
      ->type_name("A,B,...");
  trainCommand
      ->add_option("--weights", train.columns.weights,
                   "Weighted least squares: each row counts as many times as this column says "
                   "(0 leaves it out; no weight may be negative)")
      ->type_name("COLUMN");
  // Bound to no variable: the field it affects has the opposite sense, so it is derived from the
  // flag's count after parsing.
  trainCommand->add_flag("--no-intercept",
                         "Fit a model through the origin: no bias, and R² about 0 as "
                         "statsmodels and R report it");
  trainCommand->add_flag("--positive", train.options.positive,
                         "Hold every coefficient at 0 or more (the intercept free): the "
                         "constrained least-squares fit, with no standard errors");
  trainCommand
      ->add_option("--features", train.columns.features,
                   "Train on these columns only, in this order (default: every column but the "
                   "target)")
      ->type_name("A,B,...")
      ->delimiter(',');
  // Naming both this and --features is refused by CLI11 during parsing, so at most one of the two
  // lists is filled.
  trainCommand
      ->add_option("--exclude", train.columns.exclude,
                   "Train on every column but these and the target")
      ->type_name("C,D,...")
      ->delimiter(',')
      ->excludes("--features");
  trainCommand
      ->add_option("--solver", solver,
                   "exact: the least-squares fit, in one pass (minimum-norm where columns are "
                   "collinear); gd: batch gradient descent from zero, for its progress and "
                   "history, or for more features than an exact solve can hold")
      ->type_name("exact|gd")
      ->check(CLI::IsMember({"exact", "gd"}))
      ->capture_default_str();
  // Kept as text because the option also accepts a word. It becomes a number, or the automatic
  // choice, after parsing.
  std::string rate = "0.01";
  trainCommand
      ->add_option("--learning-rate", rate,
                   "Step size of gradient descent; auto: 1/L, L the largest curvature of the "
                   "scaled problem, so that the cost never rises")
      ->type_name("R|auto")
      ->check(kRateOrAuto)
      ->capture_default_str();
  trainCommand
      ->add_option("--iterations", train.options.iterations,
                   "Gradient-descent iterations (at most)")
      ->type_name("N")
      ->check(kIterations)
      ->capture_default_str();
  trainCommand
      ->add_option("--tolerance", train.options.tolerance,
                   "Stop after the first iteration whose gradient's norm is at most TOL times "
                   "the first iteration's (0: run every iteration)")
      ->type_name("TOL")
      ->check(kTolerance);
  trainCommand
      ->add_option("--l2", train.options.l2,
                   "Ridge: add LAMBDA/2 times the sum of squared weights to the cost (the bias "
                   "is not penalised)")
      ->type_name("LAMBDA")
      ->check(kPenalty)
      ->capture_default_str();
  trainCommand
      ->add_option("--report-every", train.reportEvery,
                   "Print the cost after every K-th iteration's update (0: never)")
      ->type_name("K")
      ->check(kCount)
      ->capture_default_str();
  trainCommand
      ->add_option("--history", train.history,
                   "Write every iteration's cost to this CSV (iteration,cost)")
      ->type_name("COSTS.csv");
  trainCommand
      ->add_option("--categorical", train.columns.categorical,
                   "Columns whose values are levels of a category: each becomes a feature per "
                   "level but the first in sorted order, named COLUMN[T.LEVEL]")
      ->type_name("A,B,...")
      ->delimiter(',');
  TableOptions trainTable;
  trainTable.addTo(*trainCommand, true);
  trainCommand->add_flag("--quiet", train.quiet, "Print nothing on success but warnings");
  // Overrides whatever FitOptions starts with, so that leaving --threads out means 0, as the help
  // says.
  train.options.threads = 0;
  trainCommand
      ->add_option("--threads", train.options.threads,
                   "Threads to train with (default 0: as many as there are CPUs free); the results "
                   "are the same bits for any number")
      ->type_name("N")
      ->check(kThreads);

  PredictOptions predict;
  // PredictOptions starts at 1 thread; the command line's default is 0 instead.
  predict.threads = 0;
  CLI::App* predictCommand = app.add_subcommand(
      "predict", "Predict the target of every row of DATA.csv with the model in MODEL.json");
  addDataAndModel(*predictCommand, predict,
                  "Rows with the model's feature columns, in any order; other columns are "
                  "ignored");
  predictCommand
      ->add_option("--output", predict.output,
                   "Write the predictions here instead of to standard output")
      ->type_name("PREDICTIONS.csv");
  predictCommand
      ->add_option("--keep", predict.keep,
                   "Write these columns, as they are written, before each prediction")
      ->type_name("COL,...")
      ->delimiter(',');
  TableOptions predictTable;
  predictTable.addTo(*predictCommand, false);
  // The field's initial 0 means no intervals, and kLevel refuses 0, so the value can only mean
  // that the option was not given.
  predictCommand
      ->add_option("--interval", predict.interval,
                   "Add the columns lower and upper: where a new observation falls with "
                   "probability LEVEL (0.95, say), from the model's statistics")
      ->type_name("LEVEL")
      ->check(kLevel);
  predictCommand
      ->add_option("--threads", predict.threads,
                   "Threads to read and predict with (default 0: as many as there are CPUs "
                   "free); the output is the same bytes for any number")
      ->type_name("N")
      ->check(kThreads);

  PredictOptions evaluate;
  // Copies the default of 0 set above. Parsing has not happened yet, so predict's own --threads
  // can never reach evaluate.
  evaluate.threads = predict.threads;
  CLI::App* evaluateCommand = app.add_subcommand(
      "evaluate", "Print how well the model in MODEL.json predicts the target in DATA.csv");
  addDataAndModel(*evaluateCommand, evaluate, "Rows with the features and the target");
  TableOptions evaluateTable;
  evaluateTable.addTo(*evaluateCommand, true);
  evaluateCommand
      ->add_option("--threads", evaluate.threads,
                   "Threads to read and predict with (default 0: as many as there are CPUs "
                   "free); the figures are the same bits for any number")
      ->type_name("N")
      ->check(kThreads);
  evaluateCommand->footer("Prints rows, mse, rmse, mae and r2 (1 - SS_res / SS_tot), one a line.");

  SummaryOptions summary;
  CLI::App* summaryCommand = app.add_subcommand(
      "summary",
      "Print the coefficients of the model in MODEL.json in the data's own units, "
      "with their standard errors, tests and intervals, and the fit's statistics");
  summaryCommand->add_option("MODEL.json", summary.model, "The model (from linreg train)")
      ->type_name("")
      ->required();
  // PredictOptions and SummaryOptions differ here: this level has a real default, 0.95, so
  // intervals are shown without the option being given.
  summaryCommand->add_option("--level", summary.level, "The confidence intervals' level")
      ->type_name("LEVEL")
      ->check(kLevel)
      ->capture_default_str();
  summaryCommand->add_flag("--json", summary.json,
                           "Print JSON with statsmodels' names (params, bse, tvalues, pvalues, "
                           "conf_int, rsquared, ...)");
  summaryCommand->footer(
      "The model must hold statistics: train keeps them for the exact solver, and for gradient\n"
      "descent where it checks the result against the least-squares fit. Coefficients the\n"
      "data cannot tell apart from others are marked (aliased); a ridge model (--l2), and\n"
      "gradient descent's that stopped far from least squares, give no standard errors,\n"
      "tests or intervals.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also leaves parse by an exception for --help and --version, with the exit code of
    // success. app.exit prints the text asked for, and the flush that follows turns output that
    // was lost into status 1.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      const int status = app.exit(e);
      try {
        finishStandardOutput();
      } catch (const FileError& failure) {
        std::cerr << "linreg: " << failure.what() << std::endl;
        return 1;
      }
      return status;
    }
    // Parsing errors, including those from the validators, end here before a command has opened
    // any file.
    std::cerr << "linreg: " << e.what() << "\n" << kUsage;
    return 2;
  }

  // Has to wait for a successful parse, since it depends on which options were given, and comes
  // before any work starts.
  if (const char* option = descentOptionWithoutSolver(*trainCommand)) {
    std::cerr << "linreg: " << option
              << " is an option of gradient descent, and the default solver is exact: add "
                 "--solver gd\n"
              << kUsage;
    return 2;
  }

  train.data = joined(train.files);
  // These counts must be taken after parsing and before the format() calls below, which read the
  // flags.
  trainTable.naValuesGiven = trainCommand->count("--na-values") > 0;
  predictTable.naValuesGiven = predictCommand->count("--na-values") > 0;
  evaluateTable.naValuesGiven = evaluateCommand->count("--na-values") > 0;
  train.format = trainTable.format();
  predict.format = predictTable.format();
  evaluate.format = evaluateTable.format();
  // IsMember has already limited the text to two words, so whatever is not gd is exact.
  train.options.solver = solver == "gd" ? Solver::GradientDescent : Solver::Exact;
  // The whole text becomes a single element, commas included: "--target a,b" gives {"a,b"}. With
  // no --target the list is left as it was, which selects the default target.
  if (!targets.empty()) train.columns.targets = {targets};
  train.intercept = trainCommand->count("--no-intercept") == 0;
  // With auto, learningRate keeps its initial value and the flag tells the solver to choose.
  // Otherwise the result of from_chars can be ignored: kRateOrAuto has already read the same text
  // whole, and the default "0.01" is a valid number.
  train.options.autoLearningRate = rate == "auto";
  if (!train.options.autoLearningRate) {
    (void)std::from_chars(rate.data(), rate.data() + rate.size(), train.options.learningRate);
  }

  // Exactly one of the four parsed() tests holds. train, predict and evaluate are called on every
  // rank, outside onEveryRank, because they take the ranks and share the work themselves.
  return reportingFailures([&] {
    if (trainCommand->parsed()) runTrain(train, ranks);
    if (predictCommand->parsed()) runPredict(predict, ranks);
    if (evaluateCommand->parsed()) runEvaluate(evaluate, ranks);
    // summary reads and writes on the first rank alone; the rest wait for how it went.
    onEveryRank(ranks, [&] {
      // The first rank also does the closing flush for whichever command ran, inside
      // reportingFailures, so that lost output gives status 1 even after the command itself
      // succeeded.
      if (ranks.rank() != 0) return;
      if (summaryCommand->parsed()) runSummary(summary);
      finishStandardOutput();
    });
  });
}

}  // namespace linreg
