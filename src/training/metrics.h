// m = rows.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "parallel/ranks.h"

namespace linreg {

/// How well predictions match targets, each sum in row order.
struct Metrics {
  std::size_t rows = 0;
  double mse = 0.0;
  double rmse = 0.0;
  double mae = 0.0;
  /// 1 − SS_res / SS_tot; with constant targets, 1 if every prediction is exact, else 0.
  double r2 = 0.0;
};

/// The metrics of `predicted` against `targets`, m of each. Throws std::overflow_error where the
/// mean squared error cannot be a double.
[[nodiscard]] Metrics metricsOf(const double* predicted, const double* targets, std::size_t m);

namespace internal {

/// An anonymous temporary file of whole pieces of rows, in $TMPDIR or /tmp: unlinked as it is
/// made, so that nothing stays behind however the process ends.
class Spill {
 public:
  Spill() = default;
  ~Spill();
  Spill(Spill&& other) noexcept;
  Spill& operator=(Spill&& other) noexcept;
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  /// Appends `count` doubles from each of `a` and `b`, making the file first. Throws
  /// std::runtime_error, naming the directory, where it cannot.
  void append(const double* a, const double* b, std::size_t count);

  /// Reads the `index`th appended pair back into `a` and `b`, each sized as appended. Throws
  /// std::runtime_error where it cannot.
  void read(std::size_t index, std::vector<double>& a, std::vector<double>& b) const;

  /// The pairs appended.
  [[nodiscard]] std::size_t pieces() const { return pieces_; }

 private:
  int fd_ = -1;
  std::size_t pieces_ = 0;
  std::string directory_;
};

}  // namespace internal

/// metricsOf of rows handed over a block at a time, to the bit what metricsOf gives for all of
/// them at once. R²'s sum of squares about the targets' mean needs that mean, which only the
/// last row settles, so every row's prediction and target is kept (16 bytes a row, in pieces
/// of a fixed size): in memory up to tuning::kMetricsBytes of them, the full pieces beyond it
/// in an anonymous temporary file, read back a piece at a time for each pass over the rows.
/// The largest value, and the first pass's sums where they need no power of two, accumulate
/// as the rows arrive, so that one pass is left for most tables.
class MetricsOfBlocks {
 public:
  MetricsOfBlocks();

  /// Appends m rows. Throws std::runtime_error where the pieces cannot be kept.
  void add(const double* predicted, const double* targets, std::size_t m);

  /// The rows added so far.
  [[nodiscard]] std::size_t rows() const { return rows_; }

  /// metricsOf of every row added, in order. Throws as metricsOf does.
  [[nodiscard]] Metrics metrics() const;

  /// On every rank of `ranks` at once: metricsOf of every rank's rows, taken in rank order, as
  /// one MetricsOfBlocks given them all would have them, to the bit. Throws as metricsOf does,
  /// on every rank alike.
  [[nodiscard]] Metrics metrics(Ranks& ranks) const;

 private:
  /// Moves the full pieces in memory to the file once they reach the bound.
  void spillIfFull();

  template <class F>
  void forEachPiece(const F& f) const;

  std::size_t pieceRows_;
  std::size_t heldPieces_;  // full pieces memory keeps before they go to the file
  std::vector<std::vector<double>> predicted_;  // pieces after the file's, the last filling
  std::vector<std::vector<double>> targets_;
  internal::Spill spill_;
  std::size_t rows_ = 0;
  double largest_ = 0.0;  // of every |value| added, which sets the squares' power of two
  std::vector<double> unscaled_{0.0, 0.0, 0.0};  // the first pass's sums, were the scale 1
};

}  // namespace linreg
