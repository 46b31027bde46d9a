#pragma once

#include <string>
#include <string_view>

namespace linreg {

/// Whether `c` is a blank that may surround a cell: a space or a tab.
[[nodiscard]] inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

/// `text` without the blanks around it. Inline: the CSV reader calls it for every field.
[[nodiscard]] inline std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

/// The shortest text that reads back as exactly `v` (std::to_chars).
[[nodiscard]] std::string formatNumber(double v);

/// `v` with `digits` significant digits (printf's %g), for messages and tables; "nan" for NaN.
[[nodiscard]] std::string formatFigure(double v, int digits);

/// Why a cell is not a usable number, or ok.
enum class NumberStatus { ok, empty, notANumber, notFinite, outOfRange };

/// Reads `text` as a decimal number, in fixed or exponent form, whatever the locale.
/// Blanks (spaces and tabs) around it and a leading '+' are allowed; nan and inf are
/// not. A value too small for a double reads as the nearest one (0 or a subnormal).
[[nodiscard]] NumberStatus parseNumber(std::string_view text, double& value);

/// What is wrong with a cell of `status`, for a message that names it first.
[[nodiscard]] std::string describeProblem(NumberStatus status);

}  // namespace linreg
