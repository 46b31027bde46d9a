#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace linreg {

/// Gets the header's column names and its line; returns the columns whose values each row
/// hands on, in the order it hands them. May throw FileError.
using ColumnChooser =
    std::function<std::vector<std::size_t>(const std::vector<std::string>& names, long line)>;

/// Gets one data row's values, in the chosen order, and the line the row starts on.
using RowHandler = std::function<void(const std::vector<double>& values, long line)>;

/// How lines become fields. Both give the same fields, rows and errors for every input;
/// libcsvOnly exists so that tests and the fuzzer can hold the fast one to that.
enum class CsvTokenizer { fast, libcsvOnly };

/// Reads a CSV table of numbers from `in`, streaming, and names it `source` in messages.
///
/// The first record is a header of unique, non-empty column names; every later record
/// must have one field per column. Fields are separated by commas and may be quoted as
/// RFC 4180 says (a quoted field may hold commas, doubled quotes and line breaks); lines
/// end in LF or CRLF, the last one may lack its end, blank lines are skipped and a UTF-8
/// byte-order mark is ignored. The chosen columns must hold finite numbers (see
/// parseNumber); the others may hold anything. Throws FileError naming the line, and
/// the column and text where one is to blame.
void readCsv(std::istream& in, const std::string& source, const ColumnChooser& chooseColumns,
             const RowHandler& onRow, CsvTokenizer tokenizer = CsvTokenizer::fast);

/// `name` as a CSV field: quoted, with its quotes doubled, only where it needs to be.
[[nodiscard]] std::string csvField(const std::string& name);

}  // namespace linreg
