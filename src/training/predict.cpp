// m = rows to predict, n = features of the model.
#include "training/predict.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/tuning.h"
#include "io/csv_reader.h"
#include "io/file_error.h"
#include "io/number_text.h"
#include "stats/fit_statistics.h"
#include "training/rank_shares.h"

namespace linreg {

LinearRegression estimatorOf(const TrainedModel& model, int threads) {
  LinearRegression lr;
  lr.setParameters(model.weights, model.bias, model.scaling);
  lr.setThreadCount(threads);
  return lr;
}

// Missing statistics have a message of their own, so they are tested before whyNoInference is
// asked for a reason; an empty reason means intervals can be given.
void requireIntervals(const TrainedModel& model, const OptionNames& names) {
  if (!model.statistics) throw std::invalid_argument(noStatisticsMessage(model, names));
  const std::string why = whyNoInference(model);
  if (!why.empty()) throw std::invalid_argument("no prediction intervals: " + why);
}

// Puts an interval around predictions already computed, rather than predicting again. `predicted`,
// `lower` and `upper` each need room for X.rows() values.
void predictIntervals(const TrainedModel& model, const MatrixView& X, const double* predicted,
                      double level, double* lower, double* upper, const OptionNames& names) {
  // Has to come first: the statistics are dereferenced below, and this call throws where the model
  // has none.
  requireIntervals(model, names);
  const std::size_t n = model.weights.size();
  if (X.columns() != n) {
    throw std::invalid_argument("the rows have " + std::to_string(X.columns()) +
                                " values, but the model has " + std::to_string(n) + " features");
  }
  // Built once for the whole call, since the covariance, the ranges and the level are the same for
  // every row.
  const PredictionIntervals intervals(*model.statistics, model.scaling, level);
  std::vector<double> row(n);  // at() reads a row's values side by side
  for (std::size_t i = 0; i < X.rows(); ++i) {
    for (std::size_t k = 0; k < n; ++k) row[k] = X(i, k);
    intervals.at(row.data(), predicted[i], lower[i], upper[i]);
  }
}

// One entry per model, in the models' order. A level of 0 or less asks for no intervals and leaves
// `lower` and `upper` empty, which is how the functions below tell that there are none.
std::vector<TargetPredictions> predictEach(const std::vector<TrainedModel>& models,
                                           const MatrixView& X, int threads, double level,
                                           const OptionNames& names) {
  std::vector<TargetPredictions> out(models.size());
  for (std::size_t t = 0; t < models.size(); ++t) {
    TargetPredictions& p = out[t];
    p.values.resize(X.rows());
    estimatorOf(models[t], threads).predict(X, p.values.data());
    if (level <= 0) continue;
    p.lower.resize(X.rows());
    p.upper.resize(X.rows());
    predictIntervals(models[t], X, p.values.data(), level, p.lower.data(), p.upper.data(), names);
  }
  return out;
}

// Finds the earliest row with an infinite or NaN figure, passing over rows marked missing. The
// result's row is m when there is none, so callers compare it with their row count.
NotFinite firstNotFinite(const std::vector<TargetPredictions>& predictions,
                         const std::vector<bool>& missing) {
  const std::size_t m = missing.size();
  NotFinite first{m, ""};
  const auto look = [&](const std::vector<double>& values, const char* what) {
    // The bound first.row shrinks with each find, so a later vector replaces it only with a
    // strictly earlier row. With m = 5, a bad prediction at row 3 and a bad lower bound at row 1,
    // it goes 5, 3, 1; an upper bound also bad at row 3 would change nothing. Empty bounds end the
    // loop at once.
    for (std::size_t i = 0; i < values.size() && i < first.row; ++i) {
      if (!missing[i] && !std::isfinite(values[i])) first = {i, what};
    }
  };
  for (const TargetPredictions& p : predictions) {
    look(p.values, "the prediction");
    look(p.lower, "the interval's lower bound");
    look(p.upper, "the interval's upper bound");
  }
  return first;
}

// Rows per block, limited both by a row count and by the number of values held. The inner max
// avoids dividing by zero features; the outer one keeps a block at one row when n exceeds
// kStreamValues and the division gives 0.
std::size_t streamRows(std::size_t n) {
  return std::max<std::size_t>(
      1, std::min(tuning::kStreamRows, tuning::kStreamValues / std::max<std::size_t>(n, 1)));
}

namespace {

/// The first row of a table with a figure no double can hold, once one is found: the line it
/// starts on and which figure.
struct FirstNotFinite {
  bool found = false;
  // Copied from the block when noted, because a row's index counts only within its own block.
  long line = 0;
  std::string what;

  /// Notes the row starting on `rowLine`, unless a row before it was noted.
  void note(long rowLine, const std::string& figure) {
    if (found) return;
    found = true;
    line = rowLine;
    what = figure;
  }

  /// What the message says of the row.
  [[nodiscard]] std::string detail() const {
    return what +
           " is beyond a double's range: the row lies too far outside the training data for the "
           "model";
  }

  /// Throws FileError, naming the row, if one was noted: no output may carry such a figure.
  void require(const std::string& data) const {
    if (found) throw FileError(data, line, detail());
  }
};

/// The header line of predictTable's CSV.
std::string predictionHeader(const std::vector<TrainedModel>& models,
                             const std::vector<std::string>& keep, bool intervals, char d) {
  // With a kept column id, targets a and b, intervals and a comma, the line is
  // id,a,a_lower,a_upper,b,b_lower,b_upper. A single target's bounds are plainly lower and upper.
  const std::size_t k = models.size();
  std::string text;
  for (const std::string& name : keep) text += csvField(name, d) + d;
  for (std::size_t t = 0; t < k; ++t) {
    const std::string& target = models[t].target;
    text += (t > 0 ? std::string(1, d) : std::string()) + csvField(target, d);
    if (!intervals) continue;
    text += k == 1 ? std::string(1, d) + "lower" + d + "upper"
                   : d + csvField(target + "_lower", d) + d + csvField(target + "_upper", d);
  }
  text += '\n';
  return text;
}

/// Appends the lines of a block's rows to `text`.
void appendPredictionRows(const ModelRows& rows, std::size_t keptColumns,
                          const std::vector<TargetPredictions>& predictions, std::string& text) {
  const char d = rows.delimiter;
  const std::size_t k = predictions.size();
  for (std::size_t i = 0; i < rows.m; ++i) {
    for (std::size_t j = 0; j < keptColumns; ++j) {
      text += csvField(rows.kept[i * keptColumns + j], d) + d;
    }
    for (std::size_t t = 0; t < k; ++t) {
      const TargetPredictions& p = predictions[t];
      if (t > 0) text += d;
      if (!rows.missing[i]) {
        text += formatNumber(p.values[i]);
        if (!p.lower.empty()) text += d + formatNumber(p.lower[i]) + d + formatNumber(p.upper[i]);
      } else if (!p.lower.empty()) {
        text += std::string(2, d);
      }
    }
    text += '\n';
  }
}

/// What predicting a block of rows (a block read serially, or a piece) gives: what went wrong
/// (raised only when the block's turn comes, so that which error wins never depends on the
/// threads), the first row with a figure no double can hold (its row; m where none is), or
/// else the text of the block's lines.
struct PredictedBlock {
  std::exception_ptr error;
  NotFinite bad{0, ""};
  std::string text;
};

/// Predicts a block as predictTable says, with up to `threads` threads.
struct BlockPredictor {
  const std::vector<TrainedModel>& models;
  std::size_t keptColumns;
  double level;
  const OptionNames& names;

  void operator()(const ModelRows& rows, int threads, PredictedBlock& out) const {
    out.text.clear();
    out.error = nullptr;
    out.bad = {rows.m, ""};
    try {
      const std::size_t n = models.front().features.size();
      const std::vector<TargetPredictions> predictions = predictEach(
          models, MatrixView::rowMajor(rows.values.data(), rows.m, n), threads, level, names);
      out.bad = firstNotFinite(predictions, rows.missing);
      if (out.bad.row < rows.m) return;
      appendPredictionRows(rows, keptColumns, predictions, out.text);
    } catch (...) {
      out.error = std::current_exception();
    }
  }
};

/// Takes predicted blocks in the table's order and hands `write` their text, the header
/// first, until a row no output may carry: after it the rest is read only for its errors,
/// which win.
class PredictionWriter {
 public:
  /// With `headed`, no header is written: another writer writes it.
  PredictionWriter(const std::vector<TrainedModel>& models, const std::vector<std::string>& keep,
                   bool intervals, const std::function<void(const std::string&)>& write,
                   bool headed = false)
      : models_(models), keep_(keep), intervals_(intervals), write_(write), headed_(headed) {}

  /// The block of `rows`, whose lines come after `before` lines of the file.
  void take(const ModelRows& rows, long before, const PredictedBlock& block) {
    if (bad_.found) return;
    if (block.error) std::rethrow_exception(block.error);
    if (block.bad.row < rows.m) {
      bad_.note(before + rows.lines[block.bad.row], block.bad.what);
      return;
    }
    put(block.text, rows.delimiter);
  }

  /// Hands `write` the text of rows in the table's delimiter, the header first.
  void put(const std::string& text, char delimiter) {
    if (!headed_) {
      write_(predictionHeader(models_, keep_, intervals_, delimiter));
      headed_ = true;
    }
    write_(text);
  }

  /// The first row no output may carry, if one was noted.
  [[nodiscard]] const FirstNotFinite& bad() const { return bad_; }

  /// Throws FileError for the row noted, if one was.
  void require(const std::string& data) const { bad_.require(data); }

 private:
  const std::vector<TrainedModel>& models_;
  const std::vector<std::string>& keep_;
  bool intervals_;
  const std::function<void(const std::string&)>& write_;
  bool headed_ = false;
  FirstNotFinite bad_;
};

/// What evaluating a block of rows gives: what went wrong, the rows left out for a missing
/// value, the others' places, each target's predictions and values of them, and the first of
/// them whose prediction is not finite (its place among them; their count where none is).
struct EvaluatedBlock {
  std::exception_ptr error;
  std::size_t left = 0;
  std::vector<std::size_t> kept;
  std::vector<double> values;  // the kept rows' features, compacted where some are left out
  std::vector<TargetPredictions> predicted;
  std::vector<std::vector<double>> targets;
  NotFinite bad{0, ""};
};

/// Predicts the rows of a block with every value, as evaluateTable says, with up to `threads`
/// threads.
void evaluateBlock(const std::vector<TrainedModel>& models, const ModelRows& rows, int threads,
                   EvaluatedBlock& out) {
  out.error = nullptr;
  out.left = static_cast<std::size_t>(std::count(rows.missing.begin(), rows.missing.end(), true));
  try {
    const std::size_t n = models.front().features.size();
    const std::size_t k = models.size();
    const double* x = rows.values.data();
    out.kept.clear();
    for (std::size_t i = 0; i < rows.m; ++i) {
      if (!rows.missing[i]) out.kept.push_back(i);
    }
    const std::size_t m = out.kept.size();
    if (out.left > 0) {
      out.values.clear();
      for (const std::size_t i : out.kept) {
        out.values.insert(out.values.end(),
                          rows.values.begin() + static_cast<std::ptrdiff_t>(i * n),
                          rows.values.begin() + static_cast<std::ptrdiff_t>((i + 1) * n));
      }
      x = out.values.data();
    }
    out.predicted = predictEach(models, MatrixView::rowMajor(x, m, n), threads, 0.0, kLibraryNames);
    out.bad = firstNotFinite(out.predicted, std::vector<bool>(m, false));
    out.targets.resize(k);
    for (std::size_t t = 0; t < k; ++t) {
      out.targets[t].resize(m);
      for (std::size_t j = 0; j < m; ++j) out.targets[t][j] = rows.targets[out.kept[j] * k + t];
    }
  } catch (...) {
    out.error = std::current_exception();
  }
}

/// Takes evaluated blocks in the table's order into each target's metrics.
class EvaluationSums {
 public:
  explicit EvaluationSums(std::size_t targets) : sums_(targets) {}

  /// The block of `rows`, whose lines come after `before` lines of the file.
  void take(const ModelRows& rows, long before, const EvaluatedBlock& block) {
    out_.left += block.left;
    out_.rows += rows.m - block.left;
    if (bad_.found) return;
    if (block.error) std::rethrow_exception(block.error);
    const std::size_t m = block.kept.size();
    if (block.bad.row < m) {
      bad_.note(before + rows.lines[block.kept[block.bad.row]], block.bad.what);
      sums_ = std::vector<MetricsOfBlocks>(sums_.size());
      return;
    }
    for (std::size_t t = 0; t < sums_.size(); ++t) {
      sums_[t].add(block.predicted[t].values.data(), block.targets[t].data(), m);
    }
  }

  /// The evaluation, or FileError for the row noted, or where metricsOf throws.
  Evaluation finish(const std::string& data) {
    bad_.require(data);
    return finish(data, oneProcess(), out_.rows, out_.left);
  }

  /// On every rank at once, each having taken its share's blocks and none a row no output may
  /// carry: the evaluation of every rank's rows, `rows` and `left` in all. Throws FileError
  /// where metricsOf throws.
  Evaluation finish(const std::string& data, Ranks& ranks, std::size_t rows, std::size_t left) {
    out_.rows = rows;
    out_.left = left;
    try {
      for (const MetricsOfBlocks& s : sums_) out_.metrics.push_back(s.metrics(ranks));
    } catch (const std::overflow_error& e) {
      throw FileError(data, 0, e.what());
    }
    return std::move(out_);
  }

  [[nodiscard]] const FirstNotFinite& bad() const { return bad_; }
  [[nodiscard]] std::size_t rows() const { return out_.rows; }
  [[nodiscard]] std::size_t left() const { return out_.left; }

 private:
  std::vector<MetricsOfBlocks> sums_;
  FirstNotFinite bad_;
  Evaluation out_;
};

/// The pieces readModelRows reads side by side where it can, each worked on by `work` into a
/// slot of `slots` on the member that parsed it, one thread each, and taken by `take` in order.
template <class Block, class Work, class Take>
ModelRowsPieces piecesOf(int threads, std::vector<Block>& slots, const Work& work,
                         const Take& take) {
  ModelRowsPieces pieces;
  pieces.threads = threads;
  pieces.start = [&slots](std::size_t count) { slots.resize(count); };
  pieces.work = [&slots, work](const ModelRows& rows, std::size_t slot) {
    work(rows, 1, slots[slot]);
  };
  pieces.hand = [&slots, take](const ModelRows& rows, long before, std::size_t slot) {
    take(rows, before, slots[slot]);
  };
  return pieces;
}

/// readModelRows of the table, or of `share` where it is given: a rank's share of it.
void readTable(const TableSource& table, const OffsetInput* share, const TrainedModel& model,
               const std::vector<std::string>& targets, const std::vector<std::string>& keep,
               std::size_t blockRows, const ModelRowsHandler& onBlock,
               const ModelRowsPieces& pieces) {
  if (share != nullptr) {
    readModelRows(*share, table.data, model, table.modelPath, targets, table.format, keep,
                  blockRows, onBlock, pieces);
  } else {
    readModelRows(table.data, model, table.modelPath, targets, table.format, keep, blockRows,
                  onBlock, pieces);
  }
}

/// predictTable's reading of the table (or of `share`), its text into `writer`.
void predictInto(PredictionWriter& writer, const std::vector<TrainedModel>& models,
                 const TableSource& table, const OffsetInput* share,
                 const std::vector<std::string>& keep, int threads, double level,
                 const OptionNames& names, std::size_t blockRows) {
  const std::size_t n = models.front().features.size();
  const BlockPredictor predict{models, keep.size(), level, names};
  const auto take = [&](const ModelRows& rows, long before, const PredictedBlock& block) {
    writer.take(rows, before, block);
  };
  PredictedBlock serial;
  std::vector<PredictedBlock> slots;
  readTable(
      table, share, models.front(), {}, keep, blockRows > 0 ? blockRows : streamRows(n),
      [&](const ModelRows& rows) {
        predict(rows, threads, serial);
        take(rows, 0, serial);
      },
      piecesOf(threads, slots, predict, take));
}

/// evaluateTable's reading of the table (or of `share`) into `sums`.
void evaluateInto(EvaluationSums& sums, const std::vector<TrainedModel>& models,
                  const TableSource& table, const OffsetInput* share, int threads,
                  std::size_t blockRows) {
  const std::size_t n = models.front().features.size();
  std::vector<std::string> targets;
  targets.reserve(models.size());
  for (const TrainedModel& model : models) targets.push_back(model.target);
  const auto evaluate = [&](const ModelRows& rows, int blockThreads, EvaluatedBlock& out) {
    evaluateBlock(models, rows, blockThreads, out);
  };
  const auto take = [&](const ModelRows& rows, long before, const EvaluatedBlock& block) {
    sums.take(rows, before, block);
  };
  EvaluatedBlock serial;
  std::vector<EvaluatedBlock> slots;
  readTable(
      table, share, models.front(), targets, {}, blockRows > 0 ? blockRows : streamRows(n),
      [&](const ModelRows& rows) {
        evaluate(rows, threads, serial);
        take(rows, 0, serial);
      },
      piecesOf(threads, slots, evaluate, take));
}

const char* const kNoRows = "no data rows below the header";

/// How a rank's share went, as every rank learns it: read ('k'), without a row ('e'), failed
/// to read with a FileError of the data ('r') or another failure ('x'), or read but with a row
/// no output may carry ('n'); the share's lines, and its rows evaluated and left out.
/// A travels as four doubles (lines, rows, left, line), its kind, and its message.
struct ShareResult {
  char kind = 'k';
  double lines = 0;
  double rows = 0;
  double left = 0;
  double line = 0;  ///< 'r', 'n': in the share's own table, whose line 1 is the file's header
  std::string message;
};

std::string encode(const ShareResult& r) {
  return bytesOf({r.lines, r.rows, r.left, r.line}) + r.kind + r.message;
}

ShareResult decode(const std::string& bytes) {
  constexpr std::size_t kFigures = 4 * sizeof(double);
  if (bytes.size() <= kFigures) throw std::invalid_argument("a rank's outcome is cut short");
  const std::vector<double> figures = doublesOf(bytes.substr(0, kFigures));
  return {bytes[kFigures], figures[0], figures[1],
          figures[2],      figures[3], bytes.substr(kFigures + 1)};
}

/// What `read` made of the rank's share `cut`: read returns the first row no output may
/// carry; a failure is caught, for every rank to learn.
ShareResult readShare(const internal::FileShare& cut,
                      const std::function<const FirstNotFinite&()>& read) {
  ShareResult out;
  out.lines = static_cast<double>(cut.lines);
  if (cut.share.first == cut.share.last) out.kind = 'e';
  try {
    const FirstNotFinite& bad = read();
    if (bad.found) {
      out.kind = 'n';
      out.line = static_cast<double>(bad.line);
      out.message = bad.detail();
    }
  } catch (const FileError& e) {
    const bool noRows = e.line() == 1 && e.detail() == kNoRows;
    out.kind = noRows ? 'e' : 'r';
    out.line = static_cast<double>(e.line());
    out.message = e.detail();
  } catch (const std::bad_alloc&) {
    out.kind = 'x';
    out.message = "out of memory";
  } catch (const std::exception& e) {
    out.kind = 'x';
    out.message = e.what();
  }
  return out;
}

/// Every rank's result in rank order, on every rank; throws on every rank what one process
/// reading the whole file throws: the first failure to read in file order (its line the
/// file's: the header's, or after the lines of the header and the shares before), else no
/// rows where no share has any, else the first row no output may carry.
std::vector<ShareResult> combineResults(Ranks& ranks, const ShareResult& mine,
                                        const std::string& data) {
  std::vector<ShareResult> all;
  for (const std::string& bytes : ranks.gather(encode(mine))) all.push_back(decode(bytes));
  const auto lineOf = [](const ShareResult& r, double before) {
    return static_cast<long>(r.line <= 1 ? r.line : before + r.line - 1);
  };
  double before = 1;
  for (const ShareResult& each : all) {
    if (each.kind == 'x') throw RankFailure(each.message);
    if (each.kind == 'r') throw FileError(data, lineOf(each, before), each.message);
    before += each.lines;
  }
  if (std::all_of(all.begin(), all.end(), [](const ShareResult& r) { return r.kind == 'e'; })) {
    throw FileError(data, 1, kNoRows);
  }
  before = 1;
  for (const ShareResult& each : all) {
    if (each.kind == 'n') throw FileError(data, lineOf(each, before), each.message);
    before += each.lines;
  }
  return all;
}

/// A rank's text until rank 0 takes it, in an anonymous temporary file: memory holds a block
/// of it at a time, however long the share.
class Spool {
 public:
  Spool() : file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error(failure("cannot keep"));
  }
  ~Spool() { std::fclose(file_); }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  void write(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) failed_ = true;
  }

  /// Sends the text to rank 0 from its start, in messages of a 'd' and up to
  /// tuning::kRankTextBytes of it, then an 'e'; where it cannot be read back, an 'f' and why
  /// instead, and throws that.
  void sendTo(Ranks& ranks) {
    std::string why;
    if (failed_ || std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) {
      why = failure("cannot keep");
    }
    std::string message(tuning::kRankTextBytes + 1, 'd');
    while (why.empty()) {
      const std::size_t got = std::fread(&message[1], 1, tuning::kRankTextBytes, file_);
      if (got == 0) {
        if (std::ferror(file_) != 0) why = failure("cannot read back");
        break;
      }
      message.resize(got + 1);
      ranks.send(0, message);
      message.resize(tuning::kRankTextBytes + 1);
    }
    ranks.send(0, why.empty() ? "e" : "f" + why);
    if (!why.empty()) throw std::runtime_error(why);
  }

 private:
  static std::string failure(const char* what) {
    return std::string(what) + " this rank's predictions in a temporary file until rank 0 " +
           "writes them: " + std::strerror(errno);
  }

  std::FILE* file_;
  bool failed_ = false;
};

/// Rank 0's side of Spool::sendTo: every other rank's text, in rank order, to `writer`; throws
/// the first rank's failure once every rank's messages are in.
void receiveTexts(Ranks& ranks, PredictionWriter& writer, char delimiter) {
  std::string why;
  for (int r = 1; r < ranks.size(); ++r) {
    for (;;) {
      std::string bytes = ranks.receive(r);
      if (bytes.empty() || bytes[0] != 'd') {
        if (why.empty() && !bytes.empty() && bytes[0] == 'f') why = bytes.substr(1);
        break;
      }
      if (!why.empty()) continue;
      try {
        writer.put(bytes.erase(0, 1), delimiter);
      } catch (const std::exception& e) {
        why = e.what();  // the other ranks' messages still to take, or they would wait
      }
    }
  }
  if (!why.empty()) throw std::runtime_error(why);
}

/// Rank 0's evaluation on every rank: its counts, then each target's metrics, as doubles.
Evaluation onEveryRankOf(Ranks& ranks, const Evaluation& found) {
  std::vector<double> figures{static_cast<double>(found.rows), static_cast<double>(found.left)};
  for (const Metrics& m : found.metrics) {
    figures.insert(figures.end(), {static_cast<double>(m.rows), m.mse, m.rmse, m.mae, m.r2});
  }
  std::string bytes = bytesOf(figures);
  ranks.broadcast(0, bytes);
  figures = doublesOf(bytes);
  Evaluation out;
  out.rows = static_cast<std::size_t>(figures.at(0));
  out.left = static_cast<std::size_t>(figures.at(1));
  for (std::size_t at = 2; at + 5 <= figures.size(); at += 5) {
    out.metrics.push_back({static_cast<std::size_t>(figures[at]), figures[at + 1], figures[at + 2],
                           figures[at + 3], figures[at + 4]});
  }
  return out;
}

}  // namespace

void predictTable(const std::vector<TrainedModel>& models, const TableSource& table,
                  const std::vector<std::string>& keep, int threads, double level,
                  const OptionNames& names, const std::function<void(const std::string&)>& write,
                  std::size_t blockRows) {
  PredictionWriter writer(models, keep, level > 0, write);
  predictInto(writer, models, table, nullptr, keep, threads, level, names, blockRows);
  writer.require(table.data);
}

void predictTable(const std::vector<TrainedModel>& models, const TableSource& table,
                  const std::vector<std::string>& keep, int threads, double level,
                  const OptionNames& names, const std::function<void(const std::string&)>& write,
                  Ranks& ranks, std::size_t blockRows) {
  const std::unique_ptr<internal::FileShare> cut =
      internal::shareOfFile(table.data, table.format, ranks);
  const bool first = ranks.rank() == 0;
  if (!cut) {
    onEveryRank(ranks, [&] {
      if (first) predictTable(models, table, keep, threads, level, names, write, blockRows);
    });
    return;
  }
  // Rank 0 writes its share's text as it goes, the others keep theirs until its turn.
  std::optional<Spool> spool;
  const std::function<void(const std::string&)> keepText = [&spool](const std::string& text) {
    spool->write(text);
  };
  PredictionWriter writer(models, keep, level > 0, first ? write : keepText, !first);
  const TableSource share{table.data, table.modelPath, cut->format};
  const ShareResult mine = readShare(*cut, [&]() -> const FirstNotFinite& {
    if (!first) spool.emplace();
    if (cut->share.first < cut->share.last) {
      predictInto(writer, models, share, cut->table.get(), keep, threads, level, names, blockRows);
    }
    return writer.bad();
  });
  (void)combineResults(ranks, mine, table.data);
  onEveryRank(ranks, [&] {
    if (first) {
      receiveTexts(ranks, writer, cut->format.delimiter);
    } else {
      spool->sendTo(ranks);
    }
  });
}

Evaluation evaluateTable(const std::vector<TrainedModel>& models, const TableSource& table,
                         int threads, std::size_t blockRows) {
  EvaluationSums sums(models.size());
  evaluateInto(sums, models, table, nullptr, threads, blockRows);
  return sums.finish(table.data);
}

Evaluation evaluateTable(const std::vector<TrainedModel>& models, const TableSource& table,
                         int threads, Ranks& ranks, std::size_t blockRows) {
  const std::unique_ptr<internal::FileShare> cut =
      internal::shareOfFile(table.data, table.format, ranks);
  if (!cut) {
    Evaluation found;
    onEveryRank(ranks, [&] {
      if (ranks.rank() == 0) found = evaluateTable(models, table, threads, blockRows);
    });
    return ranks.size() > 1 ? onEveryRankOf(ranks, found) : found;
  }
  EvaluationSums sums(models.size());
  const TableSource share{table.data, table.modelPath, cut->format};
  ShareResult mine = readShare(*cut, [&]() -> const FirstNotFinite& {
    if (cut->share.first < cut->share.last) {
      evaluateInto(sums, models, share, cut->table.get(), threads, blockRows);
    }
    return sums.bad();
  });
  mine.rows = static_cast<double>(sums.rows());
  mine.left = static_cast<double>(sums.left());
  std::size_t rows = 0;
  std::size_t left = 0;
  for (const ShareResult& each : combineResults(ranks, mine, table.data)) {
    rows += static_cast<std::size_t>(each.rows);
    left += static_cast<std::size_t>(each.left);
  }
  return sums.finish(table.data, ranks, rows, left);
}

}  // namespace linreg
