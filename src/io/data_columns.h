// m = rows of the data, n = features.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "design/design.h"
#include "io/csv_reader.h"
#include "io/input_file.h"
#include "io/trained_model.h"

namespace linreg {

/// Which columns of a table train a model: linreg train's --target, --features, --exclude,
/// --categorical and --weights.
struct ColumnChoice {
  std::vector<std::string> targets;  ///< empty: the last column
  /// Empty: every column but the targets, the weights and the excluded.
  std::vector<std::string> features;
  std::vector<std::string> exclude;
  std::vector<std::string> categorical;  ///< columns whose values are levels, not numbers
  std::string weights;                   ///< the column of each row's weight; empty: none
};

/// A table's training data, straight in the packed copy that training reads, and the names
/// and levels a model of it holds.
struct TrainingData {
  DesignBuilder rows{0};
  std::vector<std::string> features;  ///< one per column of the design, dummies included
  std::vector<Categorical> categorical;
  std::vector<std::string> targets;  ///< one per target of the design
  char delimiter = ',';
  long long dropped = 0;  ///< rows left out for a missing value (format.allowMissing)
};

/// Thrown by readTrainingData where the packed copy would take more than the bytes it was
/// allowed: about what it would take, from the rows read or the lines the file holds.
class CopyTooLarge : public std::runtime_error {
 public:
  explicit CopyTooLarge(std::uint64_t bytes)
      : std::runtime_error("the packed copy would not fit"), bytes_(bytes) {}
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_;
};

/// Reads the CSV table at `data` ("-": standard input) for training, a model with an intercept
/// or not. Each categorical column becomes a dummy feature per level but the first, in its
/// place among the features; with format.allowMissing a row missing a used value is left out
/// (and counted), otherwise it is an error; a row of weight 0 is left out of the fit. Throws
/// FileError naming the file, the line and the column. A regular file is parsed by up to
/// `threads` threads (0: as many as there are CPUs free), which change nothing read.
/// Where the copy would take more than `mostBytes` (from an estimate of the file's lines, or
/// as its rows come), or runs out of memory before that, throws CopyTooLarge.
[[nodiscard]] TrainingData readTrainingData(
    const std::string& data, const ColumnChoice& choice, const CsvFormat& format,
    bool intercept = true, int threads = 1,
    std::uint64_t mostBytes = std::numeric_limits<std::uint64_t>::max());

/// A row that enters a fit: its features, its targets and its weight (1 unweighted).
struct TrainingRow {
  const double* x;
  std::size_t features;
  const double* y;
  std::size_t targets;
  double weight;
};

/// Gets each row that enters a fit, in file order.
using TrainingRowHandler = std::function<void(const TrainingRow& row)>;

/// Reads the table as readTrainingData does, with its checks and messages, but keeps none of
/// its rows: each row that enters the fit goes to `onRow` instead, and the data returned has
/// names and counts alone (its rows empty). Categorical columns, whose dummies
/// need every level first, are refused (std::invalid_argument).
[[nodiscard]] TrainingData readTrainingRows(const std::string& data, const ColumnChoice& choice,
                                            const CsvFormat& format, bool intercept, int threads,
                                            const TrainingRowHandler& onRow);

/// The same for the table `in`, the bytes of the file `data` or some of them (a header and a
/// share of the lines), which messages name `data`.
[[nodiscard]] TrainingData readTrainingRows(const OffsetInput& in, const std::string& data,
                                            const ColumnChoice& choice, const CsvFormat& format,
                                            bool intercept, int threads,
                                            const TrainingRowHandler& onRow);

/// The same for a table split over several files, each with the same header: the rows of their
/// concatenation (the headers after the first left out), in order, read with the first file's
/// delimiter; a message names the file and its own line.
[[nodiscard]] TrainingData readTrainingData(const std::vector<std::string>& files,
                                            const ColumnChoice& choice, const CsvFormat& format,
                                            bool intercept, int threads);

/// The files that DATA arguments name: each as it is, or, where it names no file and holds *, ?
/// or [, the files it matches, in sorted order. Throws FileError for a pattern that matches
/// none.
[[nodiscard]] std::vector<std::string> expandDataFiles(const std::vector<std::string>& arguments);

/// A block of the rows of a table that a model reads, its features encoded as it was trained
/// on them: its numeric columns matched by name, its categorical ones expanded into their
/// dummies.
struct ModelRows {
  std::vector<double> values;     ///< each row's features, one row after another
  std::vector<double> targets;    ///< each row's targets, one row after another
  std::vector<long> lines;        ///< the line each row starts on
  std::vector<bool> missing;      ///< a used value missing, or a level the model never saw
  std::vector<std::string> kept;  ///< the kept columns' cells of each row, as written
  std::size_t m = 0;
  char delimiter = ',';
};

/// Gets each block of rows; what it holds is valid only during the call.
using ModelRowsHandler = std::function<void(const ModelRows& block)>;

/// Reads the CSV table at `data` for the features of `model` (read from `modelPath`, for
/// messages), with the columns `targets` too, and the cells of the columns `keep` as they are
/// written, and hands `onBlock` its rows in order, `blockRows` (at least 1) at a time, the
/// last block with the rest: memory follows the block, not the table. Throws FileError naming
/// a column the model needs, a level it never saw, or (without format.allowMissing) a missing
/// value, as the rows come (the blocks before it handed over), and once every row is read, if
/// the file changed while it was read; what onBlock throws reaches the caller as itself.
void readModelRows(const std::string& data, const TrainedModel& model, const std::string& modelPath,
                   const std::vector<std::string>& targets, const CsvFormat& format,
                   const std::vector<std::string>& keep, std::size_t blockRows,
                   const ModelRowsHandler& onBlock);

/// How readModelRows may read a regular file in pieces side by side, as readCsv does: each
/// piece's rows, as a block whose lines count from the piece's first line (1), go to `work` on
/// the member that parsed it, then to `hand` in file order, one at a time, and the errors they
/// hold after that; the rest of the table (from a line the serial reader takes over) goes to
/// onBlock, after every piece.
struct ModelRowsPieces {
  /// The most threads that read (0: as many as there are CPUs free); 1 reads serially.
  int threads = 1;
  /// The bytes of a piece; 0 for the default.
  std::size_t pieceBytes = 0;
  /// Told the slots, numbered from 0, before the first piece.
  std::function<void(std::size_t slots)> start;
  /// What is made of a piece, kept in its slot until it is handed.
  std::function<void(const ModelRows& piece, std::size_t slot)> work;
  /// The piece in `slot`, whose lines come after `before` lines of the file.
  std::function<void(const ModelRows& piece, long before, std::size_t slot)> hand;
};

/// readModelRows above, with a regular file's pieces read side by side.
void readModelRows(const std::string& data, const TrainedModel& model, const std::string& modelPath,
                   const std::vector<std::string>& targets, const CsvFormat& format,
                   const std::vector<std::string>& keep, std::size_t blockRows,
                   const ModelRowsHandler& onBlock, const ModelRowsPieces& pieces);

/// The same for the table `in`, the bytes of the file `data` or some of them (a header and a
/// share of its lines), which messages name `data`: read in pieces unless pieces.threads is 1.
void readModelRows(const OffsetInput& in, const std::string& data, const TrainedModel& model,
                   const std::string& modelPath, const std::vector<std::string>& targets,
                   const CsvFormat& format, const std::vector<std::string>& keep,
                   std::size_t blockRows, const ModelRowsHandler& onBlock,
                   const ModelRowsPieces& pieces);

}  // namespace linreg
