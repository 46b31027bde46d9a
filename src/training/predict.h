// m = rows to predict, n = features of the model.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/matrix_view.h"
#include "io/data_columns.h"
#include "io/trained_model.h"
#include "model/linear_regression.h"
#include "parallel/ranks.h"
#include "training/metrics.h"

namespace linreg {

/// The library's model of a trained one, predicting with up to `threads` threads.
[[nodiscard]] LinearRegression estimatorOf(const TrainedModel& model, int threads = 1);

/// Throws std::invalid_argument, saying why in the words of `names`, unless the model gives
/// prediction intervals: it holds statistics, of least squares, with residual degrees of
/// freedom.
void requireIntervals(const TrainedModel& model, const OptionNames& names);

/// Intervals at `level` for new observations at the raw rows of X (statsmodels' obs_ci_lower
/// and obs_ci_upper), about `predicted` (the model's predictions of them) into lower and
/// upper, m each. Throws std::invalid_argument as requireIntervals does, or for a level
/// outside (0, 1) or an X of another width.
void predictIntervals(const TrainedModel& model, const MatrixView& X, const double* predicted,
                      double level, double* lower, double* upper, const OptionNames& names);

/// One target's predictions for m rows, and the bounds of their intervals where asked for.
struct TargetPredictions {
  std::vector<double> values;
  std::vector<double> lower;  ///< empty without intervals
  std::vector<double> upper;
};

/// Each target's model's predictions for the raw rows of X, with up to `threads` threads, and
/// with level > 0 their intervals at that level. Throws as predictIntervals does.
[[nodiscard]] std::vector<TargetPredictions> predictEach(const std::vector<TrainedModel>& models,
                                                         const MatrixView& X, int threads,
                                                         double level, const OptionNames& names);

/// A row, outside those marked missing, with a figure that is not finite, and which figure:
/// "the prediction", "the interval's lower bound" or its upper one; row is m where none is.
struct NotFinite {
  std::size_t row;
  std::string what;
};
[[nodiscard]] NotFinite firstNotFinite(const std::vector<TargetPredictions>& predictions,
                                       const std::vector<bool>& missing);

/// The table that predictTable and evaluateTable read, and the model file it is read for.
struct TableSource {
  std::string data;       ///< the CSV file; "-": standard input
  std::string modelPath;  ///< for messages: "the model in MODEL.json needs"
  CsvFormat format;
};

/// The rows of n features that predictTable and evaluateTable read at a time: some tens of
/// thousands, fewer for wide rows, so that a block holds at most 2^20 values (8 MiB).
[[nodiscard]] std::size_t streamRows(std::size_t n);

/// `linreg predict`'s CSV, written as the table is read: the header (the kept columns, then
/// each target's name, with its interval's bounds after it at level > 0, named lower and
/// upper, or TARGET_lower and TARGET_upper with several targets), then for each row its kept
/// cells as written, then each target's prediction and bounds; a row missing a value gets
/// empty fields, in the table's delimiter. Reads `blockRows` rows at a time (0:
/// streamRows(n)), predicts each block as predictEach does, with up to `threads` threads, and
/// hands `write` the text as it goes, a block at a time: memory follows the block, not the
/// table. With threads other than 1, a regular file is read in pieces instead (readModelRows),
/// each predicted and written out to text by the member that parsed it and handed to `write`
/// in file order: the same bytes. Throws FileError
/// for bad input as readModelRows does (text already handed over), and, once every row has
/// been read and found good, for the first row with a figure no double can hold, naming its
/// line: an error in reading, wherever it lies, wins over it, as if the whole table were read
/// first. What `write` gets is no answer until this returns: it must hold the text until then
/// (OutputFile does).
void predictTable(const std::vector<TrainedModel>& models, const TableSource& table,
                  const std::vector<std::string>& keep, int threads, double level,
                  const OptionNames& names, const std::function<void(const std::string&)>& write,
                  std::size_t blockRows = 0);

/// predictTable on every rank of `ranks` at once (under mpirun): each rank reads, predicts and
/// writes out to text its share of a regular file's lines, cut as train's shared read cuts
/// them, with up to `threads` threads. Rank 0 hands `write` its own share's text as it goes,
/// then each other rank's in rank order, which that rank keeps in a temporary file meanwhile
/// and sends in blocks: `write` gets the bytes one process hands it, on rank 0 alone. Where the
/// lines cannot be shared out (standard input or anything but a regular file, a header that
/// is not one plain line, a quote or a carriage return in the lines) rank 0 reads the whole
/// table as predictTable does. Throws, on every rank alike, what one process reading the whole
/// table throws: the first error in reading in file order (its line the file's), else the
/// first row with a figure no double can hold.
void predictTable(const std::vector<TrainedModel>& models, const TableSource& table,
                  const std::vector<std::string>& keep, int threads, double level,
                  const OptionNames& names, const std::function<void(const std::string&)>& write,
                  Ranks& ranks, std::size_t blockRows = 0);

/// What evaluateTable found.
struct Evaluation {
  std::size_t rows = 0;          ///< the rows evaluated
  std::size_t left = 0;          ///< the rows left out for a missing value
  std::vector<Metrics> metrics;  ///< each target's, on the rows evaluated
};

/// `linreg evaluate`: each target's metrics on the table (read with every target), its rows
/// missing a value left out, to the bit those of the whole table at once. Reads and predicts
/// `blockRows` rows at a time (0: streamRows(n)) with up to `threads` threads, or in pieces
/// side by side as predictTable does, keeping each row's prediction and target of each target
/// in row order (MetricsOfBlocks). Throws FileError for bad input as readModelRows does, then
/// for the first row whose prediction is not finite, then where metricsOf throws.
[[nodiscard]] Evaluation evaluateTable(const std::vector<TrainedModel>& models,
                                       const TableSource& table, int threads,
                                       std::size_t blockRows = 0);

/// evaluateTable on every rank of `ranks` at once, each rank reading its share of the lines as
/// predictTable's does (or rank 0 the whole table where they cannot be shared out): every
/// rank gets one process's evaluation, to the bit, each metric's sums handed from rank to
/// rank in row order, and throws what one process throws, on every rank alike.
[[nodiscard]] Evaluation evaluateTable(const std::vector<TrainedModel>& models,
                                       const TableSource& table, int threads, Ranks& ranks,
                                       std::size_t blockRows = 0);

}  // namespace linreg
