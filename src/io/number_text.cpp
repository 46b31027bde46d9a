#include "io/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace linreg {

std::string formatNumber(double v) {
  // 24 characters hold the longest shortest form, such as -2.2250738585072014e-308.
  std::array<char, 32> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), v);
  return {text.data(), result.ptr};
}

std::string formatFigure(double v, int digits) {
  if (std::isnan(v)) return "nan";
  std::array<char, 32> text{};
  (void)std::snprintf(text.data(), text.size(), "%.*g", digits, v);
  return text.data();
}

NumberStatus parseNumber(std::string_view text, double& value) {
  text = trimBlanks(text);
  if (text.empty()) return NumberStatus::empty;
  // from_chars takes no '+', which spreadsheets and printf("%+g") write.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);

  double v = 0.0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec == std::errc::invalid_argument || ptr != end) return NumberStatus::notANumber;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow alike; strtod, in the "C" locale this
    // program never leaves, tells them apart and rounds an underflow correctly.
    const std::string copy(text);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return NumberStatus::outOfRange;
  }
  if (!std::isfinite(v)) return NumberStatus::notFinite;
  value = v;
  return NumberStatus::ok;
}

std::string describeProblem(NumberStatus status) {
  switch (status) {
    case NumberStatus::ok:
      return "is a number";
    case NumberStatus::empty:
      return "is empty";
    case NumberStatus::notANumber:
      return "is not a number";
    case NumberStatus::notFinite:
      return "is not a finite number";
    case NumberStatus::outOfRange:
      return "is out of the range of a double";
  }
  return "is not a number";
}

}  // namespace linreg
