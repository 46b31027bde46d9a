/*
 * Checks the text form of doubles in both directions. parseNumber runs against a table of texts,
 * each with the status and value it must give; formatNumber is judged by parsing its output back
 * and comparing bits. The second test thus depends on parseNumber too, so a parsing error can fail
 * both.
 */
#include "io/number_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace linreg {

namespace {

TEST(ParseNumber, AcceptsDecimalAndExponentFormsOnly) {
  struct Case {
    const char* text;
    NumberStatus status;
    double value;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"0", NumberStatus::ok, 0.0},           {"-2.5", NumberStatus::ok, -2.5},
      {" +7 ", NumberStatus::ok, 7.0},        {"\t.5", NumberStatus::ok, 0.5},
      {"1e3", NumberStatus::ok, 1000.0},      {"6.25E-2", NumberStatus::ok, 0.0625},
      {"1e-400", NumberStatus::ok, 0.0},      {"4.9406564584124654e-324", NumberStatus::ok, 0x1p-1074},
      {"", NumberStatus::empty, 0},           {"  ", NumberStatus::empty, 0},
      {"abc", NumberStatus::notANumber, 0},   {"1,5", NumberStatus::notANumber, 0},
      {"0x10", NumberStatus::notANumber, 0},  {"1.5e", NumberStatus::notANumber, 0},
      {"+-1", NumberStatus::notANumber, 0},   {"+", NumberStatus::notANumber, 0},
      {"nan", NumberStatus::notFinite, 0},    {"-Infinity", NumberStatus::notFinite, 0},
      {"1e999", NumberStatus::outOfRange, 0}, {"-1e309", NumberStatus::outOfRange, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A value no case parses to, so the check below can tell an untouched output from one set to
    // 0: a refused text must leave v as it was.
    double v = -99.0;
    EXPECT_EQ(parseNumber(c.text, v), c.status);
    EXPECT_EQ(v, c.status == NumberStatus::ok ? c.value : -99.0);
  }
}

TEST(FormatNumber, ReadsBackAsTheSameBits) {
  std::mt19937_64 rng(7);
  std::vector<double> values = {0.0,  -0.0,      0.1,
                                1e23, 0x1p-1074, std::numeric_limits<double>::max()};
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double v = 0.0;
    std::memcpy(&v, &bits, sizeof v);
    // Random bits also give NaN, which differs from itself, and infinities, for which v - v is
    // NaN.
    if (v == v && v - v == 0.0) values.push_back(v);  // finite
  }
  for (const double v : values) {
    double back = 0.0;
    const std::string text = formatNumber(v);
    ASSERT_EQ(parseNumber(text, back), NumberStatus::ok) << text;
    // Bytes are compared because -0.0 == 0.0 holds, so == would miss a lost sign.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
  EXPECT_EQ(formatNumber(0.1), "0.1");
  EXPECT_EQ(formatNumber(14.834064163070874), "14.834064163070874");
}

}  // namespace

}  // namespace linreg
