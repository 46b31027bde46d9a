/*
 * Checks that trained models survive being written as JSON text and read back, that bad text is
 * refused with an exact message, and that file output and input guard against partial or changing
 * data. Most model tests start from awkwardModel() or modelWithStatistics(), format it, then
 * either compare the parsed result bit for bit or damage one piece of the text with edited() and
 * pass it to expectRefused(). The expected messages carry line numbers, so they depend on the
 * layout formatModel() writes. The last two tests work on real files in the temporary directory.
 */
#include "io/model_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/file_error.h"
#include "io/input_file.h"
#include "io/output_file.h"

namespace linreg {

namespace {

// Builds a valid model whose values are hard to write as text. Features, scaling and weights have
// four entries in the same order, and the refusal tests below search for these very names and
// numbers, so changing one here means changing their replacements too.
TrainedModel awkwardModel() {
  TrainedModel m;
  // The names hold a comma, quotes that JSON must escape, and a two-byte UTF-8 letter.
  m.features = {"x", "price, net", "say \"hi\"", "caf\xC3\xA9"};
  m.target = "y";
  // Signed zeros, a subnormal, the extremes and a value with 17 significant digits.
  m.scaling = {
      {-0.0, 0.0}, {0x1p-1074, 1e300}, {-std::numeric_limits<double>::max(), 0.1}, {3.0, 3.0}};
  m.weights = {-0.0, 0x1.efd58ac393195p+1, 1e-310, 123456789012345680000.0};
  m.bias = -5.149803447835611;
  m.training.learningRate = 0.01;
  m.training.iterations = 1000;
  m.training.rows = 5;
  m.training.cost = 0.004263958615005087;
  return m;
}

// Comparing with == would accept 0.0 for -0.0; comparing the bytes catches a lost sign as well as
// a lost last digit.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(TrainedModel, RoundTripsEveryBit) {
  const TrainedModel m = awkwardModel();
  const TrainedModel back = parseModel(formatModel(m), "m.json");
  EXPECT_EQ(back.features, m.features);
  EXPECT_EQ(back.target, m.target);
  // A fatal check, because the loop indexes both vectors by the same j.
  ASSERT_EQ(back.scaling.size(), m.scaling.size());
  for (std::size_t j = 0; j < m.scaling.size(); ++j) {
    EXPECT_TRUE(sameBits(back.scaling[j].minimum, m.scaling[j].minimum)) << j;
    EXPECT_TRUE(sameBits(back.scaling[j].maximum, m.scaling[j].maximum)) << j;
    EXPECT_TRUE(sameBits(back.weights[j], m.weights[j])) << j;
  }
  EXPECT_TRUE(sameBits(back.bias, m.bias));
  EXPECT_EQ(back.training.iterations, 1000);
  EXPECT_EQ(back.training.rows, 5);
  EXPECT_TRUE(sameBits(back.training.learningRate, 0.01));
  EXPECT_TRUE(sameBits(back.training.cost, m.training.cost));
  EXPECT_EQ(back.solver, "gd");
  // Fields that were never set must come back empty rather than as false or 0.
  EXPECT_FALSE(back.training.converged.has_value());
  EXPECT_FALSE(back.training.rank.has_value());

  // What the exact solver and a tolerance add, and a file from before either existed.
  TrainedModel exact = m;
  exact.solver = "exact";
  // A hexadecimal literal is exact in binary: 1.3125 / 128 = 0.01025390625.
  exact.l2 = 0x1.5p-7;
  exact.training.converged = false;
  exact.training.rank = 3;
  exact.training.passes = 5;  // read from its file in passes
  const TrainedModel exactBack = parseModel(formatModel(exact), "m.json");
  EXPECT_EQ(exactBack.training.passes, std::optional<long long>(5));
  EXPECT_NE(formatModel(exact).find("\"rank\": 3, \"passes\": 5}"), std::string::npos)
      << "passes comes last in training";
  EXPECT_EQ(exactBack.solver, "exact");
  EXPECT_TRUE(sameBits(exactBack.l2, exact.l2));
  EXPECT_EQ(exactBack.training.converged, std::optional<bool>(false));
  EXPECT_EQ(exactBack.training.rank, std::optional<long long>(3));
  std::string old = formatModel(m);
  // Cutting these two whole lines out of a current file imitates an older one. The reader must
  // then fall back to the solver "gd" and an l2 of 0, and the assertion stops the test if the
  // writer's layout no longer contains the lines.
  for (const std::string line : {"  \"solver\": \"gd\",\n", "  \"l2\": 0,\n"}) {
    ASSERT_NE(old.find(line), std::string::npos) << line;
    old.erase(old.find(line), line.size());
  }
  const TrainedModel oldBack = parseModel(old, "m.json");
  EXPECT_EQ(oldBack.solver, "gd");
  EXPECT_EQ(oldBack.l2, 0.0);
}

/// `text` with its first `from` replaced by `to`, which must be there.
std::string edited(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  // This check doesn't end the function, so a missing `from` is reported and the text is returned
  // unchanged.
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

/// A model file's text, and the message that refuses it.
struct Case {
  std::string text;
  std::string message;
};

/// Each case's text is refused with a message that starts with the case's, naming m.json.
void expectRefused(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      (void)parseModel(c.text, "m.json");
      // Reached only when parsing doesn't throw. The failure is recorded and the loop goes on, so
      // one run shows every case that is wrongly accepted.
      ADD_FAILURE() << "accepted";
    } catch (const FileError& e) {
      // Searching backwards from position 0 can match only at the start, so this is a "starts
      // with" test. It lets a case leave out the tail of a message, such as the upper bound after
      // "must lie between 0 and".
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0U) << e.what();
    }
  }
}

TEST(TrainedModel, RefusesWhatIsNotAModelItCanUse) {
  // Formatted once; the lambda passes a copy to each case, so a case differs from a valid file by
  // its own edit alone.
  const std::string good = formatModel(awkwardModel());
  const auto replaced = [&](const std::string& from, const std::string& to) {
    return edited(good, from, to);
  };
  const std::vector<Case> cases = {
      {"", "m.json:1: not a model file: the JSON is malformed"},
      {"{\n  \"format\": \"linreg-model\",\n  oops\n}",
       "m.json:3: not a model file: the JSON is malformed"},
      {"[1, 2]", "m.json: not a model file: the JSON is not an object"},
      {replaced("linreg-model", "other"),
       "m.json:2: not a model file: \"format\" is not \"linreg-model\""},
      {replaced("\"version\": 1", "\"version\": 4"),
       "m.json:3: the model file has format version 4, newer than this linreg reads (3)"},
      {replaced("\"version\": 1", "\"version\": 0"), "m.json:3: format version 0 does not exist"},
      {replaced("\"x\", ", ""), "m.json:6: \"scaling\" has 4 entries, but \"features\" has 3"},
      {replaced("\"bias\": -5.149803447835611", "\"bias\": 1e999"),
       "m.json: a number is not finite: number overflow parsing '1e999'"},
      {replaced("\"bias\": -5.149803447835611", "\"bias\": \"5\""),
       "m.json:13: \"bias\" is not a number"},
      {replaced("\"target\": \"y\"", "\"target\": \"\""), "m.json:5: \"target\" is empty"},
      {replaced("\"iterations\": 1000", "\"iterations\": -1"),
       "m.json:16: \"iterations\" must lie between 0 and"},
      {replaced("\"solver\": \"gd\"", "\"solver\": \"newton\""),
       "m.json:14: the solver \"newton\" is neither \"gd\" nor \"exact\""},
      {replaced("\"l2\": 0", "\"l2\": -1"), "m.json:15: \"l2\" is negative"},
      {replaced("\"cost\": 0.004263958615005087",
                "\"cost\": 0.004263958615005087, \"converged\": 1"),
       "m.json:16: \"converged\" is not true or false"},
      {replaced("\"features\": [\"x\"", "\"features\": [\"y\", \"y\""),
       "m.json:4: the feature \"y\" is named twice"},
      {replaced("{\"minimum\": 3, \"maximum\": 3}", "{\"minimum\": 4, \"maximum\": 3}"),
       "m.json:6: scaling entry 4: \"minimum\" is above \"maximum\""},
      {replaced(", \"cost\"", ", \"price\""), "m.json: the model has no \"cost\""},
      {replaced("\"cost\": 0.004263958615005087", "\"cost\": 0.004263958615005087, \"passes\": 1"),
       "m.json:16: \"passes\" must lie between 2 and"},
  };
  expectRefused(cases);
}

/// awkwardModel with statistics: p = 5 parameters of rank 3 on its 5 rows.
TrainedModel modelWithStatistics(bool covariance) {
  // Five parameters are the four weights plus the bias, which stands last. With rank 3 on 5 rows,
  // 5 - 3 = 2 residual degrees of freedom are written as "df_resid".
  TrainedModel m = awkwardModel();
  FitStatistics s;
  s.rows = 5;
  s.rank = 3;
  // Below the smallest positive double's precision, so the literal rounds to 2^-1074 itself.
  s.residualSquares = 0x1.3p-1074;
  s.targetMean = -0.0;
  s.targetSquares = 1e300;
  s.parameters = {0.1, -0.0, 0x1.efd58ac393195p+1, 0.0, -5.149803447835611};
  // The two aliased parameters are the ones held at zero, one of them negative, and leave 5 - 2 =
  // 3, the rank.
  s.aliased = {false, true, false, true, false};
  if (covariance) {
    // 25 entries are 5 rows of 5. Sevenths rarely end in binary, so they need their full digits in
    // the text; the second, 1/7, is written 0.14285714285714285, which a refusal case below
    // searches for.
    for (std::size_t k = 0; k < 25; ++k) s.covariance.push_back(static_cast<double>(k) / 7.0);
  }
  m.statistics = s;
  return m;
}

TEST(TrainedModel, KeepsTheStatisticsBitForBit) {
  for (const bool covariance : {true, false}) {
    SCOPED_TRACE(covariance ? "with a covariance" : "without one (ridge)");
    const TrainedModel m = modelWithStatistics(covariance);
    const std::string text = formatModel(m);
    EXPECT_NE(text.find("\"sigma2\": "), std::string::npos);
    const TrainedModel back = parseModel(text, "m.json");
    // Must be fatal, since the optional is dereferenced just below.
    ASSERT_TRUE(back.statistics.has_value());
    const FitStatistics& s = *m.statistics;
    const FitStatistics& b = *back.statistics;
    EXPECT_EQ(b.rows, 5U);
    EXPECT_EQ(b.rank, 3U);
    EXPECT_TRUE(sameBits(b.residualSquares, s.residualSquares));
    EXPECT_TRUE(sameBits(b.targetMean, s.targetMean));
    EXPECT_TRUE(sameBits(b.targetSquares, s.targetSquares));
    EXPECT_EQ(b.aliased, s.aliased);
    ASSERT_EQ(b.parameters.size(), s.parameters.size());
    for (std::size_t k = 0; k < s.parameters.size(); ++k) {
      EXPECT_TRUE(sameBits(b.parameters[k], s.parameters[k])) << k;
    }
    ASSERT_EQ(b.covariance.size(), s.covariance.size());
    for (std::size_t k = 0; k < s.covariance.size(); ++k) {
      EXPECT_TRUE(sameBits(b.covariance[k], s.covariance[k])) << k;
    }
    // Writing the parsed model again also covers fields that aren't compared one by one above.
    EXPECT_EQ(formatModel(back), text);
  }
  EXPECT_FALSE(parseModel(formatModel(awkwardModel()), "m.json").statistics.has_value());
}

// Models of several targets share their features, scaling and solver, which the file holds
// once (version 3); without an intercept the file says so (version 2 for one target), and a
// weighted model keeps its weights' column and their logarithms' sum. Each reads back bit for
// bit, and writes back the same text.
TEST(TrainedModel, SeveralTargetsNoInterceptAndWeightsRoundTrip) {
  TrainedModel a = modelWithStatistics(true);
  a.intercept = false;
  // A model without an intercept is accepted only with a bias of 0 and scaling minimums of 0, as
  // the refusals at the end of this test show, so awkwardModel's own values have to be replaced.
  a.bias = 0.0;
  for (ColumnRange& r : a.scaling) r = {0.0, 4.0};
  a.training.weights = "w";
  a.statistics->logWeightSum = -0x1.8p-3;
  a.statistics->intercept = false;
  // Copying keeps the features, scaling and solver equal, which formatModels() requires of models
  // in one file. Only the target, two weights and the statistics differ.
  TrainedModel b = a;
  b.target = "z, second";
  b.weights.front() = 0.5;
  b.weights.back() = -0x1.3p-9;
  // One target with statistics beside one without checks that their presence is kept per target.
  b.statistics.reset();

  const std::string one = formatModel(a);
  EXPECT_NE(one.find("\"version\": 2"), std::string::npos);
  EXPECT_NE(one.find("\"intercept\": false"), std::string::npos);
  const TrainedModel oneBack = parseModel(one, "m.json");
  EXPECT_FALSE(oneBack.intercept);
  EXPECT_EQ(oneBack.training.weights, std::optional<std::string>("w"));
  ASSERT_TRUE(oneBack.statistics.has_value());
  EXPECT_FALSE(oneBack.statistics->intercept);
  EXPECT_TRUE(sameBits(oneBack.statistics->logWeightSum, -0x1.8p-3));
  EXPECT_EQ(formatModel(oneBack), one);

  const std::string both = formatModels({a, b});
  EXPECT_NE(both.find("\"version\": 3"), std::string::npos);
  const std::vector<TrainedModel> back = parseModels(both, "m.json");
  ASSERT_EQ(back.size(), 2U);
  EXPECT_EQ(back[0].target, "y");
  EXPECT_EQ(back[1].target, "z, second");
  for (std::size_t t = 0; t < 2; ++t) {
    const TrainedModel& original = t == 0 ? a : b;
    EXPECT_EQ(back[t].features, original.features);
    EXPECT_FALSE(back[t].intercept);
    ASSERT_EQ(back[t].weights.size(), original.weights.size());
    for (std::size_t k = 0; k < original.weights.size(); ++k) {
      EXPECT_TRUE(sameBits(back[t].weights[k], original.weights[k])) << k;
    }
    EXPECT_EQ(back[t].statistics.has_value(), original.statistics.has_value());
    EXPECT_EQ(back[t].training.weights, std::optional<std::string>("w"));
  }
  EXPECT_EQ(formatModels(back), both);
  // The single-model reader refuses a file of two targets instead of returning the first.
  EXPECT_THROW((void)parseModel(both, "m.json"), FileError);
  TrainedModel other = b;
  // Features are stored once for the whole file, so a model with a different list can't be written
  // with the others.
  other.features.back() = "another";
  EXPECT_THROW((void)formatModels({a, other}), std::invalid_argument);

  // Takes the text as an argument because the cases edit two different files, the one-target and
  // the two-target text.
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return edited(std::move(text), from, to);
  };
  expectRefused({
      {replaced(one, "\"bias\": 0", "\"bias\": 1"),
       "m.json:14: a model without an intercept has a bias that is not 0"},
      {replaced(one, "{\"minimum\": 0,", "{\"minimum\": -1,"),
       "m.json:6: a model without an intercept has a scaling entry whose \"minimum\" is not 0"},
      {replaced(both, "\"target\": \"z, second\"", "\"target\": \"y\""),
       "m.json:14: the target \"y\" is named twice"},
  });
}

TEST(TrainedModel, RefusesStatisticsThatDisagreeWithTheModel) {
  // The covariance has to be present, since one case removes a number from it.
  const std::string good = formatModel(modelWithStatistics(true));
  const auto replaced = [&](const std::string& from, const std::string& to) {
    return edited(good, from, to);
  };
  // Some edits break two rules at once, and the message shows which is checked first: rank 6 also
  // contradicts "df_resid", as 5 - 6 is not 2, but the rank's bound is reported. In the last case
  // the old object moves under the key "other", so the JSON stays well formed and only the type of
  // "statistics" is wrong.
  const std::vector<Case> cases = {
      {replaced("\"df_resid\": 2", "\"df_resid\": 3"),
       "m.json:17: \"df_resid\" is 3, but the rows less the rank are 2"},
      {replaced("\"df_resid\": 2, \"rank\": 3", "\"df_resid\": 2, \"rank\": 6"),
       "m.json:17: \"rank\" is larger than 5"},
      {replaced("\"aliased\": [false, ", "\"aliased\": ["),
       "m.json:18: \"aliased\" has 4 entries, but the model has 5 parameters"},
      {replaced("\"aliased\": [false", "\"aliased\": [0"),
       "m.json:18: an entry of \"aliased\" is not true or false"},
      {replaced("\"parameters\": [0.1, ", "\"parameters\": ["),
       "m.json:19: \"parameters\" has 4 entries, but the model has 5 parameters"},
      {replaced("[0, 0.14285714285714285, ", "[0.14285714285714285, "),
       "m.json:20: \"covariance\" is not 5 rows of 5 numbers"},
      {replaced("\"target_ss\": 1e+300", "\"target_ss\": -1"),
       "m.json:17: a sum of squares is negative"},
      {replaced("\"residual_ss\": ", "\"residual\": "), "m.json: the model has no \"residual_ss\""},
      {replaced("\"statistics\": {", "\"statistics\": 3, \"other\": {"),
       "m.json:17: \"statistics\" is not an object"},
  };
  expectRefused(cases);
}

TEST(TrainedModel, RefusesANameOrANumberJsonCannotHold) {
  TrainedModel m = awkwardModel();
  // In UTF-8 the byte E9 opens a three-byte sequence, and here the string ends right after it.
  m.features[0] = "caf\xE9";  // Latin-1, not UTF-8
  EXPECT_THROW((void)formatModel(m), std::invalid_argument);
  for (const double bad :
       {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
    for (double TrainedModel::*field : {&TrainedModel::bias, &TrainedModel::l2}) {
      // The model is rebuilt before each bad value, so that an earlier one can't be what causes
      // the throw.
      m = awkwardModel();
      m.*field = bad;
      EXPECT_THROW((void)formatModel(m), std::invalid_argument);
    }
    m = awkwardModel();
    m.weights[2] = bad;
    EXPECT_THROW((void)formatModel(m), std::invalid_argument);
    m = awkwardModel();
    m.training.cost = bad;
    EXPECT_THROW((void)formatModel(m), std::invalid_argument);
  }
}

// Reads the whole file as raw bytes. A file that can't be opened gives an empty string, which the
// comparisons below would report as a mismatch.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OutputFile, ReplacesTheDestinationOnlyWhenCommitted) {
  const std::string dir = ::testing::TempDir();
  // The process id keeps test processes running side by side from sharing a file.
  const std::string path = dir + "output_file_test_" + std::to_string(getpid()) + ".txt";
  // The temporary stream closes at the end of the statement, so "old" is on disk before the next
  // step.
  std::ofstream(path) << "old";
  {
    // The inner scope destroys the object without a commit, which must leave the destination as it
    // was.
    OutputFile out(path);
    out.write("new, but never committed");
  }
  EXPECT_EQ(contents(path), "old");
  {
    OutputFile out(path);
    out.write("new");
    // Even after a write, readers of the path see the old text until the commit.
    EXPECT_EQ(contents(path), "old");
    out.commit();
  }
  EXPECT_EQ(contents(path), "new");
  std::remove(path.c_str());
  // A folder that doesn't exist is reported on construction, before anything is written.
  EXPECT_THROW(OutputFile(dir + "no/such/folder/file.txt"), FileError);
}

TEST(InputSnapshot, AFileThatChangesWhileItIsReadIsRefused) {
  const std::string path =
      ::testing::TempDir() + "input_snapshot_test_" + std::to_string(getpid()) + ".csv";
  struct Change {
    const char* name;
    void (*apply)(const std::string& path);
  };
  // The file starts with 12 bytes. The first change leaves 4 and the second makes 16, but the
  // replacement has the same 12 bytes of text, so neither size nor contents could reveal it.
  const Change changes[] = {
      {"truncated at a line", [](const std::string& p) { std::ofstream(p) << "a,b\n"; }},
      {"appended to", [](const std::string& p) { std::ofstream(p, std::ios::app) << "5,6\n"; }},
      {"replaced", [](const std::string& p) {
         std::ofstream(p + ".new") << "a,b\n1,2\n3,4\n";
         // The rename puts a different file under the same name, where writing in place would have
         // kept the old one.
         std::rename((p + ".new").c_str(), p.c_str());
       }}};
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Restores the starting text, because the previous pass left the file changed.
    std::ofstream(path) << "a,b\n1,2\n3,4\n";
    const InputSnapshot snapshot(path);
    // Shows that an untouched file passes, so the error expected below comes from the change.
    snapshot.requireUnchanged();
    change.apply(path);
    try {
      snapshot.requireUnchanged();
      ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()),
                path + ": the file changed while it was read; nothing was written");
    }
  }
  std::remove(path.c_str());
  InputSnapshot("-").requireUnchanged();  // standard input has nothing to compare
}

}  // namespace

}  // namespace linreg
