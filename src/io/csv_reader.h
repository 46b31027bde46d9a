#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace linreg {

/// How a table's text is read, beyond RFC 4180's rules.
struct CsvFormat {
  /// The field separator: ',', ';', '\t' or '|'; 0 detects it from the header and the first
  /// lines (detectDelimiter).
  char delimiter = 0;
  /// The cells, besides an empty one, that stand for a missing value.
  std::vector<std::string> missing = {"NA", "NaN", "nan", "null"};
  /// Whether a chosen cell may be missing (the row then says so); otherwise it is an error
  /// naming the row and the column, and how to drop such rows.
  bool allowMissing = false;
  /// What the error for a missing cell suggests ("--missing drop").
  std::string missingHint;
};

/// What a reader wants of the header's columns, by index: numbers, texts whose values are
/// levels of a category (a missing token stands for a missing value), and texts kept as they
/// are written. Columns named nowhere may hold anything.
struct ColumnPlan {
  std::vector<std::size_t> numbers;
  std::vector<std::size_t> levels;
  std::vector<std::size_t> texts;
  /// What the error for a text in a column of numbers suggests, with NAME standing for the
  /// column's name ("--categorical NAME or --exclude NAME"); empty for nothing.
  std::string textHint;
  /// Where set, told once before the rows come, where the reader can tell, about how many lines
  /// hold them (an estimate from samples of the file, rather high than low), and the threads
  /// that read them: so that where they go can make room at once.
  std::function<void(std::size_t lines, int threads)> expectLines;
};

/// One data row, in the plan's order: each number (NaN where missing), each level and each
/// text, whether a number or a level is missing, the line the row starts on, and the
/// delimiter the table is read with (so that a reader that writes as it reads need not wait
/// for readCsv's return to learn it).
struct CsvRow {
  const std::vector<double>& numbers;
  const std::vector<std::string>& levels;
  const std::vector<std::string>& texts;
  bool missing;
  long line;
  char delimiter;
};

/// Gets the header's column names and its line; returns the plan. May throw FileError.
using ColumnChooser = std::function<ColumnPlan(const std::vector<std::string>& names, long line)>;

/// Gets each data row.
using RowHandler = std::function<void(const CsvRow& row)>;

/// How lines become fields. Both give the same fields, rows and errors for every input;
/// libcsvOnly exists so that tests and the fuzzer can hold the fast one to that.
enum class CsvTokenizer { fast, libcsvOnly };

/// Reads a CSV table from `in`, streaming, and names it `source` in messages; returns the
/// delimiter it read with.
///
/// The first record is a header of unique, non-empty column names; every later record must
/// have one field per column. Fields are separated by the format's delimiter and may be
/// quoted as RFC 4180 says (a quoted field may hold delimiters, doubled quotes and line
/// breaks); lines end in LF or CRLF, the last one may lack its end, blank lines are skipped
/// and a UTF-8 byte-order mark is ignored. The plan's number columns must hold finite numbers
/// (see parseNumber), or cells the format counts as missing; the others may hold anything.
/// Throws FileError naming the line, and the column and text where one is to blame.
char readCsv(std::istream& in, const std::string& source, const CsvFormat& format,
             const ColumnChooser& chooseColumns, const RowHandler& onRow,
             CsvTokenizer tokenizer = CsvTokenizer::fast);

class OffsetInput;

/// The rows of one piece as a member of the team parsed them: each row's numbers in the plan's
/// order (NaN where missing), its levels and then its texts (levels + texts strings a row),
/// whether it is missing a value, and its line, counted from the piece's first line (1).
struct PieceRows {
  const double* numbers;
  std::size_t rows;
  std::size_t width;
  const std::string* strings;
  std::size_t levels;
  std::size_t texts;
  const long* lines;
  const unsigned char* missing;
  char delimiter;
};

/// What a reader does with whole pieces instead of their rows one at a time: work on each as
/// soon as a member has parsed it, side by side with the others, keeping what comes of it in
/// the piece's slot, then take the pieces in file order, one call at a time.
struct PieceHooks {
  /// Told the slots, numbered from 0, before the first piece.
  std::function<void(std::size_t slots)> start;
  /// On the member that parsed it; the slot is the piece's until hand returns.
  std::function<void(const PieceRows& rows, std::size_t slot)> work;
  /// In file order; the piece's lines come after `before` lines of the file.
  std::function<void(const PieceRows& rows, long before, std::size_t slot)> hand;
};

/// How a table that can be read at any offset is read in pieces side by side.
struct CsvPieces {
  /// The most threads that parse it (0: as many as there are CPUs free); 1 reads it serially.
  int threads = 1;
  /// The bytes of a piece; 0 for the default. Tests choose small ones.
  std::size_t pieceBytes = 0;
  /// Where set, the rows of the pieces go there instead of to onRow; the rows read serially
  /// (the whole table where it is not cut into pieces, and what follows a line that the
  /// serial reader takes over) still go to onRow, after every piece.
  const PieceHooks* hooks = nullptr;
};

/// Reads a CSV table as readCsv above does, with the same rows in the same order, the same
/// lines and the same errors. The lines after the header are cut into pieces at line ends and
/// parsed on a team of pieces.threads, and each piece's rows go to onRow in file order, one
/// call at a time but not always on the caller's thread. At the first line with a quote or a lone
/// carriage return, the read goes on serially from there: a piece cut inside a quoted field is
/// never used.
char readCsv(const OffsetInput& in, const std::string& source, const CsvFormat& format,
             const ColumnChooser& chooseColumns, const RowHandler& onRow, const CsvPieces& pieces);

/// The delimiter readCsv reads the table `in` with.
[[nodiscard]] char delimiterOf(const OffsetInput& in, const CsvFormat& format);

/// The delimiter of a table whose first lines are `start`: among ',', ';', '\t' and '|' (in
/// that order of preference), the one that splits the header into the most fields and every
/// complete line after it, up to 20, into as many, counted outside quotes; where none does
/// that, the one that splits the header into the most; ',' where none splits it at all.
[[nodiscard]] char detectDelimiter(const std::string& start);

/// `name` as a CSV field between `delimiter`s: quoted, with its quotes doubled, only where it
/// needs to be.
[[nodiscard]] std::string csvField(const std::string& name, char delimiter = ',');

}  // namespace linreg
