// Training on a table whose packed copy would not fit in the memory the process may use: its
// file read again for each pass the exact solver makes over the rows, a batch of whole leaves
// packed at a time, so that memory follows the batch, not the table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "io/data_columns.h"
#include "parallel/memory_budget.h"
#include "solvers/fit_options.h"
#include "solvers/option_checks.h"
#include "training/train.h"

namespace linreg {

/// The bytes of packed copy that fit in `budget`: half of it, leaving the rest to the reading
/// and the fit.
[[nodiscard]] std::uint64_t inMemoryBytes(const MemoryBudget& budget);

/// A table read from its file in passes: a first pass for what the copy of every row would
/// learn of them (their count, each feature's range, the targets' scale, the weights' sums),
/// then one per pass of the fit, each packing batches of whole leaves with the final ranges,
/// byte for byte the slices of the copy of every row. Every pass checks that the file is still
/// what it was before the first, and holds as many rows.
class TableInPasses {
 public:
  /// Reads the first pass of the table at `data`, whose copy would take about `copyBytes`,
  /// more than `budget` allows. Throws FileError, naming the limit, where it cannot be read in
  /// passes: standard input or a pipe (which cannot be read twice), gradient descent (whose
  /// iterations each read every row) and categorical columns (whose dummies need every level
  /// first); and what readTrainingData throws for bad data.
  TableInPasses(const std::string& data, const ColumnChoice& choice, const CsvFormat& format,
                bool intercept, const FitOptions& options, const MemoryBudget& budget,
                std::uint64_t copyBytes);
  ~TableInPasses();
  TableInPasses(const TableInPasses&) = delete;
  TableInPasses& operator=(const TableInPasses&) = delete;

  /// The table's names, levels and counts (its rows are in the file).
  [[nodiscard]] TrainingData& data();

  /// train() of the table: the models of the same rows in memory, each recording the passes
  /// read. Throws as train does.
  [[nodiscard]] Training train(const TrainingNames& names, const OptionNames& optionNames);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace linreg
