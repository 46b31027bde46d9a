#pragma once

#include <cstddef>
#include <cstdint>

namespace linreg::internal {

/// `rows` as the 32-bit row count that training and the cost compute with. Throws
/// std::invalid_argument, naming `caller`, when twice the count (the cost's divisor) would
/// not fit in 32 bits.
[[nodiscard]] std::int32_t trainingRowCount(std::size_t rows, const char* caller);

/// Checks that there are rows and a target for each (exactly one each if `exact`; otherwise
/// targets beyond the rows are ignored), and returns trainingRowCount(rows, caller). Throws
/// std::invalid_argument, naming `caller`, where they fall short.
std::int32_t checkTrainingRows(std::size_t rows, std::size_t targets, bool exact,
                               const char* caller);

}  // namespace linreg::internal
