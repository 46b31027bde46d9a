// m = rows.
#include "training/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/tuning.h"

namespace linreg {

namespace {

/// The power of two that values up to `largest` are divided by before they are squared and
/// summed, so that no sum of squares overflows (1 for all but huge values); exact.
double squareScaleFor(double largest) {
  constexpr int kLargestExponent = 480;
  if (!std::isfinite(largest) || !(largest > std::ldexp(1.0, kLargestExponent))) return 1.0;
  return std::ldexp(1.0, std::ilogb(largest) - kLargestExponent + 1);
}

/// The largest of `largest` and every |value| of `count` of each.
double widened(double largest, const double* predicted, const double* targets, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    largest = std::max({largest, std::fabs(predicted[i]), std::fabs(targets[i])});
  }
  return largest;
}

/// Adds `count` rows to s = {squares (in units of scale²), absolutes, the targets' sum}.
void addSums(std::vector<double>& s, const double* predicted, const double* targets,
             std::size_t count, double scale) {
  double squares = s[0];
  double absolutes = s[1];
  double targetSum = s[2];
  for (std::size_t i = 0; i < count; ++i) {
    const double r = (predicted[i] - targets[i]) / scale;
    squares = squares + r * r;
    absolutes = absolutes + std::fabs(predicted[i] - targets[i]);
    targetSum = targetSum + targets[i];
  }
  s = {squares, absolutes, targetSum};
}

/// The metrics of the rows that `forEach` hands on each rank of `ranks`, taken in rank order,
/// as forEach(f) calls f(predicted, targets, count) for each run of a rank's rows in order:
/// every sum takes the rows in that order, whatever the runs and the ranks. `mine` is this
/// rank's rows and `largest` the largest |value| among them; `unscaled`, where not null, their
/// addSums from zero at scale 1, which saves a pass where the scale is 1.
template <class ForEach>
Metrics metricsOver(Ranks& ranks, std::size_t mine, double largest,
                    const std::vector<double>* unscaled, const ForEach& forEach) {
  std::size_t m = mine;
  if (ranks.size() > 1) {
    m = 0;
    for (const std::string& each : ranks.gather(bytesOf({static_cast<double>(mine)}))) {
      m += static_cast<std::size_t>(doublesOf(each).at(0));
    }
  }
  const auto rows = static_cast<double>(m);
  const double scale = squareScaleFor(ranks.size() > 1 ? largestOf(ranks, largest) : largest);
  // A rank whose rows cannot be read back (from a temporary file) still hands the sums on, so
  // that none waits for it, and every rank fails once both chains are done.
  std::exception_ptr failure;
  const auto guarded = [&](const auto& pass) {
    try {
      if (failure == nullptr) pass();
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
  };
  // squares (in units of scale²), absolutes and the targets' sum, handed on in rank order.
  const std::vector<double> sums = inRankOrder(ranks, {0.0, 0.0, 0.0}, [&](std::vector<double>& s) {
    // Division by 1 is exact: sums taken as the rows came are these, where rank 0 starts.
    if (unscaled != nullptr && scale == 1.0 && ranks.rank() == 0) {
      s = *unscaled;
      return;
    }
    guarded([&] {
      forEach([&](const double* predicted, const double* targets, std::size_t count) {
        addSums(s, predicted, targets, count, scale);
      });
    });
  });
  const double squares = sums[0];
  const double mean = sums[2] / rows;
  const double spread = inRankOrder(ranks, {0.0}, [&](std::vector<double>& s) {
    double sum = s[0];
    guarded([&] {
      forEach([&](const double* /*predicted*/, const double* targets, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
          const double d = (targets[i] - mean) / scale;
          sum = sum + d * d;
        }
      });
    });
    s[0] = sum;
  })[0];
  onEveryRank(ranks, [&] {
    if (failure != nullptr) std::rethrow_exception(failure);
  });
  Metrics out;
  out.rows = m;
  out.mse = squares / rows * scale * scale;
  if (!std::isfinite(out.mse)) {
    throw std::overflow_error(
        "the mean squared error is beyond a double's range: the residuals are too large to "
        "square");
  }
  out.rmse = std::sqrt(squares / rows) * scale;
  out.mae = sums[1] / rows;
  // Constant targets leave R² undefined; as scikit-learn's r2_score reports it then, 1 for
  // predictions that are all exact and 0 for any others.
  out.r2 = spread > 0 ? 1.0 - squares / spread : squares == 0 ? 1.0 : 0.0;
  return out;
}

/// Rows in each piece MetricsOfBlocks keeps: half a megabyte of each.
constexpr std::size_t kPieceRows = std::size_t{1} << 16;

/// The bytes of pieces MetricsOfBlocks keeps in memory: tuning::kMetricsBytes, or fewer where
/// tests ask (LINREG_TEST_METRICS_BYTES), so that small tables reach the file.
std::size_t metricsBytes() {
  const char* text = std::getenv("LINREG_TEST_METRICS_BYTES");  // NOLINT(concurrency-mt-unsafe)
  if (text == nullptr) return tuning::kMetricsBytes;
  std::size_t bytes = 0;
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), bytes);
  const bool read = error == std::errc() && end == view.data() + view.size() && bytes > 0;
  return read ? bytes : tuning::kMetricsBytes;
}

/// The bytes of a row's prediction and target.
constexpr std::size_t kRowBytes = 2 * sizeof(double);

/// The directory temporary files go in: $TMPDIR, else /tmp.
std::string temporaryDirectory() {
  const char* given = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
  return given != nullptr && *given != '\0' ? given : "/tmp";
}

/// A new anonymous file in `directory`, or -1 with errno set.
int anonymousFileIn(const std::string& directory) {
#if defined(O_TMPFILE)
  const int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // File systems without O_TMPFILE say so with EOPNOTSUPP (EISDIR on older kernels).
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
#endif
  std::string pattern = directory + "/linreg-metrics-XXXXXX";
  const int made = mkstemp(pattern.data());
  if (made >= 0) unlink(pattern.c_str());
  return made;
}

}  // namespace

namespace internal {

Spill::~Spill() {
  if (fd_ >= 0) close(fd_);
}

Spill::Spill(Spill&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pieces_(std::exchange(other.pieces_, 0)),
      directory_(std::move(other.directory_)) {}

Spill& Spill::operator=(Spill&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pieces_ = std::exchange(other.pieces_, 0);
    directory_ = std::move(other.directory_);
  }
  return *this;
}

void Spill::append(const double* a, const double* b, std::size_t count) {
  const auto fail = [this](bool made) {
    const std::string why = std::strerror(errno);
    throw std::runtime_error(
        made ? "cannot keep the rows' predictions and targets in a temporary file in " +
                   directory_ + ": " + why
             : "cannot make a temporary file in " + directory_ +
                   " for the rows' predictions and targets: " + why);
  };
  if (fd_ < 0) {
    directory_ = temporaryDirectory();
    fd_ = anonymousFileIn(directory_);
    if (fd_ < 0) fail(false);
  }
  const std::size_t bytes = count * sizeof(double);
  auto at = static_cast<off_t>(pieces_ * 2 * bytes);
  for (const double* values : {a, b}) {
    const auto* from = static_cast<const char*>(static_cast<const void*>(values));
    std::size_t left = bytes;
    while (left > 0) {
      const ssize_t put = pwrite(fd_, from, left, at);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        if (put == 0) errno = ENOSPC;
        fail(true);
      }
      from += put;
      at += put;
      left -= static_cast<std::size_t>(put);
    }
  }
  ++pieces_;
}

void Spill::read(std::size_t index, std::vector<double>& a, std::vector<double>& b) const {
  const std::size_t bytes = a.size() * sizeof(double);
  auto at = static_cast<off_t>(index * 2 * bytes);
  for (std::vector<double>* values : {&a, &b}) {
    auto* to = static_cast<char*>(static_cast<void*>(values->data()));
    std::size_t left = bytes;
    while (left > 0) {
      const ssize_t got = pread(fd_, to, left, at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        const std::string why = got == 0 ? "the file is cut short" : std::strerror(errno);
        throw std::runtime_error("cannot read back the rows' predictions and targets from a " +
                                 std::string("temporary file in ") + directory_ + ": " + why);
      }
      to += got;
      at += got;
      left -= static_cast<std::size_t>(got);
    }
  }
}

}  // namespace internal

Metrics metricsOf(const double* predicted, const double* targets, std::size_t m) {
  return metricsOver(oneProcess(), m, widened(0.0, predicted, targets, m), nullptr,
                     [&](const auto& f) { f(predicted, targets, m); });
}

MetricsOfBlocks::MetricsOfBlocks() {
  const std::size_t bytes = metricsBytes();
  // At least four pieces fit the bound, so that memory holds some before any go to the file.
  pieceRows_ = std::clamp<std::size_t>(bytes / (4 * kRowBytes), 1, kPieceRows);
  heldPieces_ = std::max<std::size_t>(1, bytes / (kRowBytes * pieceRows_));
}

void MetricsOfBlocks::add(const double* predicted, const double* targets, std::size_t m) {
  largest_ = widened(largest_, predicted, targets, m);
  addSums(unscaled_, predicted, targets, m, 1.0);
  rows_ += m;
  while (m > 0) {
    if (predicted_.empty() || predicted_.back().size() == pieceRows_) {
      spillIfFull();
      predicted_.emplace_back().reserve(pieceRows_);
      targets_.emplace_back().reserve(pieceRows_);
    }
    const std::size_t count = std::min(m, pieceRows_ - predicted_.back().size());
    predicted_.back().insert(predicted_.back().end(), predicted, predicted + count);
    targets_.back().insert(targets_.back().end(), targets, targets + count);
    predicted += count;
    targets += count;
    m -= count;
  }
}

void MetricsOfBlocks::spillIfFull() {
  if (predicted_.size() < heldPieces_) return;
  for (std::size_t p = 0; p < predicted_.size(); ++p) {
    spill_.append(predicted_[p].data(), targets_[p].data(), pieceRows_);
  }
  predicted_.clear();
  targets_.clear();
}

template <class F>
void MetricsOfBlocks::forEachPiece(const F& f) const {
  if (spill_.pieces() > 0) {
    std::vector<double> predicted(pieceRows_);
    std::vector<double> targets(pieceRows_);
    for (std::size_t p = 0; p < spill_.pieces(); ++p) {
      spill_.read(p, predicted, targets);
      f(predicted.data(), targets.data(), pieceRows_);
    }
  }
  for (std::size_t p = 0; p < predicted_.size(); ++p) {
    f(predicted_[p].data(), targets_[p].data(), predicted_[p].size());
  }
}

Metrics MetricsOfBlocks::metrics() const { return metrics(oneProcess()); }

Metrics MetricsOfBlocks::metrics(Ranks& ranks) const {
  return metricsOver(ranks, rows_, largest_, &unscaled_, [&](const auto& f) { forEachPiece(f); });
}

}  // namespace linreg
