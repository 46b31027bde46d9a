// A table's file read under mpirun a share per rank: the lines after the header cut into
// contiguous shares, and what each rank learns of the others' shares so that it reports and
// scales as one process reading every line would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/data_columns.h"
#include "io/input_file.h"
#include "parallel/ranks.h"
#include "preprocessing/feature_scaling.h"
#include "solvers/fit_options.h"
#include "solvers/option_checks.h"
#include "training/train.h"

namespace linreg::internal {

/// Bytes [first, last) of a file.
struct ByteShare {
  std::uint64_t first;
  std::uint64_t last;
};

/// Share `rank` of `ranks` of the lines in bytes [begin, end) of `in` (begin at a line's
/// start): the lines whose first byte lies in [begin + (end - begin) r / P, begin + (end -
/// begin) (r + 1) / P), as the parallel reader gives lines to its pieces. The shares follow
/// one another in rank order and cover [begin, end); one may hold no line.
[[nodiscard]] ByteShare shareOf(const OffsetInput& in, std::uint64_t begin, std::uint64_t end,
                                int rank, int ranks);

/// What one rank made of its share: the rows it read, the share's lines (blank ones too) and,
/// where it failed, the line (counted from the share's first, 1; 0 for none) and what failed.
struct ShareOutcome {
  std::uint64_t rows = 0;
  long lines = 0;
  /// failedLine counts from the file's first line instead (a fault of the header, which every
  /// share reads).
  bool inFile = false;
  bool failed = false;
  long failedLine = 0;
  std::string failure;
};

/// Every rank's outcome, in rank order, on every rank. Where a share failed, every rank throws
/// the FileError of the first failing share in file order, its line counted from the file's
/// first: the `before` lines ahead of the first share, then every earlier share's.
[[nodiscard]] std::vector<ShareOutcome> combineOutcomes(Ranks& ranks, const ShareOutcome& mine,
                                                        const std::string& source, long before);

/// The ranges of every rank's rows, `mine` the finders of this rank's (none for a rank without
/// rows), as one finder taking the rows in rank order would find them: each rank's ends added in
/// rank order, which replace an end only where they lie strictly beyond it, so a tie keeps the
/// earliest rank's value (+0 before a later -0) and NaN never counts.
[[nodiscard]] FeatureRanges combineRanges(Ranks& ranks, const std::vector<RangeFinder>& mine);

/// A rank's share of a file's lines, read as a table of its own: the file's header line, then
/// the share's lines, with the delimiter one process detects from the file's first lines.
struct FileShare {
  std::unique_ptr<OffsetInput> file;
  std::unique_ptr<OffsetInput> table;  ///< the header, then the share
  ByteShare share{0, 0};
  long lines = 0;  ///< the share's, blank ones too
  CsvFormat format;
};

/// On every rank at once: this rank's share of the lines of `data`, cut as SharedTable::read
/// cuts them; null on every rank where any share cannot be read alone (one process, standard
/// input or anything but a regular file, a header that is not one plain line, a quote or a
/// carriage return in the lines). Never throws: a file that cannot be read is null too, for
/// the whole read to report.
[[nodiscard]] std::unique_ptr<FileShare> shareOfFile(const std::string& data,
                                                     const CsvFormat& format, Ranks& ranks);

}  // namespace linreg::internal

namespace linreg {

/// A table trained on under mpirun with each rank reading a share of its file's lines: the
/// rows then move so that each rank holds a run of whole leaves, which it packs with the ranges
/// and target scale of every row, byte for byte its slice of the copy of every row. Every rank
/// gets what one process reading the whole file gets, to the bit, and the same errors.
class SharedTable {
 public:
  /// The table at `data` read a share per rank, on every rank of `ranks` at once; null on every
  /// rank where it cannot be shared out (one process, standard input or anything but a regular
  /// file, categorical columns, a header that is not one plain line, a quote or a carriage
  /// return in the lines, gradient descent on rows few enough for every rank to descend them
  /// whole), which is then to be read whole. Throws, on every rank,
  /// what reading the whole table would.
  static std::unique_ptr<SharedTable> read(const std::string& data, const ColumnChoice& choice,
                                           const CsvFormat& format, bool intercept,
                                           const FitOptions& options, Ranks& ranks);
  /// The table of `files`, one after another as one process reads them, read a share per rank:
  /// their lines after each header cut as one run of bytes, so that a share may take lines of
  /// several files, each read with its own file's header. Null on every rank where the table
  /// cannot be shared out (as for one file, or where a file's header is not the first's byte
  /// for byte); throws, on every rank, what reading them all would.
  static std::unique_ptr<SharedTable> read(const std::vector<std::string>& files,
                                           const ColumnChoice& choice, const CsvFormat& format,
                                           bool intercept, const FitOptions& options, Ranks& ranks);
  ~SharedTable();
  SharedTable(const SharedTable&) = delete;
  SharedTable& operator=(const SharedTable&) = delete;

  /// The table's names, levels and counts (each rank holds its rows).
  [[nodiscard]] TrainingData& data();

  /// What the copy of every row divides its targets by (1 but for huge targets).
  [[nodiscard]] double targetScale() const;

  /// train() of the table, on every rank at once, gradient descent reporting through
  /// `monitor`. Throws as train does.
  [[nodiscard]] Training train(const TrainingNames& names, const OptionNames& optionNames,
                               const TrainingMonitor& monitor = {});

  struct Parts;
  explicit SharedTable(std::unique_ptr<Parts> parts);

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace linreg
