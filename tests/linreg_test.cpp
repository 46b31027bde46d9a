// linreg end to end: the real binary, run in a scratch folder as a user would run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "design/sharing.h"
#include "io/file_error.h"
#include "io/model_file.h"
#include "io/number_text.h"
#include "model/linear_regression.h"
#include "preprocessing/feature_scaling.h"
#include "sanitizers.h"
#include "solvers/gradient_descent.h"
#include "statistics_figures.h"
#include "statistics_fit.h"
#include "stats/fit_statistics.h"
#include "table_figures.h"
#include "training/in_passes.h"
#include "training/metrics.h"
#include "training/predict.h"

namespace linreg {

namespace {

namespace fs = std::filesystem;

// Reads in binary, so a CRLF or a missing line end reaches the comparison as it stands in the
// file. A file that cannot be opened gives an empty string, just as an empty file does, so a test
// that must tell the two apart asks fs::exists first.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held. The stream is a temporary that dies at the end of the statement,
// which flushes and closes it, so a command started on the next line finds the whole text. The
// binary mode keeps "\r\n" and a last line without an end as they were given.
void put(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Splits at "\n" alone: a "\r" stays in its line, a last line with no end still counts, and a
// final line end adds no empty line. So "y\n15\n" gives two lines, and an empty text gives none,
// which is why callers check for emptiness before they take back().
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Reads a cell with the library's own parser, so a number that linreg wrote comes back through the
// same code that reads its tables. A text that does not parse is recorded as a failure that names
// it, and the test goes on with what v holds.
double number(const std::string& text) {
  double v = 0.0;
  EXPECT_EQ(parseNumber(text, v), NumberStatus::ok) << text;
  return v;
}

// What one command left behind: its exit status, or -1 where the shell that ran it did not exit
// normally, and the full text of both output streams. In these tests 1 stands for a run that
// failed on its data or files and 2 for a command line that was refused.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Gives each test a scratch folder of its own and the means to run the binary there. SetUp makes
// the folder empty, the helpers work only inside it, and TearDown deletes it with whatever the
// commands wrote. Paths in the arguments can therefore be bare file names, and error messages that
// quote them stay the same from machine to machine.
class Linreg : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process's own folder: two suites that run at once never share one.
    dir_ = fs::path(::testing::TempDir()) /
           ("linreg_" + std::string(info->name()) + "_" + std::to_string(getpid()));
    // A folder of this name can only come from an earlier process that had the same id and ended
    // before its TearDown. It has to go first, as several tests look at every file in the folder
    // and would take an old one for something the run left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  /// Runs linreg with `args` (a shell word list) in the scratch folder, with no input.
  Outcome linreg(const std::string& args) const {
    // The arguments go in unquoted, so the shell splits them and callers must quote what the shell
    // would read itself, as in --delimiter ';'. The "<&-" closes standard input, so a command that
    // tried to read it would fail at once, not wait. Both streams land in the scratch folder, so
    // each call overwrites the last call's texts and a test that lists the folder must expect
    // stdout.txt and stderr.txt.
    const std::string command = "cd '" + dir_.string() + "' && '" LINREG_BINARY "' " + args +
                                " <&- >stdout.txt 2>stderr.txt";
    // std::system returns a wait status, not an exit code, so it has to be unpacked. The -1 cannot
    // be mistaken for the statuses 0, 1 and 2 that the tests expect.
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, contents(dir_ / "stdout.txt"),
            contents(dir_ / "stderr.txt")};
  }

  /// The standard output of the shell command `command`, run in the scratch folder.
  std::string run(const std::string& command) const {
    // Unlike linreg() this leaves standard input as the command sets it, so a caller can feed a
    // file with "<". It captures standard output only: error text goes to the test's own log. A
    // command that fails is recorded here, and the caller still gets whatever was written before
    // it failed.
    const std::string line = "cd '" + dir_.string() + "' && " + command + " >run.txt";
    EXPECT_EQ(std::system(line.c_str()), 0) << command;
    return contents(dir_ / "run.txt");
  }

  // Set in SetUp, before any helper may be used. The helpers put it between single quotes in shell
  // lines, so its path must not contain one.
  fs::path dir_;
};

TEST_F(Linreg, BuiltInSamplesGiveTheDemonstrationsLinesAndPrediction) {
  put(dir_ / "samples.csv", "x1,x2,y\n1,2,5\n2,3,7\n3,4,9\n4,5,11\n5,6,13\n");
  const Outcome train = linreg("train samples.csv --model model.json --solver gd");
  ASSERT_EQ(train.status, 0) << train.err;
  // 1000 iterations at 0.01 end far from the exact fit that least squares finds here.
  EXPECT_EQ(train.err.rfind("linreg: warning: gradient descent stopped short of the least-squares "
                            "fit (R² ",
                            0),
            0U)
      << train.err;
  EXPECT_EQ(lines(train.err).size(), 1U) << train.err;
  // The file of expected output ends with the prediction's line, and train prints all the lines
  // before it. The last line is taken off and kept for the end of the test, as here the prediction
  // comes from a second command.
  std::vector<std::string> expected = lines(contents(LINREG_EXPECTED_OUTPUT));
  const std::string predictionLine = expected.back();
  expected.pop_back();
  EXPECT_EQ(lines(train.out), expected);

  put(dir_ / "query.csv", "x1,x2\n6,7\n");
  const Outcome predict = linreg("predict query.csv --model model.json");
  ASSERT_EQ(predict.status, 0) << predict.err;
  const std::vector<std::string> out = lines(predict.out);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0], "y");
  // The prediction is put through a plain stream, which shows six significant digits, because the
  // expected line has its number in that form. predict itself writes more digits, so its text
  // cannot be compared with the line directly.
  std::ostringstream shown;
  shown << "Predicted value for x = [6, 7] is y = " << number(out[1]);
  EXPECT_EQ(shown.str(), predictionLine);
}

TEST_F(Linreg, TrainPredictAndEvaluateGiveTheLibrarysBits) {
  // Random data with the target in the middle, and prediction data whose columns come in
  // another order beside one to ignore.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> value(-50.0, 50.0);
  FeatureMatrix X;
  TargetVector Y;
  std::string data = "a,y,b,c\n";
  std::string query = "c,id,a,b\n";
  for (int i = 0; i < 200; ++i) {
    const FeatureRow x = {value(rng), value(rng), value(rng)};
    // The target is linear in the three features with noise between -5 and 5, so the cost does not
    // go to zero and the metrics compared below are ordinary numbers and not rounding residue.
    const double y = 3.0 * x[0] - x[1] + 0.5 * x[2] + value(rng) / 10.0;
    X.push_back(x);
    Y.push_back(y);
    // Cells go out through formatNumber, and the comparisons below are exact, so its text must
    // read back as the very same double. The order here follows the header a,y,b,c, and the
    // query's follows c,id,a,b: a reader that went by position and not by name would give other
    // weights or predictions.
    data += formatNumber(x[0]) + "," + formatNumber(y) + "," + formatNumber(x[1]) + "," +
            formatNumber(x[2]) + "\n";
    query += formatNumber(x[2]) + ",row" + std::to_string(i) + "," + formatNumber(x[0]) + "," +
             formatNumber(x[1]) + "\n";
  }
  put(dir_ / "data.csv", data);
  put(dir_ / "query.csv", query);

  // The same run through the library.
  const FeatureMatrix raw = X;
  // Scales X in place and returns the ranges it used, which is why the unscaled rows were copied
  // to raw just before. From here on X holds scaled values, and those ranges are needed again to
  // scale any row that is to be predicted.
  const FeatureRanges ranges = normalizeFeatures(X);
  // The rate and the number of iterations must stay equal to the --learning-rate and --iterations
  // given to the command below, or the two runs would differ for that reason alone.
  LinearRegression lr(0.05, 300);
  std::vector<double> costs;
  TrainingMonitor monitor;
  monitor.costEvery = 1;
  // Collects the cost of every iteration, 300 in all, in the order they are reported. The history
  // file must then have 301 lines, the header and one line for each, with the iteration counted
  // from 0.
  monitor.onCost = [&](int, double cost) { costs.push_back(cost); };
  lr.fit(X, Y, monitor);

  const Outcome train = linreg(
      "train data.csv --model model.json --target y --solver gd --learning-rate 0.05 "
      "--iterations 300 --history costs.csv --quiet");
  ASSERT_EQ(train.status, 0) << train.err;
  EXPECT_EQ(train.out, "");

  const TrainedModel model = parseModel(contents(dir_ / "model.json"), "model.json");
  // The features keep the order of the header with the target taken out, a, b, c, and the weights
  // and ranges checked below follow that same order.
  EXPECT_EQ(model.features, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(model.target, "y");
  // Exact equality, not nearness: the command must run the same arithmetic in the same order as
  // the library, and the model file must hold every number with enough digits to read back
  // unchanged.
  EXPECT_EQ(model.weights, lr.getWeights());
  EXPECT_EQ(model.bias, lr.getBias());
  EXPECT_EQ(model.training.cost, lr.computeCost(X, Y));
  EXPECT_EQ(model.training.rows, 200);
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(model.scaling[j].minimum, ranges[j].minimum);
    EXPECT_EQ(model.scaling[j].maximum, ranges[j].maximum);
  }

  const std::vector<std::string> history = lines(contents(dir_ / "costs.csv"));
  ASSERT_EQ(history.size(), 301U);
  EXPECT_EQ(history[0], "iteration,cost");
  for (std::size_t k = 0; k < costs.size(); ++k) {
    ASSERT_EQ(history[k + 1], std::to_string(k) + "," + formatNumber(costs[k]));
  }

  const Outcome predict = linreg("predict query.csv --model model.json --output predictions.csv");
  ASSERT_EQ(predict.status, 0) << predict.err;
  EXPECT_EQ(predict.out + predict.err, "");
  const std::vector<std::string> predicted = lines(contents(dir_ / "predictions.csv"));
  ASSERT_EQ(predicted.size(), 201U);
  EXPECT_EQ(predicted[0], "y");
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Works on a copy, as scaleRow changes the row it is given. The ranges are those of the
    // training data, never of the query, because the weights were fitted to features scaled that
    // way.
    FeatureRow x = raw[i];
    scaleRow(x, ranges);
    ASSERT_EQ(number(predicted[i + 1]), lr.predict(x)) << "row " << i;
  }

  // Every metric as tests/reference/metrics.py computes it from the data and the predictions,
  // and the mean squared error also as twice the library's cost: the same sum, halved.
  const Outcome evaluate = linreg("evaluate data.csv --model model.json");
  ASSERT_EQ(evaluate.status, 0) << evaluate.err;
  const std::vector<std::string> metrics = lines(evaluate.out);
  ASSERT_EQ(metrics.size(), 5U);
  const std::vector<std::string> reference = lines(
      run("'" LINREG_PYTHON3 "' '" LINREG_REFERENCE "/metrics.py' data.csv predictions.csv y"));
  ASSERT_EQ(reference.size(), 5U);
  EXPECT_EQ(metrics[0], reference[0]);
  EXPECT_EQ(metrics[0], "rows: 200");
  for (std::size_t k = 1; k < 5; ++k) {
    // A reference line has the form "name: number", and the 2 is the length of ": ". The number is
    // parsed and written again with formatNumber before the comparison, so a different way of
    // writing the same double does not matter, while a difference in its last bit does.
    const std::size_t colon = reference[k].find(": ");
    ASSERT_NE(colon, std::string::npos) << reference[k];
    const double expected = std::strtod(reference[k].c_str() + colon + 2, nullptr);
    EXPECT_EQ(metrics[k], reference[k].substr(0, colon + 2) + formatNumber(expected));
  }
  // Doubling only changes the exponent of a binary floating-point number, so 2.0 times the cost
  // loses nothing and the two texts can be compared exactly.
  EXPECT_EQ(metrics[1], "mse: " + formatNumber(2.0 * lr.computeCost(X, Y)));
}

TEST_F(Linreg, ChosenColumnsAndAToleranceAreWhatTheModelRecords) {
  // The houses, with an id to leave out; rate 0.5 converges on their scaled features.
  std::string data = "id,area,rooms,age,price\n";
  const double rows[][4] = {{46, 1, 30, 120}, {80, 3, 12, 240}, {120, 4, 2, 330},
                            {64, 2, 45, 150}, {150, 5, 8, 410}, {95, 3, 20, 260}};
  for (const auto& r : rows) {
    // The id is text, so a run that failed to leave it out would stop at a cell that is not a
    // number. That makes each run's success a check on the option as well.
    data += "h,";
    for (int k = 0; k < 4; ++k) data += formatNumber(r[k]) + (k < 3 ? "," : "\n");
  }
  put(dir_ / "data.csv", data);
  struct Case {
    std::string options;
    std::vector<std::string> features;
  };
  // With --exclude the features stay in the order of the header, and with --features they come in
  // the order given, so age,area is recorded as age, area. Where no target is named the last
  // column, price, is it. Once --target age is given, price becomes a feature like the others.
  for (const Case& c : std::vector<Case>{{"--exclude id", {"area", "rooms", "age"}},
                                         {"--features age,area", {"age", "area"}},
                                         {"--exclude id,rooms --target age", {"area", "price"}}}) {
    SCOPED_TRACE(c.options);
    const Outcome run = linreg("train data.csv --model m.json --quiet " + c.options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(parseModel(contents(dir_ / "m.json"), "m.json").features, c.features);
  }

  // Without a tolerance nothing is said of convergence; with one, the iterations it ran.
  ASSERT_EQ(linreg("train data.csv --model m.json --quiet --exclude id --solver gd "
                   "--learning-rate 0.5 --iterations 4000")
                .status,
            0);
  const TrainedModel all = parseModel(contents(dir_ / "m.json"), "m.json");
  // converged has three states: absent where no tolerance was asked for, true where the tolerance
  // was met, and false where the iterations ran out first. The three runs from here on reach each
  // of them in turn, the last by allowing only 3 iterations.
  EXPECT_FALSE(all.training.converged.has_value());
  EXPECT_EQ(all.training.iterations, 4000);
  ASSERT_EQ(linreg("train data.csv --model m.json --quiet --exclude id --solver gd "
                   "--learning-rate 0.5 --iterations 4000 --tolerance 1e-3")
                .status,
            0);
  const TrainedModel early = parseModel(contents(dir_ / "m.json"), "m.json");
  EXPECT_EQ(early.training.converged, std::optional<bool>(true));
  EXPECT_LT(early.training.iterations, 4000);
  EXPECT_EQ(early.solver, "gd");
  ASSERT_EQ(linreg("train data.csv --model m.json --quiet --exclude id --solver gd "
                   "--learning-rate 0.5 --iterations 3 --tolerance 1e-3")
                .status,
            0);
  EXPECT_EQ(parseModel(contents(dir_ / "m.json"), "m.json").training.converged,
            std::optional<bool>(false));
}

TEST_F(Linreg, TheExactSolverIsTheDefault) {
  // The built-in samples: both columns scale to the same quarter steps, so the design has
  // rank 2 (with the bias's column), and the minimum-norm minimiser shares the slope of 8
  // between them: 4, 4 and a bias of 5, which predicts 4 * 1.25 + 4 * 1.25 + 5 = 15 at (6, 7).
  put(dir_ / "data.csv", "x1,x2,y\n1,2,5\n2,3,7\n3,4,9\n4,5,11\n5,6,13\n");
  put(dir_ / "query.csv", "x1,x2\n6,7\n");
  const Outcome exact = linreg("train data.csv --model m.json");
  ASSERT_EQ(exact.status, 0) << exact.err;
  EXPECT_EQ(exact.err, "");
  const TrainedModel model = parseModel(contents(dir_ / "m.json"), "m.json");
  EXPECT_EQ(model.solver, "exact");
  EXPECT_EQ(model.training.rank, std::optional<long long>(2));
  // The exact solver does not iterate, so the model records 0 and not the default number of
  // iterations that gradient descent would have used.
  EXPECT_EQ(model.training.iterations, 0);
  const Outcome predicted = linreg("predict query.csv --model m.json");
  EXPECT_EQ(predicted.out, "y\n15\n");
}

TEST_F(Linreg, GradientDescentFarFromLeastSquaresWarnsAndGivesNoInference) {
  // The houses (examples/houses.csv), whose least-squares fit train finds by default. The
  // figures in the comments are d², the squared standard errors from that fit, as the model
  // file records them.
  const std::string houses = "'" + std::string(LINREG_TESTS) + "/../examples/houses.csv'";
  const std::string queries = "'" + std::string(LINREG_TESTS) + "/../examples/new_houses.csv'";
  struct Case {
    std::string options;
    std::string warning;  // the start of the one warning line, or none
    bool inference;       // whether summary and predict --interval give them
  };
  // The start that is common to the warnings that give a distance. Cases that use it alone leave
  // the distance open, and others add the figure itself to pin it.
  const std::string far = "gradient descent stopped ";
  const std::vector<Case> cases = {
      {"", "", true},
      {"--solver gd", far + "18.3 standard errors from the least-squares fit (d² = 334, ", false},
      {"--solver gd --iterations 10", far, false},
      {"--solver gd --learning-rate 0.5 --iterations 1000", far + "0.164 standard errors", false},
      {"--solver gd --learning-rate 0.5 --iterations 2000", "", true},                    // 9.1e-06
      {"--solver gd --learning-rate auto --tolerance 1e-6 --iterations 5000", "", true},  // 7.7e-06
      {"--solver gd --learning-rate auto --tolerance 1e-6 --iterations 100", far, false},
      {"--solver gd --learning-rate 0.5 --iterations 2000 --tolerance 1e-12",
       "gradient descent ran all 2000 --iterations without meeting --tolerance 1e-12", true},
      {"--solver gd --iterations 1",
       "gradient descent's result was not checked against the least-squares fit", false},
  };
  for (const Case& c : cases) {
    // --quiet silences the progress on standard output but not the warnings on standard error.
    // Each case therefore runs both ways, with the same warning and the same statistics expected
    // from both.
    for (const char* quiet : {"", " --quiet"}) {
      SCOPED_TRACE(c.options + quiet);
      const Outcome train = linreg("train " + houses + " --model m.json " + c.options + quiet);
      ASSERT_EQ(train.status, 0) << train.err;
      EXPECT_EQ(train.out.empty(), *quiet != '\0') << train.out;
      EXPECT_EQ(train.err.empty(), c.warning.empty()) << train.err;
      if (!c.warning.empty()) {
        // rfind with a start of 0 looks at position 0 only, so this asks whether the text starts
        // with the warning. The same idiom is used all through these tests. An empty string is
        // found at 0 in any text, so an empty message would match everything.
        EXPECT_EQ(train.err.rfind("linreg: warning: " + c.warning, 0), 0U) << train.err;
      }
      const TrainedModel model = parseModel(contents(dir_ / "m.json"), "m.json");
      // A run whose result could not be compared with the least-squares fit is a case apart.
      // summary then fails with status 1, so neither the table of tests nor the note that explains
      // its absence is expected. For a model that was checked and found too far off, summary
      // succeeds and prints the note in place of the table.
      const bool unchecked = model.training.checked == false;
      const Outcome summary = linreg("summary m.json");
      EXPECT_EQ(summary.status, unchecked ? 1 : 0) << summary.err;
      EXPECT_EQ(summary.out.find("P>|t|") != std::string::npos, c.inference) << summary.out;
      EXPECT_EQ(summary.out.find("No standard errors, tests or intervals: gradient descent") !=
                    std::string::npos,
                !c.inference && !unchecked)
          << summary.out;
      // An interval needs the same statistics as the summary's tests, so it is refused in every
      // case without inference, with one line of error. Here the unchecked and the too distant
      // model are treated alike.
      const Outcome interval = linreg("predict " + queries + " --model m.json --interval 0.9");
      EXPECT_EQ(interval.status, c.inference ? 0 : 1) << interval.err;
      EXPECT_EQ(lines(interval.err).size(), c.inference ? 0U : 1U) << interval.err;
    }
  }
}

TEST_F(Linreg, AnyThreadCountWritesTheSameFiles) {
  // Enough values that the default (one thread per core, two on the smallest machine this
  // runs on) and four threads each get a team, which 200 x 3 never would.
  constexpr std::size_t kRows = 20000;
  constexpr std::size_t kFeatures = 16;
  // These two guard the test itself. If the rule for how many threads are worth starting changed
  // so that this size got only one, the runs below would agree without any team having worked, so
  // the test stops here instead.
  ASSERT_EQ(internal::usefulThreads(kRows, kFeatures, 2), 2);
  ASSERT_EQ(internal::usefulThreads(kRows, kFeatures, 4), 4);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> value(-10.0, 10.0);
  std::string data;
  for (std::size_t j = 0; j < kFeatures; ++j) data += "x" + std::to_string(j) + ",";
  data += "y\n";
  for (std::size_t i = 0; i < kRows; ++i) {
    double y = value(rng);
    for (std::size_t j = 0; j < kFeatures; ++j) {
      const double x = value(rng);
      // Each column's weight in the target is its own index, so the fit has sixteen different
      // slopes to find, from 0 for x0 to 15 for x15.
      y += static_cast<double>(j) * x;
      data += formatNumber(x) + ",";
    }
    data += formatNumber(y) + "\n";
  }
  put(dir_ / "data.csv", data);

  const std::vector<std::string> threads = {"--threads 1", "", "--threads 4"};
  const std::vector<std::string> files = {"model.json", "costs.csv", "predictions.csv"};
  // Holds the three files of the first run, the one on one thread, as the measure for the others.
  // While it has fewer than three entries the loop below adds to it: during the first run its size
  // goes 0, 1, 2. From the second run on it is full, so each file is compared with the entry of
  // the same index.
  std::vector<std::string> first;
  for (const std::string& option : threads) {
    SCOPED_TRACE(option.empty() ? "the default thread count" : option);
    const Outcome train = linreg(
        "train data.csv --model model.json --solver gd --history costs.csv --iterations 20 "
        "--quiet " +
        option);
    ASSERT_EQ(train.status, 0) << train.err;
    const Outcome predict = linreg("predict data.csv --model model.json --output predictions.csv");
    ASSERT_EQ(predict.status, 0) << predict.err;
    for (std::size_t k = 0; k < files.size(); ++k) {
      const std::string text = contents(dir_ / files[k]);
      if (first.size() < files.size()) {
        first.push_back(text);
      } else {
        EXPECT_EQ(text, first[k]) << files[k];
      }
    }
  }
}

TEST_F(Linreg, ReadingInPiecesWritesWhatTheSerialReadWritesAndFailsAlike) {
  // Files of many small pieces (a knob for tests), read on one thread and on three: the same
  // model file, the same rows left out, the same first error and line.
  const auto table = [](const std::function<std::string(int)>& special) {
    std::string text = "x1,x2,w,y\n";
    for (int i = 0; i < 3000; ++i) {
      const std::string row = special(i);
      if (!row.empty()) {
        text += row;
        continue;
      }
      const double x1 = 0.25 * (i % 17);
      // Most square roots need many digits and some need one, so the rows differ in length and the
      // borders between pieces fall at changing places within them.
      const double x2 = std::sqrt(static_cast<double>(i));
      text += formatNumber(x1) + "," + formatNumber(x2) + "," + std::to_string(1 + i % 3) + "," +
              formatNumber(3 * x1 - x2 + 0.01 * (i % 5)) + (i % 11 == 0 ? "\r\n" : "\n");
    }
    return text + "1,2,1,3";  // no line end
  };
  const auto none = [](int) { return std::string(); };
  struct Case {
    const char* name;
    std::string data;
    std::string options;
    std::string message;  // empty: none, and a model
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"plain, CRLF here and there", table(none), "", ""},
      {"missing values and weights of 0 left out",
       table([](int i) { return i % 97 == 0 ? std::string("NA,1,1,2\n") : i % 89 == 0 ? std::string("1,,1,2\n") : i % 83 == 0 ? std::string("1,2,0,5\n") : std::string(); }),
       "--missing drop --weights w", ""},
      {"a quote late: read on serially", table([](int i) { return i == 2500 ? std::string("\"1\",2,1,3\n") : std::string(); }), "", ""},
      {"a bad cell in a late row", table([](int i) { return i == 2900 ? std::string("1,2,1,oops\n") : std::string(); }), "",
       "linreg: data.csv:2902: column \"y\": \"oops\" is not a number"},
      {"a bad cell before a bad weight",
       table([](int i) { return i == 1500 ? std::string("1,x,1,2\n") : i == 2500 ? std::string("1,2,-1,2\n") : std::string(); }),
       "--weights w", "linreg: data.csv:1502: column \"x2\": \"x\" is not a number"},
      {"a bad weight before a bad cell",
       table([](int i) { return i == 1500 ? std::string("1,2,-1,2\n") : i == 2500 ? std::string("1,x,1,2\n") : std::string(); }),
       "--weights w", "linreg: data.csv:1502: column \"w\": the weight -1 is negative"},
  };
  // clang-format on
  ASSERT_EQ(setenv("LINREG_TEST_PIECE_BYTES", "999", 1), 0);
  // Each case runs twice and the run on one thread, runs[0], is the measure. It is held to the
  // case's own message and status, and the run on three threads is held to it in turn, so both a
  // wrong answer and a difference between the two are caught.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir_ / "data.csv", c.data);
    std::vector<Outcome> runs;
    std::vector<std::string> models;
    for (const char* threads : {"1", "3"}) {
      // The model of the run before has to go, or a run that fails and writes nothing would seem
      // to have written that one. The empty string then stands for no file at all.
      fs::remove(dir_ / "model.json");
      runs.push_back(linreg("train data.csv --model model.json --quiet --threads " +
                            std::string(threads) + " " + c.options));
      models.push_back(fs::exists(dir_ / "model.json") ? contents(dir_ / "model.json") : "");
    }
    EXPECT_EQ(runs[0].status, c.message.empty() ? 0 : 1) << runs[0].err;
    // Where no message is expected this holds for any text, which lets the case that drops rows
    // report how many it left out. That report is still checked, as the error text of both runs
    // must be the same.
    EXPECT_EQ(runs[0].err.rfind(c.message, 0), 0U) << runs[0].err;
    EXPECT_EQ(runs[1].status, runs[0].status);
    EXPECT_EQ(runs[1].err, runs[0].err);
    EXPECT_EQ(models[1], models[0]);
    EXPECT_EQ(models[0].empty(), !c.message.empty());
  }
  // The variable belongs to the test process and every command started from it inherits it, so it
  // is taken away before another test can run with tiny pieces.
  ASSERT_EQ(unsetenv("LINREG_TEST_PIECE_BYTES"), 0);
}

TEST_F(Linreg, PredictAndEvaluateInPiecesWriteWhatTheSerialReadWritesAndFailAlike) {
  // Files of many small pieces (a knob for tests), predicted and evaluated on one thread and on
  // several: the same bytes out, the same figures, the same first error and line, and no
  // output file where the run fails.
  const auto table = [](const std::function<std::string(int)>& special) {
    std::string text = "a,g,b,y,z\n";
    for (int i = 0; i < 3000; ++i) {
      const std::string row = special(i);
      if (!row.empty()) {
        text += row;
        continue;
      }
      const double a = 0.25 * (i % 17);
      const double b = std::sqrt(static_cast<double>(i));
      // The level p, on every third row, adds 1 to the target, so a model that takes g as a
      // categorical column has an effect to find. The slopes of about 3 for a and -1 for b matter
      // to the cases below: with a at 1e308 and b at -1e308 the two terms add up and pass the
      // largest double, about 1.8e308, and do not cancel.
      text += formatNumber(a) + "," + (i % 3 == 0 ? "p" : "q") + "," + formatNumber(b) + "," +
              formatNumber(3 * a - b + 0.01 * (i % 5) + (i % 3 == 0 ? 1 : 0)) + "," +
              formatNumber(a + b * (i % 7)) + (i % 11 == 0 ? "\r\n" : "\n");
    }
    return text + "1,p,2,3,4";  // no line end
  };
  put(dir_ / "train.csv", table([](int) { return std::string(); }));
  // The three models are trained once, from the table without special rows, and every case
  // predicts with one of them: one target, two targets at once, and one target with g's values as
  // levels. Whatever a case puts in its own data.csv cannot change the model.
  for (const char* options :
       {"--target y --exclude g --model one.json", "--target y,z --exclude g --model both.json",
        "--target y --categorical g --exclude z --model levels.json"}) {
    ASSERT_EQ(linreg("train train.csv --quiet --threads 1 " + std::string(options)).status, 0);
  }
  // Returns a function that puts text in place of row at and leaves the others alone. It captures
  // by value because the returned function is used after this call has ended, when its parameters
  // are gone.
  const auto row = [](int at, const std::string& text) {
    return [=](int i) { return i == at ? text : std::string(); };
  };
  const auto none = [](int) { return std::string(); };
  struct Case {
    const char* name;
    std::string data;
    std::string options;  // predict's; evaluate takes those of the table alone
    std::string message;  // the serial run's error, empty for none
  };
  const std::string beyond = ": the prediction is beyond a double's range";
  // clang-format off
  const std::vector<Case> cases = {
      {"plain", table(none), "--model one.json", ""},
      {"intervals", table(none), "--model one.json --interval 0.9", ""},
      {"kept columns", table(none), "--model one.json --keep g,b", ""},
      {"missing values dropped",
       table([](int i) { return i % 97 == 0 ? std::string("NA,p,1,1,1\n") : i % 89 == 0 ? std::string("1,p,,1,1\n") : std::string(); }),
       "--model one.json --missing drop --interval 0.9", ""},
      {"a quote late: read on serially", table(row(2500, "\"1\",p,2,1,3\n")), "--model one.json", ""},
      {"several targets", table(none), "--model both.json --interval 0.9", ""},
      {"categorical levels", table(none), "--model levels.json --interval 0.9", ""},
      {"kept columns, missing values dropped, levels",
       table([](int i) { return i % 97 == 0 ? std::string(" 2 , NA ,1,1,1\n") : i % 89 == 0 ? std::string("1, r ,3,1,1\n") : std::string(); }),
       "--model levels.json --keep g,a --missing drop", ""},
      {"a level the model never saw, late", table(row(2600, "1,r,2,1,1\n")),
       "--model levels.json --keep b",
       "linreg: data.csv:2602: column \"g\": the level \"r\" is not one the model in levels.json was trained on"},
      {"a level the model never saw after a figure beyond a double's range",
       table([](int i) { return i == 1500 ? std::string("1e308,p,-1e308,1,1\n") : i == 2500 ? std::string("1,r,2,1,1\n") : std::string(); }),
       "--model levels.json", "linreg: data.csv:2502: column \"g\": the level \"r\""},
      {"a bad cell in a late row", table(row(2900, "1,p,oops,1,1\n")), "--model one.json",
       "linreg: data.csv:2902: column \"b\": \"oops\" is not a number"},
      {"a figure beyond a double's range late", table(row(2700, "1e308,p,-1e308,1,1\n")),
       "--model one.json", "linreg: data.csv:2702" + beyond},
      {"a bad cell after a figure beyond a double's range: the reading error wins",
       table([](int i) { return i == 1200 ? std::string("1e308,p,-1e308,1,1\n") : i == 2800 ? std::string("1,p,2,1\n") : std::string(); }),
       "--model both.json", "linreg: data.csv:2802: the row has 4 fields, but the header has 5"},
  };
  // clang-format on
  const auto tableOptions = [](const std::string& options) {
    // Turns predict's options into evaluate's, which knows neither --interval nor --keep. Each
    // string starts with --model and a name that ends in .json, so the cut comes five characters
    // after the dot is found. "--model one.json --missing drop --interval 0.9" becomes "--model
    // one.json --missing drop".
    std::string out = options.substr(0, options.find(".json") + 5);
    if (options.find("--missing drop") != std::string::npos) out += " --missing drop";
    return out;
  };
  // Builds with sanitizers run far slower, so they take one piece size and two thread counts. The
  // list of thread counts must start with "1", as the first run is the one that all the others are
  // compared with.
  const std::vector<const char*> pieceSizes =
      kSanitized ? std::vector<const char*>{"999"} : std::vector<const char*>{"999", "7777"};
  const std::vector<const char*> threadCounts = kSanitized
                                                    ? std::vector<const char*>{"1", "4"}
                                                    : std::vector<const char*>{"1", "2", "4", "0"};
  for (const char* pieceBytes : pieceSizes) {
    ASSERT_EQ(setenv("LINREG_TEST_PIECE_BYTES", pieceBytes, 1), 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + pieceBytes + " bytes");
      put(dir_ / "data.csv", c.data);
      std::vector<Outcome> predicted;
      std::vector<std::string> written;
      std::vector<Outcome> evaluated;
      for (const char* threads : threadCounts) {
        // Removed before each run so that a file found afterwards was written by that run. A
        // failing run must leave none, and "none" marks that in the list below.
        fs::remove(dir_ / "out.csv");
        predicted.push_back(linreg("predict data.csv --output out.csv --threads " +
                                   std::string(threads) + " " + c.options));
        written.push_back(fs::exists(dir_ / "out.csv") ? contents(dir_ / "out.csv") : "none");
        evaluated.push_back(linreg("evaluate data.csv --threads " + std::string(threads) + " " +
                                   tableOptions(c.options)));
      }
      // The metrics' rows past a bound of 1 KiB in a temporary file, read back for each pass.
      ASSERT_EQ(setenv("LINREG_TEST_METRICS_BYTES", "1024", 1), 0);
      // These runs join the same list as those above, so the loop further down compares them with
      // evaluated[0] too: keeping the rows in a temporary file must not change a figure or an
      // error.
      for (const char* threads : {"1", "4"}) {
        evaluated.push_back(linreg("evaluate data.csv --threads " + std::string(threads) + " " +
                                   tableOptions(c.options)));
      }
      ASSERT_EQ(unsetenv("LINREG_TEST_METRICS_BYTES"), 0);
      EXPECT_EQ(predicted[0].status, c.message.empty() ? 0 : 1) << predicted[0].err;
      EXPECT_EQ(predicted[0].err.rfind(c.message, 0), 0U) << predicted[0].err;
      EXPECT_EQ(evaluated[0].err.rfind(c.message, 0), 0U) << evaluated[0].err;
      EXPECT_EQ(written[0] == "none", !c.message.empty());
      if (c.message.empty()) {
        // The header, the 3000 rows and the one without a line end. The count is the same where
        // rows with missing values are dropped, because predict still writes a line for such a row
        // and leaves its figures empty.
        EXPECT_EQ(lines(written[0]).size(), 3002U);
      }
      for (std::size_t t = 1; t < predicted.size(); ++t) {
        EXPECT_EQ(predicted[t].status, predicted[0].status);
        EXPECT_EQ(predicted[t].err, predicted[0].err);
        // The comparison is made inside EXPECT_TRUE so that a failure prints one short line and
        // not two texts of 3000 rows.
        EXPECT_TRUE(written[t] == written[0]) << "threads run " << t;
      }
      for (std::size_t t = 1; t < evaluated.size(); ++t) {
        EXPECT_EQ(evaluated[t].status, evaluated[0].status);
        EXPECT_EQ(evaluated[t].out, evaluated[0].out) << "evaluate run " << t;
        EXPECT_EQ(evaluated[t].err, evaluated[0].err);
      }
      // The library's figures, bit for bit, and its errors.
      const std::string model = c.options.substr(8, c.options.find(".json") - 3);
      const std::vector<TrainedModel> models = parseModels(contents(dir_ / model), model);
      CsvFormat format;
      format.allowMissing = c.options.find("--missing drop") != std::string::npos;
      // Reduces a run of the library to a list of doubles. A success gives the rows used, the rows
      // left out and four figures for each target. A failure gives one number, the line of the
      // error. The lengths differ, so a run that fails on one thread count and succeeds on another
      // is caught by the comparison of sizes.
      const auto figures = [&](int threads) {
        std::vector<double> out;
        try {
          const Evaluation e =
              evaluateTable(models, {(dir_ / "data.csv").string(), model, format}, threads);
          out = {static_cast<double>(e.rows), static_cast<double>(e.left)};
          for (const Metrics& f : e.metrics) out.insert(out.end(), {f.mse, f.rmse, f.mae, f.r2});
        } catch (const FileError& e) {
          out = {static_cast<double>(e.line())};
        }
        return out;
      };
      const std::vector<double> serial = figures(1);
      for (const int threads : {3, 5}) {
        const std::vector<double> side = figures(threads);
        ASSERT_EQ(side.size(), serial.size());
        // Compares bytes, which is stricter than ==: it tells 0.0 from -0.0 and accepts a NaN only
        // where the other side has the same one. The sizes must have been found equal first, or
        // this could read past the end of side.
        EXPECT_EQ(std::memcmp(side.data(), serial.data(), serial.size() * sizeof(double)), 0);
      }
    }
  }
  ASSERT_EQ(unsetenv("LINREG_TEST_PIECE_BYTES"), 0);
}

/// A model file as linreg wrote it before it kept statistics.
const std::string kOldModel = R"({"format": "linreg-model", "version": 1, "features": ["x1", "x2"],
"target": "y", "scaling": [{"minimum": 1, "maximum": 3}, {"minimum": 2, "maximum": 4}],
"weights": [1.5, 1.5], "bias": 5, "training": {"learning_rate": 0.01, "iterations": 1000,
"rows": 3, "cost": 0.25}})";

TEST_F(Linreg, BadInputFailsInOneLineAndLeavesEveryOutputAsItWas) {
  const std::string samples = "x1,x2,y\n1,2,5\n2,3,7\n3,4,9\n";
  put(dir_ / "samples.csv", samples);
  ASSERT_EQ(linreg("train samples.csv --model good.json --quiet").status, 0);
  const std::string good = contents(dir_ / "good.json");
  // Returns a copy of the good model file with the first occurrence of from replaced. If the text
  // is not in the file, find gives npos and replace throws, so a change in how models are written
  // cannot quietly turn one of these cases into a run with a sound model.
  const auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    return text.replace(text.find(from), from.size(), to);
  };

  // One failing command. files are written just before it runs and may replace the good model or
  // the samples. The message may stand anywhere in the error text. A status of 1 also asks for
  // exactly one line of error, and a status of 2 for the usage text.
  struct Case {
    std::string args;
    std::map<std::string, std::string> files;
    int status;
    std::string message;
  };
  const std::string train = "train data.csv --model model.json ";
  const std::string predict = "predict data.csv --model good.json --output out.csv ";
  // Tables of several blocks: predict and evaluate read, predict and write streamRows(n) rows
  // at a time, and an error in a later block reads as it did when the whole table was read
  // first, with no output, to standard output neither. `rows` rows of x1,x2,y, each row i of
  // `at` in place of 2,3,7.
  const std::size_t block = streamRows(2);
  const auto blocks = [](std::size_t rows, const std::map<std::size_t, std::string>& at) {
    std::string text = "x1,x2,y\n";
    for (std::size_t i = 0; i < rows; ++i) {
      const auto it = at.find(i);
      text += (it == at.end() ? std::string("2,3,7") : it->second) + "\n";
    }
    return text;
  };
  const auto lineOf = [](std::size_t row) { return "data.csv:" + std::to_string(row + 2) + ": "; };
  // Two full blocks and a short third one of 10 rows. Errors can thus be put in a block that is
  // neither the first nor the last, and in one that is read after two others have been predicted.
  const std::size_t rows = 2 * block + 10;
  const std::size_t late = block + 5;       // in the second block
  const std::size_t later = 2 * block + 1;  // in the third
  const std::string evaluate = "evaluate data.csv --model good.json ";
  const std::string far = "1e308,1e308,1";  // a prediction beyond a double's range
  const std::string beyond = "the prediction is beyond a double's range";
  // clang-format off
  const std::vector<Case> cases = {
      {predict, {{"data.csv", blocks(rows, {{late, "3,oops,9"}})}}, 1, lineOf(late) + "column \"x2\": \"oops\" is not a number"},
      {"predict data.csv --model good.json", {{"data.csv", blocks(rows, {{late, "3,oops,9"}})}}, 1, lineOf(late) + "column \"x2\": \"oops\" is not a number"},
      {predict + "--keep y", {{"data.csv", blocks(rows, {{later, "1,2"}})}}, 1, lineOf(later) + "the row has 2 fields, but the header has 3: column \"y\" is missing"},
      {predict, {{"data.csv", blocks(rows, {{later, far}})}}, 1, lineOf(later) + beyond},
      {"predict data.csv --model good.json --interval 0.9", {{"data.csv", blocks(rows, {{late, far}, {later, far}})}}, 1, lineOf(late) + beyond},
      // An error in reading wins over a figure no double holds in an earlier row, as when every
      // row was read before any was predicted.
      {"predict data.csv --model good.json", {{"data.csv", blocks(rows, {{3, far}, {later, "2,3,7,8"}})}}, 1, lineOf(later) + "more fields than the 3 columns"},
      {predict + "--missing drop", {{"data.csv", blocks(rows, {{block - 1, ",3,7"}, {block, far}})}}, 1, lineOf(block) + beyond},
      {evaluate, {{"data.csv", blocks(rows, {{late, "2,,7"}})}}, 1, lineOf(late) + "column \"x2\": the cell is empty; --missing drop leaves such rows out"},
      {evaluate + "--missing drop", {{"data.csv", blocks(rows, {{late, ",3,7"}, {later, far}})}}, 1, lineOf(later) + beyond},
      {evaluate, {{"data.csv", blocks(rows, {{3, far}, {later, "2,3,x"}})}}, 1, lineOf(later) + "column \"y\": \"x\" is not a number"},
      {train, {}, 1, "linreg: data.csv: cannot open: No such file or directory"},
      {train, {{"data.csv", ""}}, 1, "linreg: data.csv:1: the file is empty"},
      {train, {{"data.csv", "a,b\n"}}, 1, "linreg: data.csv:1: no data rows below the header"},
      {train, {{"data.csv", "a,a\n1,2\n"}}, 1, "data.csv:1: the header names column \"a\" twice"},
      {train, {{"data.csv", "a,,b\n1,2,3\n"}}, 1, "data.csv:1: column 2 of the header has no name"},
      {train, {{"data.csv", "a,b\n1,2\n3\n"}}, 1, "data.csv:3: the row has 1 field, but the header has 2: column \"b\""},
      {train, {{"data.csv", "a,b\n1,2,3\n"}}, 1, "data.csv:2: more fields than the 2 columns"},
      {train, {{"data.csv", "a,b\n1,\n"}}, 1, "data.csv:2: column \"b\": the cell is empty"},
      {train, {{"data.csv", "a,b\n1,two\n"}}, 1, "data.csv:2: column \"b\": \"two\" is not a number"},
      {train, {{"data.csv", "a,b\nnan,2\n"}}, 1, "data.csv:2: column \"a\": \"nan\" stands for a missing value; --missing drop leaves such rows out"},
      {train, {{"data.csv", "a,b\n1,2\n,3\n"}}, 1, "data.csv:3: column \"a\": the cell is empty; --missing drop leaves such rows out"},
      {train, {{"data.csv", "state,b\nAla,2\n"}}, 1, "data.csv:2: column \"state\": \"Ala\" is not a number; to use its values as levels, --categorical state, or to leave it out, --exclude state"},
      {train + "--categorical y", {{"data.csv", samples}}, 1, "data.csv:1: --categorical names \"y\", which is the target"},
      {train + "--categorical z", {{"data.csv", samples}}, 1, "data.csv:1: no column \"z\" for --categorical"},
      {predict + "--keep z", {{"data.csv", samples}}, 1, "data.csv:1: no column \"z\" to keep"},
      {train + "--delimiter x", {{"data.csv", samples}}, 2, "--delimiter: x not in"},
      {train + "--missing maybe", {{"data.csv", samples}}, 2, "--missing: maybe not in {error,drop}"},
      {train, {{"data.csv", "a,b\ninf,2\n"}}, 1, "data.csv:2: column \"a\": \"inf\" is not a finite number"},
      {train, {{"data.csv", "a,b\n1e999,2\n"}}, 1, "data.csv:2: column \"a\": \"1e999\" is out of the range"},
      {train, {{"data.csv", "a,b\n1,\"2\n"}}, 1, "data.csv:2: column \"b\": a quoted field that starts here is never closed"},
      {train + "--target z", {{"data.csv", samples}}, 1, "data.csv:1: no column \"z\" to take as the target"},
      {train + "--solver gd --history no/such/dir/h.csv", {{"data.csv", samples}}, 1, "no/such/dir/h.csv: cannot create"},
      {predict, {{"data.csv", "x2,y\n1,2\n"}}, 1, "data.csv:1: no column \"x1\", which the model in good.json needs"},
      {predict, {{"data.csv", "x1,x2\n1,2\n3,oops\n"}}, 1, "data.csv:3: column \"x2\": \"oops\" is not a number"},
      {"evaluate data.csv --model good.json", {{"data.csv", "x1,x2\n1,2\n"}}, 1, "data.csv:1: no column \"y\""},
      {predict, {{"data.csv", samples}, {"good.json", "not json"}}, 1, "good.json:1: not a model file: the JSON is malformed"},
      {predict, {{"data.csv", samples}, {"good.json", edited("linreg-model", "other")}}, 1, "good.json:2: not a model file"},
      {predict, {{"data.csv", samples}, {"good.json", edited("\"version\": 1", "\"version\": 7")}}, 1, "good.json:3: the model file has format version 7, newer than this linreg reads (3)"},
      {predict, {{"data.csv", samples}, {"good.json", edited("\"weights\": [", "\"weights\": [1], \"unused\": [")}}, 1, "\"weights\" has 1 entries, but \"features\" has 2"},
      {predict, {{"data.csv", samples}, {"good.json", edited("\"bias\"", "\"bias\": 0,\n  \"bias\"")}}, 1, "good.json:12: not a model file: the key \"bias\" stands twice in one object"},
      // Numbers no double holds: a prediction far outside the training data, and a model whose
      // coefficient in the data's units would not be finite.
      {predict, {{"data.csv", "x1,x2\n1,2\n1e308,1e308\n"}}, 1, "data.csv:3: the prediction is beyond a double's range"},
      {predict, {{"data.csv", samples}, {"good.json", edited("{\"minimum\": 1, \"maximum\": 3}", "{\"minimum\": 0, \"maximum\": 1e-320}")}}, 1, "the model cannot predict: the coefficient of \"x1\" in the data's units is not finite: its range, 1e-320, is too narrow"},
      {"predict data.csv --model missing.json", {{"data.csv", samples}}, 1, "linreg: missing.json: cannot open"},
      {train + "--learning-rate 0", {{"data.csv", samples}}, 2, "--learning-rate: must be a positive finite number, not 0"},
      {train + "--learning-rate -0.1", {{"data.csv", samples}}, 2, "must be a positive finite number"},
      {train + "--learning-rate inf", {{"data.csv", samples}}, 2, "must be a positive finite number"},
      {train + "--learning-rate nan", {{"data.csv", samples}}, 2, "must be a positive finite number"},
      {train + "--iterations -1", {{"data.csv", samples}}, 2, "--iterations: must be a whole number from 0 to 2147483647, not -1"},
      {train + "--report-every -5", {{"data.csv", samples}}, 2, "--report-every: must be a whole number"},
      {train + "--threads -1", {{"data.csv", samples}}, 2, "--threads: must be a whole number, 0 (the CPUs that are free) or more, not -1"},
      {train + "--bogus", {{"data.csv", samples}}, 2, "linreg: The following argument was not expected: --bogus"},
      {train + "--learning-rate fast", {{"data.csv", samples}}, 2, "--learning-rate: must be a positive finite number, not fast"},
      {train + "--solver newton", {{"data.csv", samples}}, 2, "--solver: newton not in {exact,gd}"},
      {train + "--l2 -1", {{"data.csv", samples}}, 2, "--l2: must be a finite number, 0 or more, not -1"},
      {train + "--solver gd --tolerance -1", {{"data.csv", samples}}, 2, "--tolerance: must be a finite number, 0 or more, not -1"},
      {train + "--solver gd --iterations 3000000000", {{"data.csv", samples}}, 2, "--iterations: must be a whole number from 0 to 2147483647, not 3000000000"},
      {train + "--features x1 --exclude x2", {{"data.csv", samples}}, 2, "--features excludes --exclude"},
      {train + "--features x1,nope", {{"data.csv", samples}}, 1, "data.csv:1: --features names \"nope\", which is not a column; the header has \"x1\", \"x2\", \"y\""},
      {train + "--features y", {{"data.csv", samples}}, 1, "data.csv:1: --features names \"y\", which is the target"},
      {train + "--features x2,x2", {{"data.csv", samples}}, 1, "data.csv:1: --features names \"x2\" twice"},
      {train + "--exclude nope", {{"data.csv", samples}}, 1, "data.csv:1: --exclude names \"nope\", which is not a column"},
      // A weight overflows at iteration 161 (the cost long before, at 80, which a history
      // measures): the run fails, and no model or history appears.
      {train + "--solver gd --learning-rate 50 --quiet --history h.csv", {{"data.csv", samples}}, 1, "linreg: data.csv: training diverged at iteration 161 (the weight of \"x1\" became -inf); try a smaller --learning-rate, or --learning-rate auto"},
      {train + "--solver gd --learning-rate 50 --quiet", {{"data.csv", samples}}, 1, "linreg: data.csv: training diverged at iteration 161 (the weight of \"x1\" became -inf)"},
      {train + "--learning-rate 0.5", {{"data.csv", samples}}, 2, "linreg: --learning-rate is an option of gradient descent, and the default solver is exact: add --solver gd"},
      {train + "--history h.csv", {{"data.csv", samples}}, 2, "linreg: --history is an option of gradient descent"},
      {"train data.csv --model data.csv", {{"data.csv", samples}}, 1, "linreg: --model data.csv is the same file as the data data.csv; nothing was written"},
      {"train data.csv --model sub/../data.csv", {{"data.csv", samples}}, 1, "--model sub/../data.csv is the same file as the data data.csv"},
      {train + "--solver gd --history model.json", {{"data.csv", samples}}, 1, "--history model.json is the same file as --model model.json"},
      {"train data.csv --model new.json --solver gd --history ./new.json", {{"data.csv", samples}}, 1, "--history ./new.json is the same file as --model new.json"},
      {"predict data.csv --model good.json --output data.csv", {{"data.csv", samples}}, 1, "--output data.csv is the same file as the data data.csv"},
      {"predict data.csv --model good.json --output good.json", {{"data.csv", samples}}, 1, "--output good.json is the same file as the model good.json"},
      {"train data.csv", {{"data.csv", samples}}, 2, "--model is required"},
      {"fit data.csv --model model.json", {{"data.csv", samples}}, 2, "linreg: "},
      {"", {}, 2, "linreg: A subcommand is required"},
      {"summary old.json", {{"old.json", kOldModel}}, 1, "linreg: old.json: the model holds no statistics; train it again with --solver exact to keep them"},
      {"predict data.csv --model old.json --interval 0.95", {{"data.csv", samples}, {"old.json", kOldModel}}, 1, "linreg: old.json: the model holds no statistics"},
      {"summary missing.json", {}, 1, "linreg: missing.json: cannot open"},
      {"summary good.json --level 1", {}, 2, "--level: must be a number strictly between 0 and 1, not 1"},
      {"summary good.json --level 95", {}, 2, "--level: must be a number strictly between 0 and 1, not 95"},
      {predict + "--interval 0", {{"data.csv", samples}}, 2, "--interval: must be a number strictly between 0 and 1, not 0"},
      {predict + "--interval nan", {{"data.csv", samples}}, 2, "--interval: must be a number strictly between 0 and 1, not nan"},
  };
  // clang-format on
  fs::create_directory(dir_ / "sub");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " → " + c.message);
    // Some cases are about a file that does not exist, so what an earlier case wrote under these
    // two names must not remain.
    fs::remove(dir_ / "data.csv");
    fs::remove(dir_ / "old.json");
    // Written again for each case, because a case may have replaced it with a damaged model. The
    // files of the case itself come last and so win over this one.
    put(dir_ / "good.json", good);
    // Both names hold a known text before the command runs. An output that was opened and emptied,
    // or written in part before the error was found, shows up as a change in that text, which an
    // absent file would not reveal.
    put(dir_ / "model.json", "precious model");
    put(dir_ / "out.csv", "precious predictions");
    for (const auto& [name, text] : c.files) put(dir_ / name, text);

    const Outcome run = linreg(c.args);
    EXPECT_EQ(run.status, c.status);
    // Nothing may reach standard output either, even where the error lies in the third block and
    // the predictions of the first two could have been printed by then.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    if (c.status == 1) {
      EXPECT_EQ(lines(run.err).size(), 1U) << run.err;
    } else {
      EXPECT_NE(run.err.find("usage: linreg train"), std::string::npos) << run.err;
    }
    EXPECT_EQ(contents(dir_ / "model.json"), "precious model");
    EXPECT_EQ(contents(dir_ / "out.csv"), "precious predictions");
    // The names that may be in the folder afterwards: those put there for every case, those of the
    // case itself, and the two that linreg() writes. Anything else was created by the failed run,
    // be it a temporary file, a history or a model under a new name.
    std::set<std::string> before = {"samples.csv", "good.json", "model.json", "out.csv", "sub"};
    for (const auto& [name, text] : c.files) {
      EXPECT_EQ(contents(dir_ / name), text) << name;
      before.insert(name);
    }
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(before.count(name) == 1 || name == "stdout.txt" || name == "stderr.txt")
          << "left behind: " << name;
    }
  }
}

TEST_F(Linreg, StandardOutputThatCannotBeWrittenFailsTheCommandAndWritesNoFile) {
  put(dir_ / "samples.csv", "x1,x2,y\n1,2,5\n2,3,7\n3,4,9\n");
  ASSERT_EQ(linreg("train samples.csv --model good.json --quiet").status, 0);
  // These commands would all succeed with a working standard output. /dev/full accepts being
  // opened and fails every write for want of space, so the only thing wrong is the writing itself,
  // including text that was buffered and goes out at the end.
  for (const std::string args :
       {"train samples.csv --model model.json", "train samples.csv --model model.json --solver gd",
        "predict samples.csv --model good.json", "evaluate samples.csv --model good.json",
        "summary good.json", "summary good.json --json", "--help", "--version"}) {
    SCOPED_TRACE(args);
    put(dir_ / "model.json", "precious model");
    // Builds the shell line by hand because linreg() would send standard output to a file that can
    // be written.
    const std::string command =
        "cd '" + dir_.string() + "' && '" LINREG_BINARY "' " + args + " >/dev/full 2>stderr.txt";
    const int raw = std::system(command.c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
    const std::vector<std::string> err = lines(contents(dir_ / "stderr.txt"));
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "linreg: standard output: cannot write: No space left on device");
    // Besides it, only gradient descent's warning that it stopped short.
    EXPECT_LE(err.size(), args.find("gd") != std::string::npos ? 2U : 1U);
    // The fit itself was fine, yet the old model must survive: train has to know that its report
    // went out before it puts the new model in place.
    EXPECT_EQ(contents(dir_ / "model.json"), "precious model");
  }
}

/// The temporary files a run left in `dir`.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST_F(Linreg, OutputsGoWhereTheyPointAndANamedDashIsStandardOutput) {
  const std::string samples = "x1,x2,y\n1,2,5\n2,3,7\n3,4,9\n";
  put(dir_ / "samples.csv", samples);
  // A real file with this name shows the difference: a run that took the dash for a file name
  // would read or overwrite it, and the check near the end of this part finds its text unchanged.
  put(dir_ / "-", "a file of that name");
  ASSERT_EQ(linreg("train samples.csv --model good.json --quiet").status, 0);
  const std::string model = contents(dir_ / "good.json");
  const std::string predictions = linreg("predict samples.csv --model good.json").out;

  // "-" is standard input for data and standard output for every file written.
  EXPECT_EQ(run("'" LINREG_BINARY "' train - --model - --quiet <samples.csv"), model);
  EXPECT_EQ(linreg("predict samples.csv --model good.json --output -").out, predictions);
  // The system's own link to standard output leads to the file it stands for, left a link.
  EXPECT_EQ(linreg("predict samples.csv --model good.json --output /dev/stdout").out, predictions);
  // Putting an output in place by renaming would set a plain file where the link was. That would
  // harm the whole system when the tests run with the rights to do so, so the link itself is
  // checked and not only the text that came out.
  EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
  const Outcome history = linreg("train samples.csv --model m.json --solver gd --history -");
  ASSERT_EQ(history.status, 0) << history.err;
  // The header and one line for each of the 1000 iterations that gradient descent runs when no
  // number is given. A single progress line among them would change the count.
  EXPECT_EQ(lines(history.out).size(), 1001U);  // its progress lines went to standard error
  EXPECT_NE(history.err.find("Cost at iteration 900: "), std::string::npos) << history.err;
  EXPECT_EQ(contents(dir_ / "-"), "a file of that name");
  // Two outputs cannot share standard output, since their texts would run into one another, so the
  // command is refused with status 1.
  EXPECT_EQ(linreg("train samples.csv --model - --solver gd --history -").status, 1);

  // A symbolic link is followed, and the file it leads to replaced: the link stays a link.
  fs::create_symlink("real.json", dir_ / "link.json");
  // real.json does not exist yet, so the link points at nothing when the command starts. Its
  // target is a relative name, which is resolved from the folder of the link, and the new file
  // must appear there.
  ASSERT_EQ(linreg("train samples.csv --model link.json --quiet").status, 0);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
  EXPECT_EQ(contents(dir_ / "real.json"), model);

  // A FIFO is written in place, once everything is done.
  ASSERT_EQ(mkfifo((dir_ / "out.fifo").c_str(), 0600), 0);
  const std::string reader =
      "cat '" + (dir_ / "out.fifo").string() + "' > '" + (dir_ / "got.txt").string() + "' &";
  // The reader has to be started first and in the background. Opening a FIFO for writing waits
  // until someone opens it for reading, so without it the predict below would never end, and a
  // reader in the foreground would wait for a writer in the same way.
  ASSERT_EQ(std::system(reader.c_str()), 0);
  ASSERT_EQ(linreg("predict samples.csv --model good.json --output out.fifo").status, 0);
  // cat may still be copying when linreg has ended, so the text is looked at every 10 ms for up to
  // 5 s. The loop ends as soon as the text is complete, and the check after it decides.
  for (int k = 0; k < 500 && contents(dir_ / "got.txt") != predictions; ++k) usleep(10000);
  EXPECT_EQ(contents(dir_ / "got.txt"), predictions);
  EXPECT_EQ(fs::status(dir_ / "out.fifo").type(), fs::file_type::fifo);
  // So is a device: /dev/null stays what it is.
  ASSERT_EQ(
      linreg("train samples.csv --model m.json --solver gd --quiet --history /dev/null").status, 0);
  // Had the history been renamed into place, the device would now be a regular file.
  EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);
}

TEST_F(Linreg, OutputsAreCommittedTogetherOrNotAtAll) {
  // The history cannot be written (a device that is always full): the model, renamed only
  // after every other output has gone out, stays as it was.
  put(dir_ / "samples.csv", "x1,x2,y\n1,2,5\n2,3,7\n3,4,9\n");
  put(dir_ / "model.json", "precious model");
  const Outcome run =
      linreg("train samples.csv --model model.json --solver gd --quiet --history /dev/full");
  EXPECT_EQ(run.status, 1);
  ASSERT_FALSE(lines(run.err).empty());
  // The last line is the one that counts, since gradient descent's warning may stand before it,
  // and --quiet does not hold that back.
  EXPECT_EQ(lines(run.err).back(), "linreg: /dev/full: cannot write: No space left on device");
  EXPECT_EQ(contents(dir_ / "model.json"), "precious model");
  EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
}

/// A linreg run in the background, killed and reaped if the test leaves it running.
class Running {
 public:
  // Starts the binary directly, without a shell, so that pid() is linreg's own process and a
  // signal sent to it reaches linreg. The constructor returns in the parent only: the child either
  // becomes linreg or ends.
  Running(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<char*> argv = {const_cast<char*>(LINREG_BINARY)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    // execv finds the end of the list by this null pointer. The other entries point into the
    // strings of args, so no string may change or go away before the call.
    argv.push_back(nullptr);
    pid_ = fork();
    // The parent leaves here, and so does a process whose fork failed, with pid_ at -1, which is
    // why the test checks pid() before it goes on. All that follows runs in the child. It must
    // leave through execv or _exit, because a return would set a second copy of the test runner
    // going.
    if (pid_ != 0) return;
    // Whatever this test runs under may ignore or block the signals the run is to get.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    // Blocked and ignored signals stay so across execv, which is why both are undone here and not
    // left to the new program. With SIGINT ignored, for instance, the run might outlive the signal
    // the test sends.
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
    // Opened before the change of folder below, so a dir given as a relative path still means the
    // same place.
    const int out = open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int in = open("/dev/null", O_RDONLY);
    // _exit ends the child without the exit handlers and stream buffers it copied from the test
    // runner, which exit would run and flush a second time. 127 is the status a shell gives for a
    // command it cannot run.
    if (chdir(dir.c_str()) != 0 || out < 0 || in < 0) _exit(127);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    // Standard error is made from the same open file as standard output, so the two share one
    // position and neither overwrites the other's text.
    dup2(out, STDERR_FILENO);
    execv(LINREG_BINARY, argv.data());
    // Reached only when execv has failed, as on success it does not return.
    _exit(127);
  }
  ~Running() {
    // The test for a positive number is essential: kill with -1 would signal every process this
    // user may signal, and -1 is what pid_ holds after a failed fork or once wait() has collected
    // the child.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait ends soon, and it leaves no zombie
      // behind.
      waitpid(pid_, nullptr, 0);
    }
  }
  // Two objects with the same process id would both kill and collect it, the second perhaps after
  // the system had given the id to another process.
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  /// Its status from waitpid, once it has ended within about 20 s; else -1.
  int wait() {
    for (int k = 0; k < 2000; ++k) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child still runs. Only its own id means that it
      // has ended and status is filled in.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been collected, so its id may be used again by the system. Clearing it
        // keeps the destructor from signalling a stranger.
        pid_ = -1;
        return status;
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(Linreg, ASignalRemovesTheTemporaryFilesAndEndsTheRunByThatSignal) {
  // Enough data for a team of two, so the signal may land on a thread that is not main's.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::string data = "a,b,c,d,y\n";
  for (int i = 0; i < 12500; ++i) {
    for (int j = 0; j < 5; ++j) data += formatNumber(value(rng)) + (j < 4 ? "," : "\n");
  }
  put(dir_ / "data.csv", data);

  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    put(dir_ / "model.json", "precious model");
    fs::remove(dir_ / "costs.csv");
    // The loop below waits for a line in this file. The text left by the run for the signal before
    // would satisfy it at once, and the new signal could then arrive before the new run had opened
    // anything.
    fs::remove(dir_ / "stdout.txt");
    // Two billion iterations do not end within the test, so the run can only stop by the signal.
    // The same number for --report-every leaves the report of iteration 0 as the one to wait for.
    // Both still fit the largest value the options take, 2147483647.
    Running run(dir_, {"train", "data.csv", "--model", "model.json", "--solver", "gd", "--history",
                       "costs.csv", "--threads", "2", "--iterations", "2000000000",
                       "--report-every", "2000000000"});
    ASSERT_GT(run.pid(), 0);
    // The first cost is printed once training has begun, long after the outputs are open.
    bool training = false;
    for (int k = 0; k < 2000 && !training; ++k) {
      training = contents(dir_ / "stdout.txt").find("Cost at iteration 0") != std::string::npos;
      if (!training) usleep(10000);
    }
    ASSERT_TRUE(training) << contents(dir_ / "stdout.txt");
    // One for the model and one for the history. This shows that there was something to remove,
    // without which the check for none after the signal would prove nothing.
    ASSERT_EQ(temporaries(dir_).size(), 2U);

    ASSERT_EQ(kill(run.pid(), signal), 0);
    const int status = run.wait();
    // The run must end by the signal itself and not exit with a status after cleaning up, so that
    // whoever started it, a shell for instance, can see that it was interrupted.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
    EXPECT_EQ(contents(dir_ / "model.json"), "precious model");
    EXPECT_FALSE(fs::exists(dir_ / "costs.csv"));
  }
}

void expectClose(double actual, double expected, const std::string& what) {
  // The tolerance is relative, one part in ten million of the expected value, so the same check
  // serves p-values near zero and large coefficients. fabs keeps it positive for a negative value,
  // and an expected 0 asks for exactly 0.
  EXPECT_NEAR(actual, expected, 1e-7 * std::fabs(expected)) << what;
}

/// Every figure of `summary --json`'s output against statsmodels' for case c at its level
/// `level`. Where the model kept a column statsmodels' fit left out as aliased (another
/// solver's pivoting may keep area_again and alias area), that column stands for the other.
void expectFigures(const std::string& out, const figures::Case& c, std::size_t level) {
  const nlohmann::json j = nlohmann::json::parse(out);
  for (const char* key : {"params", "bse", "tvalues", "pvalues", "conf_int"}) {
    // One entry for each feature, the aliased ones included, and one more for the constant.
    ASSERT_EQ(j.at(key).size(), c.features.size() + 1) << key;
  }
  std::size_t aliased = 0;
  for (const auto& [name, value] : j["bse"].items()) {
    // A null standard error marks a column that the fit left out as aliased. Its t value, p value
    // and interval must then be null as well, and the number of such columns must be that of the
    // reference, whichever of two equivalent columns was dropped.
    if (!value.is_null()) continue;
    ++aliased;
    EXPECT_TRUE(j["tvalues"][name].is_null() && j["pvalues"][name].is_null() &&
                j["conf_int"][name].is_null())
        << name;
  }
  EXPECT_EQ(aliased, c.aliased.size());
  for (const figures::Coefficient& want : c.coefficients) {
    std::string name = want.name;
    // The reference has its figures under area. Where this fit kept the twin column instead, area
    // is the one with a null error, so the same expected figures are looked up under area_again.
    if (j["bse"][name].is_null() && name == "area") name = "area_again";
    SCOPED_TRACE(name);
    expectClose(j["params"][name].get<double>(), want.params, "params");
    expectClose(j["bse"][name].get<double>(), want.bse, "bse");
    expectClose(j["tvalues"][name].get<double>(), want.tvalues, "tvalues");
    expectClose(j["pvalues"][name].get<double>(), want.pvalues, "pvalues");
    expectClose(j["conf_int"][name][0].get<double>(), want.lower[level], "conf_int lower");
    expectClose(j["conf_int"][name][1].get<double>(), want.upper[level], "conf_int upper");
  }
  const char* names[] = {"rsquared", "rsquared_adj", "fvalue",   "f_pvalue", "llf",
                         "aic",      "bic",          "df_model", "df_resid", "nobs"};
  // The names are matched with c.fit by position alone, so this list must keep the order in which
  // the figures are stored there. Entry 0 is rsquared, which other tests also read by its index.
  for (std::size_t k = 0; k < std::size(names); ++k) {
    expectClose(j.at(names[k]).get<double>(), c.fit[k], names[k]);
  }
}

/// The model of case c, fitted apart from the library's solver (tests/statistics_fit.h), with
/// its statistics, as train keeps them with --solver exact.
TrainedModel modelOf(const figures::Case& c) {
  const figures::Prepared d = figures::prepare(c);
  TrainedModel model;
  model.features = c.features;
  model.target = c.target;
  model.scaling = d.ranges;
  model.weights = d.fit.w;
  model.bias = d.fit.b;
  model.solver = "exact";
  model.training.rows = static_cast<long long>(d.m);
  // The cost is half the mean of the squared residuals, so the sum from the factor is divided by
  // 2m.
  model.training.cost = d.fit.factor.residualSquares / static_cast<double>(2 * d.m);
  model.training.rank = static_cast<long long>(d.fit.factor.rank);
  model.statistics = describeFit(d.fit.factor, d.fit.w, d.fit.b, d.fit.factor.residualSquares, d.m,
                                 d.targetMean, d.targetSquares, true);
  return model;
}

TEST_F(Linreg, SummaryAndIntervalsAgreeWithStatsmodels) {
  for (const figures::Case& c : figures::cases()) {
    SCOPED_TRACE(c.name);
    put(dir_ / "model.json", formatModel(modelOf(c)));
    // The level is an index into kLevels and, in step with it, into the lower and upper bounds
    // that each coefficient and each query carries. A new level would need an entry in all of
    // them.
    for (std::size_t level = 0; level < 2; ++level) {
      SCOPED_TRACE(figures::kLevels[level]);
      const Outcome json =
          linreg("summary model.json --json --level " + formatNumber(figures::kLevels[level]));
      ASSERT_EQ(json.status, 0) << json.err;
      expectFigures(json.out, c, level);

      // The prediction column is plain predict's, bit for bit.
      const std::string queries = std::string(LINREG_TESTS) + "/" + c.queries;
      const Outcome plain = linreg("predict '" + queries + "' --model model.json");
      const Outcome with = linreg("predict '" + queries + "' --model model.json --interval " +
                                  formatNumber(figures::kLevels[level]));
      ASSERT_EQ(with.status, 0) << with.err;
      const std::vector<std::string> p = lines(plain.out);
      const std::vector<std::string> q = lines(with.out);
      ASSERT_EQ(q.size(), c.intervals.size() + 1);
      EXPECT_EQ(q[0], c.target + ",lower,upper");
      for (std::size_t i = 0; i < c.intervals.size(); ++i) {
        SCOPED_TRACE("query " + std::to_string(i));
        // Each line is the prediction, the lower and the upper bound. The first field is compared
        // as text with the line of the plain run, so asking for an interval may not change even
        // its last digit. The other two are read as numbers and compared with a tolerance.
        const std::size_t first = q[i + 1].find(',');
        const std::size_t second = q[i + 1].find(',', first + 1);
        ASSERT_NE(second, std::string::npos) << q[i + 1];
        EXPECT_EQ(q[i + 1].substr(0, first), p[i + 1]);
        expectClose(number(p[i + 1]), c.intervals[i].mean, "mean");
        expectClose(number(q[i + 1].substr(first + 1, second - first - 1)),
                    c.intervals[i].lower[level], "obs_ci_lower");
        expectClose(number(q[i + 1].substr(second + 1)), c.intervals[i].upper[level],
                    "obs_ci_upper");
      }
    }
    // The text: a row per coefficient, the aliased marked, the level's columns named.
    const Outcome text = linreg("summary model.json");
    ASSERT_EQ(text.status, 0) << text.err;
    // The summary's lower bound is headed by its tail probability. With no --level given that is
    // 0.025, half of what a level of 0.95 leaves out.
    EXPECT_NE(text.out.find("[0.025"), std::string::npos) << text.out;
    for (const std::string& name : c.features) {
      bool aliased = false;
      for (const std::string& a : c.aliased) aliased = aliased || a == name;
      // The line end before the name and the space after it are part of the search, so area is not
      // found inside the row of area_again.
      const std::size_t at = text.out.find("\n" + name + " ");
      ASSERT_NE(at, std::string::npos) << name << "\n" << text.out;
      // Cuts out that one row: it starts after the line end at which the search matched and stops
      // before the next. Looking in the whole text would find the mark of another coefficient.
      const std::string row = text.out.substr(at + 1, text.out.find('\n', at + 1) - at - 1);
      EXPECT_EQ(row.find("(aliased)") != std::string::npos, aliased) << row;
    }
  }
}

TEST_F(Linreg, HugeTargetsGiveTheFiguresOfTheHousesScaled) {
  // The houses with every price times 2^660 (near 1e200, whose squares no double holds). A
  // least-squares fit is linear in the targets, and scaling by a power of two is exact, so
  // every coefficient, standard error, interval and prediction must be the houses' own times
  // 2^660, and every ratio (t, p, R², F) the houses' own, to the bit.
  const double scale = std::ldexp(1.0, 660);
  std::ifstream in(std::string(LINREG_TESTS) + "/../examples/houses.csv");
  std::string line;
  std::getline(in, line);
  std::string houses = line + "\n";
  std::string huge = line + "\n";
  while (std::getline(in, line)) {
    // The price is the last column, so everything up to the last comma is copied as text and only
    // the price is multiplied. The features of both files are therefore identical to the byte.
    const std::size_t comma = line.rfind(',');
    houses += line + "\n";
    huge += line.substr(0, comma + 1) + formatNumber(number(line.substr(comma + 1)) * scale) + "\n";
  }
  put(dir_ / "houses.csv", houses);
  put(dir_ / "huge.csv", huge);
  for (const char* name : {"houses", "huge"}) {
    const Outcome train = linreg(std::string("train ") + name + ".csv --model " + name + ".json");
    ASSERT_EQ(train.status, 0) << train.err;
  }
  const nlohmann::json a = nlohmann::json::parse(linreg("summary houses.json --json").out);
  const nlohmann::json b = nlohmann::json::parse(linreg("summary huge.json --json").out);
  // Both models are compared coefficient by coefficient with ==, after one multiplication by the
  // scale where the figure has the target's units. Of each interval the upper bound, index 1, is
  // compared.
  for (const auto& [coefficient, value] : a["params"].items()) {
    SCOPED_TRACE(coefficient);
    EXPECT_EQ(b["params"][coefficient].get<double>(), value.get<double>() * scale);
    EXPECT_EQ(b["bse"][coefficient].get<double>(), a["bse"][coefficient].get<double>() * scale);
    EXPECT_EQ(b["conf_int"][coefficient][1].get<double>(),
              a["conf_int"][coefficient][1].get<double>() * scale);
    EXPECT_EQ(b["tvalues"][coefficient], a["tvalues"][coefficient]);
    EXPECT_EQ(b["pvalues"][coefficient], a["pvalues"][coefficient]);
  }
  for (const char* figure : {"rsquared", "rsquared_adj", "fvalue", "f_pvalue"}) {
    EXPECT_EQ(b[figure], a[figure]) << figure;
  }
  // The log-likelihood moves by m log(2^660) (less 24 * 660 * log 2 = 10980.6).
  EXPECT_NEAR(b["llf"].get<double>(), a["llf"].get<double>() - 24 * 660 * std::log(2.0), 1e-6);
  const std::vector<std::string> p = lines(linreg("predict houses.csv --model houses.json "
                                                  "--interval 0.9")
                                               .out);
  const std::vector<std::string> q = lines(linreg("predict houses.csv --model huge.json "
                                                  "--interval 0.9")
                                               .out);
  ASSERT_EQ(p.size(), q.size());
  // Starts at 1 to pass over the header. The first field is the prediction and the text after the
  // last comma the upper bound. Both models predict the same houses, since only the targets
  // differed between the two files.
  for (std::size_t i = 1; i < p.size(); ++i) {
    const std::size_t comma = p[i].find(',');
    const std::size_t qcomma = q[i].find(',');
    EXPECT_EQ(number(q[i].substr(0, qcomma)), number(p[i].substr(0, comma)) * scale) << i;
    EXPECT_EQ(number(q[i].substr(q[i].rfind(',') + 1)),
              number(p[i].substr(p[i].rfind(',') + 1)) * scale)
        << i;
  }
  // Its mean squared error is no double: evaluate says so, exit 1, rather than print inf.
  const Outcome evaluate = linreg("evaluate huge.csv --model huge.json");
  EXPECT_EQ(evaluate.status, 1);
  EXPECT_EQ(evaluate.err,
            "linreg: huge.csv: the mean squared error is beyond a double's range: the residuals "
            "are too large to square\n");
}

TEST_F(Linreg, RidgeAndOldModelsSayWhatTheyCannotGive) {
  // Only two things are changed: l2 is set and the covariance is emptied. The weights and the rest
  // of the statistics remain those of the least-squares fit, so the parameters and R² can still be
  // compared with the reference below, while all that rests on the covariance must be refused or
  // null.
  TrainedModel ridge = modelOf(figures::cases().at(0));
  ridge.l2 = 0.5;
  ridge.statistics->covariance.clear();
  put(dir_ / "ridge.json", formatModel(ridge));
  const Outcome text = linreg("summary ridge.json");
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("No standard errors, tests or intervals: the model is ridge's (l2 = "
                          "0.5), and they hold for least squares only.\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("P>|t|"), std::string::npos) << text.out;
  const Outcome json = linreg("summary ridge.json --json");
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json j = nlohmann::json::parse(json.out);
  for (const char* key : {"bse", "tvalues", "pvalues", "conf_int"}) {
    for (const auto& [name, value] : j[key].items()) EXPECT_TRUE(value.is_null()) << key << name;
  }
  expectClose(j["params"]["area"].get<double>(), figures::cases().at(0).coefficients[1].params,
              "params");
  expectClose(j["rsquared"].get<double>(), figures::cases().at(0).fit[0], "rsquared");
  const std::string queries = std::string(LINREG_TESTS) + "/../examples/new_houses.csv";
  const Outcome interval = linreg("predict '" + queries + "' --model ridge.json --interval 0.9");
  EXPECT_EQ(interval.status, 1);
  EXPECT_EQ(interval.err,
            "linreg: ridge.json: no prediction intervals: the model is ridge's (l2 = 0.5), and "
            "they hold for least squares only\n");

  // A model from before statistics predicts as it always did.
  put(dir_ / "old.json", kOldModel);
  put(dir_ / "data.csv", "x2,x1\n4,3\n");
  const Outcome old = linreg("predict data.csv --model old.json");
  ASSERT_EQ(old.status, 0) << old.err;
  EXPECT_EQ(old.out, "y\n8\n");  // 5 + 1.5 * (3 - 1) / 2 + 1.5 * (4 - 2) / 2
}

// Waits for the exact solver: until it lands, train --solver exact fails "not built yet".
TEST_F(Linreg, TrainKeepsTheStatistics) {
  for (const figures::Case& c : figures::cases()) {
    SCOPED_TRACE(c.name);
    std::string features;
    // Joined with commas, and none before the first. Naming the features keeps them in the order
    // of the reference and leaves out any other column of the file.
    for (const std::string& f : c.features) features += (features.empty() ? "" : ",") + f;
    const Outcome train = linreg("train '" + std::string(LINREG_TESTS) + "/" + c.data +
                                 "' --model model.json --solver exact --quiet --target " +
                                 c.target + " --features " + features);
    ASSERT_EQ(train.status, 0) << train.err;
    const Outcome json = linreg("summary model.json --json");
    ASSERT_EQ(json.status, 0) << json.err;
    // Index 0 must be the level that summary uses when none is given, as the command above has no
    // --level.
    expectFigures(json.out, c, 0);
  }

  // Gradient descent's model, with the factor of its check against the optimum: SS_res of
  // its own parameters is 2m times its cost.
  const std::string houses = "'" + std::string(LINREG_TESTS) + "/../examples/houses.csv'";
  ASSERT_EQ(linreg("train " + houses +
                   " --model gd.json --solver gd --learning-rate 0.5 --iterations 2000 "
                   "--quiet")
                .status,
            0);
  const TrainedModel gd = parseModel(contents(dir_ / "gd.json"), "gd.json");
  ASSERT_TRUE(gd.statistics.has_value());
  // The cost is the sum of squares divided by 2m, and 48 is 2 times the 24 houses. The sum kept
  // must be that of gradient descent's own parameters and not of the optimum it was checked
  // against, which would be slightly smaller.
  EXPECT_EQ(gd.statistics->residualSquares, 48.0 * gd.training.cost);
  EXPECT_EQ(gd.statistics->rank, 4U);
  const Outcome gdSummary = linreg("summary gd.json");
  ASSERT_EQ(gdSummary.status, 0) << gdSummary.err;

  // Ridge: the fit's figures, no inference, and a worse fit than least squares'.
  ASSERT_EQ(
      linreg("train " + houses + " --model ridge.json --solver exact --l2 0.01 --quiet").status, 0);
  const Outcome ridge = linreg("summary ridge.json --json");
  ASSERT_EQ(ridge.status, 0) << ridge.err;
  const nlohmann::json j = nlohmann::json::parse(ridge.out);
  EXPECT_TRUE(j["bse"]["area"].is_null());
  // Least squares has the smallest sum of squared residuals there is for these columns, and so the
  // largest R². A penalised fit of the same data can only come out below it.
  EXPECT_LT(j["rsquared"].get<double>(), figures::cases().at(0).fit[0]);
}

TEST_F(Linreg, TablesFitAsStatsmodelsFormulasDo) {
  // tests/reference/tables.py: statsmodels' ols() (wls() for weights) of the same formulas on
  // the same files: categories, gaps, weights, no intercept, and two targets at once.
  for (const tables::Case& c : tables::cases()) {
    SCOPED_TRACE(c.name);
    const std::string data = "'" + std::string(LINREG_REFERENCE) + "/" + c.data + "'";
    const Outcome train = linreg("train " + data + " --model m.json --quiet " + c.options);
    ASSERT_EQ(train.status, 0) << train.err;
    const Outcome json = linreg("summary m.json --json");
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json all = nlohmann::json::parse(json.out);
    for (const tables::Target& target : c.targets) {
      SCOPED_TRACE(target.name);
      // Several targets' figures are each under the target's name.
      const nlohmann::json& j = c.targets.size() > 1 ? all[target.name] : all;
      // The count is checked as well as each name, so a level or column the reference does not
      // have cannot slip in unseen.
      EXPECT_EQ(j["params"].size(), target.params.size());
      for (const auto& [name, figures] : target.params) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(j["params"].contains(name)) << json.out;
        EXPECT_NEAR(j["params"][name].get<double>(), figures.first,
                    1e-9 * std::fabs(figures.first));
        // The tolerance needs no fabs here, as a standard error is never negative. In each pair
        // the first number is the coefficient and the second its standard error.
        EXPECT_NEAR(j["bse"][name].get<double>(), figures.second, 1e-9 * figures.second);
      }
      for (const auto& [name, value] : target.figures) {
        SCOPED_TRACE(name);
        EXPECT_NEAR(j[name].get<double>(), value, 1e-9 * std::fabs(value));
      }
    }
    const std::vector<TrainedModel> models = parseModels(contents(dir_ / "m.json"), "m.json");
    ASSERT_EQ(models.size(), c.targets.size());
    // The message names the file as linreg received it. data carries the single quotes that the
    // shell takes away, so its first and last characters are cut off for the comparison.
    if (c.options.find("--missing drop") != std::string::npos) {
      // 30 rows, of which 9 miss a value: said, and kept in the model file.
      EXPECT_EQ(train.err, "linreg: " + data.substr(1, data.size() - 2) +
                               ": left out 9 rows with a missing value\n");
      EXPECT_EQ(models[0].training.dropped, std::optional<long long>(9));
    }
    if (c.options.find("--no-intercept") != std::string::npos) {
      EXPECT_FALSE(models[0].intercept);
      EXPECT_EQ(models[0].bias, 0.0);
    }
  }
  // The model keeps its levels: predict encodes them as train did, keeps the columns asked
  // for beside each prediction, and refuses a level it never saw, or leaves it empty.
  const std::string panel = "'" + std::string(LINREG_REFERENCE) + "/tables_panel.csv'";
  ASSERT_EQ(linreg("train " + panel +
                   " --model panel.json --quiet --target invest --exclude year "
                   "--categorical firm")
                .status,
            0);
  put(dir_ / "new.csv",
      "year,firm,capital,value\n1950,Chrysler,100,1000\n1951,Acme,100,1000\n"
      "1952,\"US Steel\",100,1000\n");
  const Outcome unseen = linreg("predict new.csv --model panel.json");
  EXPECT_EQ(unseen.status, 1);
  EXPECT_EQ(unseen.err,
            "linreg: new.csv:3: column \"firm\": the level \"Acme\" is not one the model in "
            "panel.json was trained on; --missing drop leaves such rows out\n");
  const Outcome kept = linreg("predict new.csv --model panel.json --missing drop --keep year,firm");
  ASSERT_EQ(kept.status, 0) << kept.err;
  const std::vector<std::string> out = lines(kept.out);
  ASSERT_EQ(out.size(), 4U);
  EXPECT_EQ(out[0], "year,firm,invest");
  // Chrysler's prediction: const + its dummy + value and capital's terms, from the summary.
  const nlohmann::json p = nlohmann::json::parse(linreg("summary panel.json --json").out)["params"];
  // The prediction is rebuilt from the summary: the constant, the amount for this firm over the
  // level that has no column of its own, and the two slopes times the 1000 and 100 of the first
  // row.
  const double chrysler = p["const"].get<double>() + p["firm[T.Chrysler]"].get<double>() +
                          1000 * p["value"].get<double>() + 100 * p["capital"].get<double>();
  EXPECT_EQ(out[1].rfind("1950,Chrysler,", 0), 0U) << out[1];
  // "1950,Chrysler," is 14 characters long, so the number starts there. The tolerance is needed
  // because this sum is formed from coefficients in the data's units, not in the order predict
  // adds its terms.
  EXPECT_NEAR(number(out[1].substr(14)), chrysler, 1e-9 * std::fabs(chrysler));
  EXPECT_EQ(out[2], "1951,Acme,");
  EXPECT_EQ(out[3].rfind("1952,US Steel,", 0), 0U) << out[3];
}

TEST_F(Linreg, SeveralTargetsPredictEvaluateAndSummariseEachAsItsOwnModelWould) {
  // Two targets from one file: predict's columns, evaluate's figures and summary's tables are
  // each target's, to the bit what a model of that target alone gives; gradient descent's
  // history says whose each cost is.
  const std::string data = "'" + std::string(LINREG_REFERENCE) + "/tables_weighted.csv'";
  // Shared by all the training runs that are compared, so that the single models and the joint one
  // see the same columns and the same weights.
  const std::string features = " --features x1,x2,x3 --weights w";
  ASSERT_EQ(linreg("train " + data + " --model both.json --quiet --target y1,y2" + features).status,
            0);
  for (const char* t : {"y1", "y2"}) {
    ASSERT_EQ(
        linreg("train " + data + " --model " + t + ".json --quiet --target " + t + features).status,
        0);
  }
  const Outcome both = linreg("predict " + data + " --model both.json --interval 0.9");
  ASSERT_EQ(both.status, 0) << both.err;
  const Outcome y1 = linreg("predict " + data + " --model y1.json --interval 0.9");
  const Outcome y2 = linreg("predict " + data + " --model y2.json --interval 0.9");
  const std::vector<std::string> b = lines(both.out);
  const std::vector<std::string> one = lines(y1.out);
  const std::vector<std::string> two = lines(y2.out);
  ASSERT_EQ(b.size(), one.size());
  EXPECT_EQ(b[0], "y1,y1_lower,y1_upper,y2,y2_lower,y2_upper");
  // The joint line is the two single lines set side by side, compared as text, so the figures of
  // one target must not depend on the other being there.
  for (std::size_t i = 1; i < b.size(); ++i) EXPECT_EQ(b[i], one[i] + "," + two[i]) << i;

  const Outcome evaluated = linreg("evaluate " + data + " --model both.json");
  ASSERT_EQ(evaluated.status, 0) << evaluated.err;
  const std::string alone1 = linreg("evaluate " + data + " --model y1.json").out;
  const std::string alone2 = linreg("evaluate " + data + " --model y2.json").out;
  // The line with the number of rows is printed once for all targets. It is cut from the front of
  // the single outputs, and what is left of each goes under a heading with the target's name.
  const std::string rows = alone1.substr(0, alone1.find('\n') + 1);
  EXPECT_EQ(evaluated.out, rows + "target: y1\n" + alone1.substr(rows.size()) + "target: y2\n" +
                               alone2.substr(rows.size()));
  EXPECT_EQ(linreg("summary both.json").out,
            linreg("summary y1.json").out + "\n" + linreg("summary y2.json").out);

  ASSERT_EQ(linreg("train " + data +
                   " --model gd.json --target y1,y2 --features x1,x2 --solver gd "
                   "--iterations 3 --report-every 2 --history h.csv")
                .status,
            0);
  EXPECT_EQ(lines(contents(dir_ / "h.csv"))[0], "target,iteration,cost");
  EXPECT_EQ(lines(contents(dir_ / "h.csv"))[4].rfind("y2,0,", 0), 0U);
}

TEST_F(Linreg, TablesOfSeveralBlocksGiveTheWholeTablesAnswer) {
  // predict and evaluate read, predict and write streamRows(n) rows at a time. Over three
  // blocks, with rows missing a value on either side of each boundary, every byte predict
  // writes and every bit of evaluate's figures are those of the whole table at once.
  const std::size_t block = streamRows(2);
  const std::size_t m = 2 * block + 777;
  // Seven rows: the first and the last of the table and those on either side of both block
  // boundaries, or on them. The row count expected from evaluate further down is m less the size
  // of this set.
  const std::set<std::size_t> gaps = {0,         block - 1, block, block + 1, 2 * block - 1,
                                      2 * block, m - 1};
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> value(-99999, 99999);
  // Whole thousandths between -99.999 and 99.999. Each call moves the generator on, so the order
  // in which the cells are drawn is part of the data.
  const auto cell = [&] { return formatNumber(value(rng) / 1000.0); };
  std::string full = "id,a,b,y,z\n";
  std::string gappy = full;  // a cell missing in each row of gaps
  std::string kept = full;   // gappy without those rows
  std::vector<double> X;
  std::vector<double> y;
  for (std::size_t i = 0; i < m; ++i) {
    const std::string a = cell();
    const std::string b = cell();
    const std::string target = cell();
    const std::string row =
        "r" + std::to_string(i) + "," + a + "," + b + "," + target + "," + cell();
    full += row + "\n";
    // The cells are read back from their text, so the library gets the very doubles that the
    // command will parse. They are stored row by row, a before b, as the view over them below
    // expects.
    X.push_back(number(a));
    X.push_back(number(b));
    y.push_back(number(target));
    if (gaps.count(i) == 0) {
      gappy += row + "\n";
      kept += row + "\n";
      continue;
    }
    // A feature's cell, or (at the middle boundary) the target's, which only evaluate reads.
    std::string blank = row;
    // Finds the comma before the cell to blank. In the row at index block it is the last but one,
    // which stands before y, and in the other rows the first, which stands before a. For
    // "r5,1,2,3,4" that would be the comma before 3 and the comma before 1.
    const std::size_t comma = i == block ? blank.rfind(',', blank.rfind(',') - 1) : blank.find(',');
    const std::size_t end = blank.find(',', comma + 1);
    // Even rows get an empty cell and odd ones NA, so both ways of writing a missing value are met
    // near the boundaries.
    gappy += blank.replace(comma + 1, end - comma - 1, i % 2 == 0 ? "" : "NA") + "\n";
  }
  put(dir_ / "full.csv", full);
  put(dir_ / "gappy.csv", gappy);
  put(dir_ / "kept.csv", kept);
  ASSERT_EQ(linreg("train full.csv --model y.json --exclude id,z --target y --quiet").status, 0);
  ASSERT_EQ(linreg("train full.csv --model both.json --exclude id --target y,z --quiet").status, 0);

  // predict: the library's predictions of the whole table, written as predict writes them.
  const TrainedModel model = parseModel(contents(dir_ / "y.json"), "y.json");
  ASSERT_EQ(model.features, (std::vector<std::string>{"a", "b"}));
  LinearRegression lr;
  // The ranges go in along with the weights, so the rows can be handed over unscaled, as they
  // stand in the file.
  lr.setParameters(model.weights, model.bias, model.scaling);
  const std::vector<double> predicted = lr.predict(MatrixView::rowMajor(X.data(), m, 2));
  std::string expected = "y\n";
  for (const double p : predicted) expected += formatNumber(p) + "\n";
  const Outcome predict = linreg("predict full.csv --model y.json");
  ASSERT_EQ(predict.status, 0) << predict.err;
  EXPECT_TRUE(predict.out == expected);

  // evaluate: metricsOf the whole table's predictions, which tests/reference/metrics.py holds
  // to its sums in row order.
  const Metrics whole = metricsOf(predicted.data(), y.data(), m);
  const Outcome evaluate = linreg("evaluate full.csv --model y.json");
  ASSERT_EQ(evaluate.status, 0) << evaluate.err;
  EXPECT_EQ(evaluate.out, "rows: " + std::to_string(m) + "\nmse: " + formatNumber(whole.mse) +
                              "\nrmse: " + formatNumber(whole.rmse) + "\nmae: " +
                              formatNumber(whole.mae) + "\nr2: " + formatNumber(whole.r2) + "\n");
  put(dir_ / "predicted.csv", predict.out);
  const std::vector<std::string> reference =
      lines(run("'" LINREG_PYTHON3 "' '" LINREG_REFERENCE "/metrics.py' full.csv predicted.csv y"));
  ASSERT_EQ(reference.size(), 5U);
  EXPECT_EQ(reference[0], "rows: " + std::to_string(m));
  for (const auto& [k, figure] :
       {std::pair{std::size_t{1}, whole.mse}, std::pair{std::size_t{2}, whole.rmse},
        std::pair{std::size_t{3}, whole.mae}, std::pair{std::size_t{4}, whole.r2}}) {
    const std::size_t colon = reference[k].find(": ");
    EXPECT_EQ(std::strtod(reference[k].c_str() + colon + 2, nullptr), figure) << reference[k];
  }

  // Rows missing a value across the boundaries, several targets, intervals and a kept column:
  // the lines of pieces shorter than a block, each predicted whole, one after another.
  const std::string options = " --model both.json --missing drop --interval 0.9 --keep id";
  const Outcome gapped = linreg("predict gappy.csv" + options);
  ASSERT_EQ(gapped.status, 0) << gapped.err;
  const std::vector<std::string> rowsOfGappy = lines(gappy);
  // Two such pieces cover a few rows more than one block, so the borders between pieces drift away
  // from the block boundaries, and rows that meet at a boundary are here predicted within one
  // piece.
  const std::size_t piece = block / 2 + 3;
  std::string pieces;
  // Starts at 1, as entry 0 is the header, which is put at the top of every piece. The last piece
  // may be shorter.
  for (std::size_t i = 1; i < rowsOfGappy.size(); i += piece) {
    std::string text = rowsOfGappy[0] + "\n";
    for (std::size_t j = i; j < std::min(i + piece, rowsOfGappy.size()); ++j) {
      text += rowsOfGappy[j] + "\n";
    }
    put(dir_ / "piece.csv", text);
    const Outcome one = linreg("predict piece.csv" + options);
    ASSERT_EQ(one.status, 0) << one.err;
    // Each piece's output has a header of its own. The first is kept and those after it are cut
    // off up to their line end, so that the joined text has one, like the output of the whole
    // table.
    pieces += i == 1 ? one.out : one.out.substr(one.out.find('\n') + 1);
  }
  EXPECT_EQ(lines(gapped.out).front(), "id,y,y_lower,y_upper,z,z_lower,z_upper");
  // Row 0 lacks a feature. Its kept id is followed by six empty fields, the prediction and two
  // bounds for each of the two targets.
  EXPECT_EQ(lines(gapped.out)[1], "r0,,,,,,");
  EXPECT_TRUE(gapped.out == pieces);

  // evaluate leaves the rows out as if they were not there, bit for bit.
  const Outcome dropped = linreg("evaluate gappy.csv --model both.json --missing drop");
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  EXPECT_EQ(dropped.err, "linreg: gappy.csv: left out 7 rows with a missing value\n");
  EXPECT_EQ(dropped.out, linreg("evaluate kept.csv --model both.json").out);
  EXPECT_EQ(lines(dropped.out).front(), "rows: " + std::to_string(m - gaps.size()));
}

TEST_F(Linreg, AnyBlockOfRowsGivesTheWholeTablesTextFiguresAndErrors) {
  // The library's pipeline behind predict and evaluate, with blocks of a few rows: every
  // boundary falls between every two rows for some block size, and none changes a byte of the
  // text, a bit of a figure, or which error is reported.
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> value(-5.0, 5.0);
  std::string data = "k,a,b,y,z\n";
  constexpr std::size_t kRows = 23;
  for (std::size_t i = 0; i < kRows; ++i) {
    // Steep targets, so that rows far out predict beyond a double's range.
    const double a = value(rng);
    const double b = value(rng);
    const double x[] = {a, b, 1000 * (a + b) + value(rng), 1000 * (a - b) + value(rng)};
    // The kept column holds a comma inside quotes, so the reader must not split there, and predict
    // must put the quotes back when it writes the cell.
    data += "\"k," + std::to_string(i) + "\",";
    for (std::size_t j = 0; j < 4; ++j) {
      // Missing cells here and there: a feature's, or a target's.
      const bool gap = (i == 4 && j == 0) || (i == 5 && j == 1) || (i == 11 && j == 2) ||
                       (i == 17 && j == 3) || (i == 18 && j == 0) || (i == 22 && j == 1);
      data += (gap ? std::string("NA") : formatNumber(x[j])) + (j < 3 ? "," : "\n");
    }
  }
  put(dir_ / "data.csv", data);
  ASSERT_EQ(linreg("train data.csv --model m.json --exclude k --target y,z --missing drop --quiet")
                .status,
            0);
  const std::vector<TrainedModel> models = parseModels(contents(dir_ / "m.json"), "m.json");
  CsvFormat drop;
  drop.allowMissing = true;
  CsvFormat strict;
  strict.missingHint = "--missing drop leaves such rows out";
  // Gives either the whole text or the message of the error as one string, so that a single
  // comparison covers both outcomes. Text that was handed over before an error is discarded. rows
  // is the number of rows in a block, the one thing that must make no difference.
  const auto predicted = [&](const std::string& file, const CsvFormat& format, std::size_t rows,
                             int threads) {
    std::string text;
    try {
      predictTable(
          models, {(dir_ / file).string(), "m.json", format}, {"k"}, threads, 0.9,
          kCommandLineNames, [&](const std::string& t) { text += t; }, rows);
    } catch (const FileError& e) {
      return std::string("error: ") + e.what();
    }
    return text;
  };
  const auto evaluated = [&](const std::string& file, const CsvFormat& format, std::size_t rows,
                             int threads) {
    std::string text;
    try {
      const Evaluation e =
          evaluateTable(models, {(dir_ / file).string(), "m.json", format}, threads, rows);
      text = std::to_string(e.rows) + " " + std::to_string(e.left);
      for (const Metrics& f : e.metrics) {
        for (const double x : {f.mse, f.rmse, f.mae, f.r2}) text += " " + formatNumber(x);
      }
    } catch (const FileError& e) {
      return std::string("error: ") + e.what();
    }
    return text;
  };
  // The same table with a bad cell in row 15 and a figure no double holds in rows 8 and 20.
  std::vector<std::string> rows = lines(data);
  rows[9] = "far,1e308,1e308,1,1";
  rows[21] = "far,1e308,-1e308,1,1";
  std::string far;
  for (const std::string& row : rows) far += row + "\n";
  put(dir_ / "far.csv", far);
  rows[16] = "bad,1,x,1,1";
  std::string bad;
  for (const std::string& row : rows) bad += row + "\n";
  put(dir_ / "bad.csv", bad);

  // What each table gives read whole, one block of every row, on one thread.
  struct Expected {
    std::string file;
    // Points to drop or strict above, and the check for the complete table below goes by that
    // address.
    const CsvFormat* format;
    std::string predict;  // the start of the text, or of the error
    std::string evaluate;
  };
  const auto at = [&](const std::string& file, const std::string& line) {
    return "error: " + (dir_ / file).string() + ":" + line;
  };
  const std::string beyond = ": the prediction is beyond a double's range";
  const std::vector<Expected> expected = {
      {"data.csv", &drop, "k,y,y_lower,y_upper,z,z_lower,z_upper\n",
       std::to_string(kRows - 6) + " 6 "},
      {"data.csv", &strict, at("data.csv", "6: column \"a\""), at("data.csv", "6: column \"a\"")},
      {"far.csv", &drop, at("far.csv", "10") + beyond, at("far.csv", "10") + beyond},
      {"bad.csv", &drop, at("bad.csv", "17: column \"b\": \"x\""),
       at("bad.csv", "17: column \"b\": \"x\"")},
  };
  for (const Expected& e : expected) {
    // One block of all 23 rows on one thread sets the measure. Its own start is checked against
    // the case first, so that the comparisons below are not between equal but wrong answers.
    const std::string text = predicted(e.file, *e.format, kRows, 1);
    const std::string figures = evaluated(e.file, *e.format, kRows, 1);
    EXPECT_EQ(text.rfind(e.predict, 0), 0U) << text;
    EXPECT_EQ(figures.rfind(e.evaluate, 0), 0U) << figures;
    if (e.format == &drop && e.file == "data.csv") {
      // The header and 23 lines: the six rows with a missing cell keep their place in the output.
      // Row 4 is the fifth line after the header, with its key and six empty fields.
      ASSERT_EQ(lines(text).size(), kRows + 1) << text;
      EXPECT_EQ(lines(text)[5], "\"k,4\",,,,,,");
    }
    for (const std::size_t rowsAtATime : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                          std::size_t{5}, std::size_t{8}, std::size_t{0}}) {
      for (const int threads : {1, 3}) {
        SCOPED_TRACE(e.file + ", blocks of " + std::to_string(rowsAtATime) + ", " +
                     std::to_string(threads) + " threads");
        EXPECT_EQ(predicted(e.file, *e.format, rowsAtATime, threads), text);
        EXPECT_EQ(evaluated(e.file, *e.format, rowsAtATime, threads), figures);
      }
    }
  }
}

TEST_F(Linreg, OtherDelimitersReadAsTheirCommaTwin) {
  // The houses in ; | and tab, detected or named: the same model, byte for byte, and
  // predictions written in the input's own delimiter.
  std::ifstream in(std::string(LINREG_TESTS) + "/../examples/houses.csv");
  std::ostringstream text;
  text << in.rdbuf();
  const std::string houses = text.str();
  put(dir_ / "houses.csv", houses);
  ASSERT_EQ(linreg("train houses.csv --model comma.json --quiet").status, 0);
  const std::string comma = contents(dir_ / "comma.json");
  const std::string predictions = linreg("predict houses.csv --model comma.json").out;
  for (const auto& [delimiter, option] :
       {std::pair{';', ""}, std::pair{'\t', ""}, std::pair{'|', ""},
        std::pair{';', " --delimiter ';'"}, std::pair{'\t', " --delimiter tab"}}) {
    SCOPED_TRACE(std::string(1, delimiter) + option);
    std::string other = houses;
    // This replaces every comma in the file, so it relies on the houses having none inside a
    // field.
    std::replace(other.begin(), other.end(), ',', delimiter);
    put(dir_ / "other.csv", other);
    const Outcome train =
        linreg("train other.csv --model other.json --quiet" + std::string(option));
    ASSERT_EQ(train.status, 0) << train.err;
    // The model must not depend on how its table was separated, so even a record of the delimiter
    // in the file would fail here.
    EXPECT_EQ(contents(dir_ / "other.json"), comma);
    std::string expected = predictions;
    std::replace(expected.begin(), expected.end(), ',', delimiter);
    EXPECT_EQ(linreg("predict other.csv --model comma.json --interval 0.9").status, 0);
    EXPECT_EQ(linreg("predict other.csv --model comma.json").out, expected);
  }
}

TEST_F(Linreg, HelpAndVersionNeedNoReadme) {
  const Outcome help = linreg("--help");
  EXPECT_EQ(help.status, 0);
  // Only these words are looked for, so the help can be reworded as long as it still names every
  // command and the exit statuses.
  for (const char* word : {"train", "predict", "evaluate", "summary", "Exit status"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  const Outcome trainHelp = linreg("train --help");
  EXPECT_EQ(trainHelp.status, 0);
  for (const char* option : {"--model", "--target", "--learning-rate", "--iterations",
                             "--report-every", "--history", "--quiet", "--threads"}) {
    EXPECT_NE(trainHelp.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(linreg("--version").out, std::string("linreg ") + LINREG_VERSION + "\n");
}

namespace {

/// A model file with its record of the passes that read the table taken out.
std::string withoutPasses(std::string text) {
  // Cuts from the comma before the key up to the closing brace of the object, which stays. This
  // relies on the record being the last entry of its object and having no brace in its value. A
  // file with several targets may hold several records, so the search starts again after each cut
  // until none is left.
  for (std::size_t at = text.find(", \"passes\": "); at != std::string::npos;
       at = text.find(", \"passes\": ")) {
    text.erase(at, text.find_first_of("}", at) - at);
  }
  return text;
}

/// A table of 5000 rows (the last of the tree's leaves partial) for every way a fit reads its
/// rows: weights with some 0, two targets, a column twice another, a column with gaps.
std::string passesTable(std::size_t rows) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> value(-10.0, 10.0);
  std::string data = "a,b,c,d,twice,gaps,w,y,z\n";
  for (std::size_t i = 0; i < rows; ++i) {
    const double a = value(rng);
    const double b = value(rng);
    const double c = value(rng);
    // Rounded down to whole numbers from -10 to 9, so the column repeats its values and can also
    // serve as a categorical one.
    const double d = std::floor(value(rng));
    // Every seventh row has a weight of 0, and the rest are made positive, as a negative weight is
    // an error.
    const double w = i % 7 == 3 ? 0.0 : std::fabs(value(rng));
    const double y = 3.0 + 2.0 * a - b + 0.25 * c + value(rng) / 10.0;
    // The column twice is exactly two times a, so a fit that has both is short of full rank. z
    // depends on the product of a and b, which no linear fit of these columns can match, so its
    // residuals are large next to those of y.
    data += formatNumber(a) + "," + formatNumber(b) + "," + formatNumber(c) + "," +
            formatNumber(d) + "," + formatNumber(2.0 * a) + "," +
            (i % 11 == 5 ? std::string("NA") : formatNumber(value(rng))) + "," + formatNumber(w) +
            "," + formatNumber(y) + "," + formatNumber(a * b + value(rng)) + "\n";
  }
  return data;
}

}  // namespace

TEST_F(Linreg, ATableTooLargeForMemoryIsReadInPassesToTheSameModelFile) {
  put(dir_ / "data.csv", passesTable(20000));
  put(dir_ / "one_leaf.csv", passesTable(300));
  const std::string numbers = " --features a,b,c,d";
  // A budget of 1 byte packs a leaf at a time; 1 MB, a few (a leaf is about 50 kB), and still
  // too little for the whole copy of 20000 rows.
  const std::vector<const char*> budgets = {"1", "1000000"};
  struct Case {
    const char* name;
    std::string args;
    std::vector<const char*> budgets;
  };
  const std::vector<Case> cases = {
      {"plain", "data.csv --target y" + numbers, budgets},
      {"read serially", "data.csv --target y --threads 1" + numbers, budgets},
      {"weights, some 0", "data.csv --target y --weights w" + numbers, budgets},
      {"no intercept", "data.csv --target y --no-intercept" + numbers, budgets},
      {"weighted, no intercept", "data.csv --target y --weights w --no-intercept" + numbers,
       budgets},
      {"two targets", "data.csv --target y,z --weights w" + numbers, budgets},
      {"ridge", "data.csv --target y,z --l2 0.5" + numbers, budgets},
      {"positive", "data.csv --target z --positive" + numbers, budgets},
      {"missing dropped", "data.csv --target y --missing drop --features a,gaps,b", budgets},
      {"rank-deficient", "data.csv --target y --features a,b,twice", budgets},
      {"one leaf", "one_leaf.csv --target y --weights w" + numbers, {"1"}},
  };
  for (const Case& c : cases) {
    for (const char* budget : c.budgets) {
      SCOPED_TRACE(std::string(c.name) + ", budget " + budget);
      // The measure is a run without the budget, which therefore must not be set yet. The variable
      // is set for the second run alone and taken away directly after it, so the predictions below
      // also run without it.
      const Outcome inMemory = linreg("train " + c.args + " --model memory.json --quiet");
      ASSERT_EQ(inMemory.status, 0) << inMemory.err;
      ASSERT_EQ(setenv("LINREG_TEST_MEMORY_BUDGET", budget, 1), 0);
      const Outcome streamed = linreg("train " + c.args + " --model passes.json --quiet");
      ASSERT_EQ(unsetenv("LINREG_TEST_MEMORY_BUDGET"), 0);
      ASSERT_EQ(streamed.status, 0) << streamed.err;
      EXPECT_EQ(streamed.err, inMemory.err);
      const std::string memory = contents(dir_ / "memory.json");
      const std::string passes = contents(dir_ / "passes.json");
      // These two lines show that the runs really went different ways. Were the budget not heeded,
      // both files would come from memory and agree for no good reason.
      EXPECT_EQ(memory.find("\"passes\""), std::string::npos);
      EXPECT_NE(passes.find("\"passes\": "), std::string::npos);
      EXPECT_EQ(withoutPasses(passes), memory);
      // The record loads, and predicts what the model in memory does.
      const Outcome predict = linreg("predict " + std::string(c.args.substr(0, c.args.find(' '))) +
                                     " --model passes.json --missing drop --output p.csv");
      const Outcome predictMemory =
          linreg("predict " + std::string(c.args.substr(0, c.args.find(' '))) +
                 " --model memory.json --missing drop --output q.csv");
      EXPECT_EQ(predict.status, 0) << predict.err;
      EXPECT_EQ(contents(dir_ / "p.csv"), contents(dir_ / "q.csv"));
    }
  }
}

TEST_F(Linreg, WhatCannotBeReadInPassesSaysSoAndNamesTheLimit) {
  put(dir_ / "data.csv", passesTable(3000));
  put(dir_ / "model.json", "untouched");
  struct Case {
    const char* name;
    std::string command;
    const char* says;
  };
  // Whole shell commands and not argument lists, because one of them feeds the table through a
  // pipe, which cannot be read from the start again.
  const std::vector<Case> cases = {
      {"gradient descent",
       "'" LINREG_BINARY "' train data.csv --model model.json --solver gd --features a,b",
       "gradient descent needs the data in memory"},
      {"standard input",
       "cat data.csv | '" LINREG_BINARY "' train - --model model.json --features a,b",
       "standard input cannot be read twice"},
      {"categorical",
       "'" LINREG_BINARY "' train data.csv --model model.json --categorical d --features a,d",
       "categorical columns need the data in memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable is exported so that it reaches linreg on the right side of the pipe: set in
    // front of the command it would apply to cat alone. It lives in the shell started here and
    // ends with it. The status of a pipe is that of its last command, which is linreg.
    const std::string line = "cd '" + dir_.string() +
                             "' && export LINREG_TEST_MEMORY_BUDGET=1000 && " + c.command +
                             " >out.txt 2>err.txt";
    const int raw = std::system(line.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    const std::string err = contents(dir_ / "err.txt");
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_NE(err.find("by the test's budget of 1000 bytes"), std::string::npos) << err;
    // One line end means one line of error: the reason and the limit that was passed stand in the
    // same message.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(contents(dir_ / "model.json"), "untouched");
  }
}

TEST_F(Linreg, EvaluateWhoseRowsCannotGoToATemporaryFileSaysSoAndPrintsNothing) {
  // Past a bound of 1 KiB, evaluate keeps its rows in a file in $TMPDIR: where none can be
  // made, or the file cannot grow (a limit on file sizes, whose signal the shell ignores),
  // it fails naming the directory, prints no figure and leaves no file there.
  put(dir_ / "data.csv", passesTable(3000));
  ASSERT_EQ(linreg("train data.csv --model m.json --quiet --features a,b").status, 0);
  fs::create_directory(dir_ / "tmp");
  struct Case {
    const char* name;
    std::string tmpdir;
    const char* limit;  // the shell's ulimit -f, in blocks of 512 bytes
    std::string says;
  };
  const std::string rows = "the rows' predictions and targets";
  const std::vector<Case> cases = {
      {"no such directory", "none", "unlimited",
       "linreg: cannot make a temporary file in none for " + rows + ": No such file or directory"},
      {"no room", "tmp", "1",
       "linreg: cannot keep " + rows + " in a temporary file in tmp: File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An ignored signal stays ignored in the programs the shell starts. Passing the size limit
    // then makes the write fail with an error linreg can report, where the signal would have ended
    // it without a word. Both settings last only as long as this shell. The limit also holds for
    // err.txt, which the one line expected there easily fits.
    const std::string line = "cd '" + dir_.string() + "' && trap '' XFSZ && ulimit -f " + c.limit +
                             " && TMPDIR=" + c.tmpdir +
                             " LINREG_TEST_METRICS_BYTES=1024 '" LINREG_BINARY
                             "' evaluate data.csv --model m.json >out.txt 2>err.txt";
    const int raw = std::system(line.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_EQ(contents(dir_ / "err.txt"), c.says + "\n");
    EXPECT_EQ(contents(dir_ / "out.txt"), "");
    // The folder must be empty even where the file was made and then could not grow.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  }
}

TEST(TableInPasses, AFileThatChangesBetweenPassesIsRefused) {
  const fs::path path =
      fs::path(::testing::TempDir()) / ("in_passes_" + std::to_string(getpid()) + ".csv");
  const std::string table = passesTable(4000);
  struct Case {
    const char* name;
    std::string after;  // the file's text once the first pass has read it
  };
  const std::vector<Case> cases = {
      {"rows appended", table + table.substr(table.find('\n') + 1)},
      {"rows cut", table.substr(0, table.size() / 2)},
      {"the same bytes written again", table},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, since the case before has left its changed text under this path.
    put(path, table);
    ColumnChoice choice;
    choice.targets = {"y"};
    choice.features = {"a", "b"};
    FitOptions options;
    options.solver = Solver::Exact;
    // The first pass takes place here, in the constructor, so the file must be in place before
    // this line and may be changed only after it. A budget of 1 byte is too small for any table,
    // so the rows have to be read again later.
    TableInPasses passes(path.string(), choice, CsvFormat{}, true, options,
                         MemoryBudget{1, "a test's"}, 1);
    // Another inode, and for the same bytes another modification time.
    fs::remove(path);
    put(path, c.after);
    TrainingData& data = passes.data();
    // The refusal may come as any exception derived from std::exception, and its message is what
    // is checked. Getting past the call is the failure, as the model would then be made from two
    // different files.
    try {
      (void)passes.train({data.features, data.targets, ""}, kCommandLineNames);
      ADD_FAILURE() << "trained on a file that changed";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("the file changed"), std::string::npos) << e.what();
    }
  }
  fs::remove(path);
}

}  // namespace

}  // namespace linreg
