// An outcome travels as three 64-bit integers (rows, lines, failed line), a byte for whether it
// failed, then the failure's text; ranges as doubles, each column's minimum then maximum.
#include "training/rank_shares.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <utility>

#include "common/tuning.h"
#include "design/packed_rows.h"
#include "design/rows.h"
#include "design/sharing.h"
#include "io/csv_reader.h"
#include "io/file_error.h"
#include "parallel/kept_teams.h"
#include "solvers/gradient_descent.h"
#include "solvers/qr_tree.h"
#include "solvers/rank_leaves.h"
#include "stats/training_check.h"

namespace linreg::internal {

namespace {

/// begin + (end - begin) * part / parts, with no product that could overflow.
std::uint64_t nominal(std::uint64_t begin, std::uint64_t end, int part, int parts) {
  const std::uint64_t span = end - begin;
  const auto k = static_cast<std::uint64_t>(part);
  const auto p = static_cast<std::uint64_t>(parts);
  return begin + span / p * k + span % p * k / p;
}

/// The first line start at or after `at` (in (begin, end)): `at` itself where the byte before
/// it ends a line, else the byte after the next line end; `end` where there is none.
std::uint64_t lineStartFrom(const OffsetInput& in, std::uint64_t at, std::uint64_t end) {
  constexpr std::size_t kStep = std::size_t{4} << 10;
  std::vector<char> text(kStep);
  for (std::uint64_t from = at - 1; from < end;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, end - from));
    const std::size_t got = in.readAt(from, text.data(), want);
    if (got == 0) break;
    const void* newline = std::memchr(text.data(), '\n', got);
    if (newline != nullptr) {
      return from + static_cast<std::uint64_t>(static_cast<const char*>(newline) - text.data()) + 1;
    }
    from += got;
  }
  return end;
}

std::uint64_t shareStart(const OffsetInput& in, std::uint64_t begin, std::uint64_t end, int rank,
                         int ranks) {
  if (rank == 0) return begin;
  if (rank == ranks) return end;
  const std::uint64_t at = nominal(begin, end, rank, ranks);
  return at >= end ? end : lineStartFrom(in, at, end);
}

void putInteger(std::string& bytes, std::int64_t value) {
  std::array<char, sizeof value> raw{};
  std::memcpy(raw.data(), &value, sizeof value);
  bytes.append(raw.data(), raw.size());
}

std::int64_t takeInteger(const std::string& bytes, std::size_t& at) {
  std::int64_t value = 0;
  if (bytes.size() < at + sizeof value)
    throw std::invalid_argument("a rank's outcome is cut short");
  std::memcpy(&value, bytes.data() + at, sizeof value);
  at += sizeof value;
  return value;
}

std::string encode(const ShareOutcome& outcome) {
  std::string bytes;
  putInteger(bytes, static_cast<std::int64_t>(outcome.rows));
  putInteger(bytes, outcome.lines);
  putInteger(bytes, outcome.failedLine);
  bytes += outcome.inFile ? '1' : '0';
  bytes += outcome.failed ? '1' : '0';
  return bytes + outcome.failure;
}

ShareOutcome decode(const std::string& bytes) {
  ShareOutcome outcome;
  std::size_t at = 0;
  outcome.rows = static_cast<std::uint64_t>(takeInteger(bytes, at));
  outcome.lines = static_cast<long>(takeInteger(bytes, at));
  outcome.failedLine = static_cast<long>(takeInteger(bytes, at));
  if (bytes.size() < at + 2) throw std::invalid_argument("a rank's outcome is cut short");
  outcome.inFile = bytes[at] == '1';
  outcome.failed = bytes[at + 1] == '1';
  outcome.failure = bytes.substr(at + 2);
  return outcome;
}

}  // namespace

ByteShare shareOf(const OffsetInput& in, std::uint64_t begin, std::uint64_t end, int rank,
                  int ranks) {
  if (ranks < 1 || rank < 0 || rank >= ranks || end < begin) {
    throw std::invalid_argument("shareOf: share " + std::to_string(rank) + " of " +
                                std::to_string(ranks) + " of bytes [" + std::to_string(begin) +
                                ", " + std::to_string(end) + ")");
  }
  return {shareStart(in, begin, end, rank, ranks), shareStart(in, begin, end, rank + 1, ranks)};
}

std::vector<ShareOutcome> combineOutcomes(Ranks& ranks, const ShareOutcome& mine,
                                          const std::string& source, long before) {
  std::vector<ShareOutcome> all;
  for (const std::string& bytes : ranks.gather(encode(mine))) all.push_back(decode(bytes));
  long lines = before;
  for (const ShareOutcome& share : all) {
    if (share.failed) {
      const long line =
          share.failedLine == 0 || share.inFile ? share.failedLine : lines + share.failedLine;
      throw FileError(source, line, share.failure);
    }
    lines += share.lines;
  }
  return all;
}

FeatureRanges combineRanges(Ranks& ranks, const std::vector<RangeFinder>& mine) {
  std::vector<double> ends;
  for (const RangeFinder& finder : mine) {
    ends.push_back(finder.range().minimum);
    ends.push_back(finder.range().maximum);
  }
  std::vector<RangeFinder> finders;
  for (const std::string& bytes : ranks.gather(bytesOf(ends))) {
    const std::vector<double> theirs = doublesOf(bytes);
    if (theirs.empty()) continue;  // a rank without rows
    if (finders.empty()) finders.resize(theirs.size() / 2);
    if (theirs.size() != 2 * finders.size()) {
      throw std::invalid_argument("combineRanges: the ranks' rows have different widths");
    }
    for (std::size_t k = 0; k < finders.size(); ++k) {
      finders[k].add(theirs[2 * k]);
      finders[k].add(theirs[2 * k + 1]);
    }
  }
  FeatureRanges ranges;
  for (const RangeFinder& finder : finders) ranges.push_back(finder.range());
  return ranges;
}

}  // namespace linreg::internal

namespace linreg {

namespace {

using internal::ShareOutcome;

/// Whether `count` bytes at `text` hold a quote or a carriage return.
bool quoteOrReturnIn(const char* text, std::size_t count) {
  return std::memchr(text, '"', count) != nullptr || std::memchr(text, '\r', count) != nullptr;
}

/// A file's header line and one share of its lines, read as one table: its lines are the
/// header's, then the share's. It notes any quote or carriage return in what it hands over
/// (which the parallel reader leaves to the serial one, as a share cut inside a quoted field
/// would need), so the reader's own pass over the text tells whether the share could be read
/// alone.
class HeaderAndShare final : public OffsetInput {
 public:
  HeaderAndShare(const OffsetInput& file, std::uint64_t header, internal::ByteShare share)
      : file_(file), header_(header), share_(share) {}

  [[nodiscard]] std::uint64_t size() const override {
    return header_ + (share_.last - share_.first);
  }

  std::size_t readAt(std::uint64_t offset, char* to, std::size_t count) const override {
    std::size_t done = 0;
    while (done < count && offset < size()) {
      const bool inHeader = offset < header_;
      const std::uint64_t from = inHeader ? offset : share_.first + (offset - header_);
      const std::uint64_t left = inHeader ? header_ - offset : size() - offset;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, count - done));
      const std::size_t got = file_.readAt(from, to + done, want);
      if (got == 0) break;
      if (!quoted_.load(std::memory_order_relaxed) && quoteOrReturnIn(to + done, got)) {
        quoted_.store(true, std::memory_order_relaxed);
      }
      done += got;
      offset += got;
    }
    return done;
  }

  /// Whether nothing read so far held a quote or a carriage return. Where the reader stopped
  /// at a failure, it had read every byte before it.
  [[nodiscard]] bool plain() const { return !quoted_.load(); }

  /// Where its lines after the header lie.
  [[nodiscard]] internal::ByteShare lines() const { return {header_, size()}; }

 private:
  const OffsetInput& file_;
  std::uint64_t header_;
  internal::ByteShare share_;
  mutable std::atomic<bool> quoted_{false};  // the piece reader's threads read at once
};

/// Where the header's line ends, where it is one plain line (no quote, no carriage return, not
/// blank); 0 where it is not, or the file has no line after it.
std::uint64_t plainHeaderEnd(const OffsetInput& file) {
  std::vector<char> text(std::size_t{64} << 10);
  text.resize(file.readAt(0, text.data(), text.size()));
  const auto newline = std::find(text.begin(), text.end(), '\n');
  if (newline == text.end()) return 0;
  auto first = text.begin();
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) first += 3;
  const bool quoted = std::any_of(first, newline, [](char c) { return c == '"' || c == '\r'; });
  const bool blank = std::all_of(first, newline, [](char c) { return c == ' ' || c == '\t'; });
  const auto end = static_cast<std::uint64_t>(newline - text.begin()) + 1;
  return quoted || blank || end >= file.size() ? 0 : end;
}

/// The share's lines, blank ones too: only a failure's line needs them, so only then are
/// they counted. `plainOnly`: -1 as soon as a quote or a carriage return shows, for a reader
/// that must know before it reads (predict writes as it goes), in a pass of its own.
long countLines(const OffsetInput& file, internal::ByteShare share, bool plainOnly = false) {
  std::vector<char> text(std::size_t{1} << 20);
  long lines = 0;
  char last = '\n';
  for (std::uint64_t at = share.first; at < share.last;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(text.size(), share.last - at));
    const std::size_t got = file.readAt(at, text.data(), want);
    if (got == 0) break;
    if (plainOnly && quoteOrReturnIn(text.data(), got)) return -1;
    lines += static_cast<long>(std::count(text.data(), text.data() + got, '\n'));
    last = text[got - 1];
    at += got;
  }
  if (last != '\n') ++lines;
  return lines;
}

/// A little more than the share's lines, from those in a few samples across it: room for its
/// rows, which a share with longer lines elsewhere grows once more.
std::size_t estimateLines(const OffsetInput& file, internal::ByteShare share) {
  constexpr std::uint64_t kSamples = 8;
  std::vector<char> sample(std::size_t{16} << 10);
  const std::uint64_t span = share.last - share.first;
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  for (std::uint64_t k = 0; k < kSamples; ++k) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sample.size(), span));
    const std::size_t got = file.readAt(share.first + span / kSamples * k, sample.data(), want);
    bytes += got;
    lines += static_cast<std::uint64_t>(
        std::count(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(got), '\n'));
  }
  if (bytes == 0) return 0;
  const double perByte = static_cast<double>(lines) / static_cast<double>(bytes);
  return static_cast<std::size_t>(perByte * static_cast<double>(span) * 1.02) + 16;
}

/// What a rank read of its share: how it went, the table's names (where it read a row), and its
/// rows of the fit, each its features, targets and weight, on pages of their own that it gives
/// back as it packs them (null with no row).
struct ShareRead {
  ShareOutcome outcome;
  bool plain = true;  // no quote and no carriage return in what was read
  TrainingData names;
  bool named = false;
  std::unique_ptr<PageArray> rows;
  std::size_t used = 0;  // doubles of rows
  std::size_t width = 0;

  [[nodiscard]] const double* row(std::size_t i) const { return rows->data() + i * width; }

  void append(const TrainingRow& row, std::size_t lines) {
    if (!rows) {
      // No row takes less than a line: room for them all at once, where growing would move
      // them.
      width = row.features + row.targets + 1;
      rows = std::make_unique<PageArray>(std::max<std::size_t>(lines, 1) * width);
    }
    if (used + width > rows->size()) rows->grow(std::max(2 * rows->size(), used + width));
    double* to = rows->data() + used;
    std::copy(row.x, row.x + row.features, to);
    std::copy(row.y, row.y + row.targets, to + row.features);
    to[width - 1] = row.weight;
    used += width;
  }
};

const char* const kNoRows = "no data rows below the header";

/// Reads the share's rows, their failure into the outcome.
void readShare(const HeaderAndShare& in, const std::string& data, const ColumnChoice& choice,
               const CsvFormat& format, bool intercept, int threads, ShareRead& read) {
  ShareOutcome& outcome = read.outcome;
  try {
    const std::size_t lines = estimateLines(in, in.lines());
    read.names =
        readTrainingRows(in, data, choice, format, intercept, threads, [&](const TrainingRow& row) {
          read.append(row, lines);
          ++outcome.rows;
        });
    read.named = true;
  } catch (const FileError& e) {
    if (e.line() == 1 && e.detail() == kNoRows) return;  // a share without rows
    outcome.failed = true;
    outcome.inFile = e.line() <= 1;
    outcome.failedLine = outcome.inFile ? e.line() : e.line() - 1;
    outcome.failure = e.detail();
  } catch (const std::bad_alloc&) {
    outcome.failed = true;
    outcome.failure = "out of memory";
  } catch (const std::exception& e) {
    outcome.failed = true;
    outcome.failure = e.what();
  }
}

/// Counts the share's lines into a failed read's outcome, for the line of the first failure;
/// where they cannot be read, that failure is this rank's.
void countLinesInto(const OffsetInput& file, internal::ByteShare share, ShareOutcome& outcome) {
  try {
    outcome.lines = countLines(file, share);
  } catch (const std::exception& e) {
    if (outcome.failed) return;
    const auto* fileError = dynamic_cast<const FileError*>(&e);
    outcome.failed = true;
    outcome.failedLine = 0;
    outcome.failure = fileError != nullptr ? fileError->detail() : e.what();
  }
}

/// Whether `mine` holds on every rank.
bool onAllRanks(Ranks& ranks, bool mine) {
  bool all = mine;
  for (const std::string& each : ranks.gather(mine ? "1" : "0")) all = all && each == "1";
  return all;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += name + '\0';
  return out;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

/// The names of the first rank that read a row, on every rank; false where none did.
bool shareNames(Ranks& ranks, const ShareRead& read, TrainingData& names) {
  // A rank that read a row sends its delimiter, features' count, features and targets.
  std::string mine;
  if (read.named) {
    mine = std::string(1, read.names.delimiter) + std::to_string(read.names.features.size()) +
           '\0' + joined(read.names.features) + joined(read.names.targets);
  }
  for (const std::string& theirs : ranks.gather(mine)) {
    if (theirs.empty()) continue;
    std::vector<std::string> all = split(theirs.substr(1));
    const auto n = static_cast<std::ptrdiff_t>(std::stoul(all.front()));
    names.delimiter = theirs.front();
    names.features.assign(all.begin() + 1, all.begin() + 1 + n);
    names.targets.assign(all.begin() + 1 + n, all.end());
    return true;
  }
  return false;
}

}  // namespace

struct SharedTable::Parts {
  Ranks* ranks = nullptr;
  FitOptions options;
  bool intercept = true;
  TrainingData names;
  std::string refused;  // why the rows cannot be fitted, as a design would say
  internal::LeafShape shape;
  FeatureRanges ranges;
  double targetScale = 1.0;
  double logWeightSum = 0.0;
  bool allFinite = true;
  std::vector<internal::TargetSpread> spread;
  std::unique_ptr<BorrowedTeam> team;
  std::unique_ptr<internal::RankLeaves> leaves;
  std::map<double, std::vector<LinearRegression>> exactFits;  // by ridge, for the check

  /// The ranges, target scale and weights' sums of every rank's rows.
  void combineFigures(const ShareRead& read);
  /// The rows moved to the ranks whose leaves they fall in, and this rank's packed.
  void packRun(ShareRead& read, const std::vector<ShareOutcome>& all);
  /// This rank's run of `mine` rows: those sent by the ranks before it, its own rows
  /// [from, to) of those it read, then those sent by the ranks after it; scaled.
  std::unique_ptr<PackedRows> buildRun(ShareRead& read, const std::vector<std::string>& incoming,
                                       std::size_t from, std::size_t to, std::size_t mine);
  /// Each target's spread, its sums in row order over the ranks.
  void findSpread(const PackedRows* run);
  std::vector<LinearRegression> fitEachTarget(const FitOptions& o);
  /// Gradient descent's fits, reporting through `monitor`.
  std::vector<LinearRegression> descendEachTarget(const TrainingMonitor& monitor);
};

namespace {

/// Whether gradient descent leaves `m` rows to every rank whole: so few that each descends
/// them all in registers, as one process does.
bool wholeForDescent(const FitOptions& options, std::size_t m) {
  return options.solver == Solver::GradientDescent && fewEnoughForRegisters(m);
}

}  // namespace

void SharedTable::Parts::combineFigures(const ShareRead& read) {
  const std::size_t n = shape.features;
  const std::size_t k = shape.targets;
  std::vector<RangeFinder> finders(read.outcome.rows > 0 ? n : 0);
  double largest = 0.0;
  for (std::size_t i = 0; i < read.outcome.rows; ++i) {
    const double* row = read.row(i);
    for (std::size_t c = 0; c < n; ++c) finders[c].add(row[c]);
  }
  // As PackedRows takes them: target by target, each over every row.
  for (std::size_t t = 0; t < k; ++t) {
    for (std::size_t i = 0; i < read.outcome.rows; ++i) {
      const double* row = read.row(i);
      const double c = shape.weighted ? std::sqrt(row[n + k]) : 1.0;
      largest = std::max(largest, std::fabs(c * row[n + t]));
    }
  }
  ranges = internal::combineRanges(*ranks, finders);
  if (!intercept) {
    for (ColumnRange& r : ranges) r = originRange(r);
  }
  targetScale = internal::targetScaleFor(largestOf(*ranks, largest));
  shape.weightSum = static_cast<double>(shape.rows);
  if (!shape.weighted) return;
  const std::vector<double> sums = inRankOrder(*ranks, {0.0, 0.0}, [&](std::vector<double>& s) {
    for (std::size_t i = 0; i < read.outcome.rows; ++i) {
      const double w = read.row(i)[n + k];
      s[0] = s[0] + w;
      s[1] = s[1] + std::log(w);
    }
  });
  shape.weightSum = sums[0];
  logWeightSum = sums[1];
}

namespace {

/// Appends `count` rows of `width` doubles each (features, targets, weight) to `run`.
void appendRows(PackedRows& run, const double* rows, std::size_t count, std::size_t width) {
  std::vector<double> row(width);
  for (std::size_t i = 0; i < count; ++i) {
    // A copy: the rows that came from another rank need not be aligned as doubles are.
    std::memcpy(row.data(), rows + i * width, width * sizeof(double));
    run.appendRow(row.data(), row.data() + run.features(), row[width - 1]);
  }
}

/// Appends `count` of the rows read, from row `begin` on, giving back the pages of those
/// copied (and of the rows before them, sent to other ranks) every few huge pages.
void appendKept(PackedRows& run, ShareRead& read, std::size_t begin, std::size_t count) {
  const std::size_t step =
      std::max<std::size_t>(8 * tuning::kHugePage / (read.width * sizeof(double)), 1);
  for (std::size_t i = 0; i < count; i += step) {
    const std::size_t rows = std::min(step, count - i);
    appendRows(run, read.row(begin + i), rows, read.width);
    read.rows->release(0, (begin + i + rows) * read.width);
  }
}

/// Rows of `width` doubles that another rank sent.
void appendSent(PackedRows& run, const std::string& bytes, std::size_t width) {
  const std::size_t rowBytes = width * sizeof(double);
  std::vector<double> row(width);
  for (std::size_t at = 0; at + rowBytes <= bytes.size(); at += rowBytes) {
    std::memcpy(row.data(), bytes.data() + at, rowBytes);
    run.appendRow(row.data(), row.data() + run.features(), row[width - 1]);
  }
}

}  // namespace

void SharedTable::Parts::packRun(ShareRead& read, const std::vector<ShareOutcome>& all) {
  const std::size_t q = shape.features + 1 + shape.targets;
  const std::size_t leafRows = internal::leafBlocksFor(q) * kBlockRows;
  const std::size_t leafCount = internal::leavesFor(shape.rows, q);
  const auto size = static_cast<std::size_t>(ranks->size());
  const auto me = static_cast<std::size_t>(ranks->rank());
  // Rank d holds the rows [starts[d], starts[d + 1]).
  std::vector<std::size_t> starts(size + 1, shape.rows);
  for (std::size_t d = 0; d < size; ++d) {
    starts[d] = std::min(
        shape.rows,
        internal::leafRunOf(leafCount, static_cast<int>(d), ranks->size()).first * leafRows);
  }
  std::size_t first = 0;  // this rank's first row among every rank's
  for (std::size_t r = 0; r < me; ++r) first += all[r].rows;
  const std::size_t last = first + read.outcome.rows;
  // The rows this rank keeps stay where they are; the others go to their ranks.
  std::vector<std::string> outgoing(size);
  onEveryRank(*ranks, [&] {
    for (std::size_t d = 0; d < size; ++d) {
      const std::size_t from = std::max(first, starts[d]);
      const std::size_t to = std::min(last, starts[d + 1]);
      if (d == me || from >= to) continue;
      outgoing[d].assign(reinterpret_cast<const char*>(read.row(from - first)),
                         (to - from) * read.width * sizeof(double));
    }
  });
  const std::vector<std::string> incoming = ranks->exchange(outgoing);
  outgoing.clear();
  const std::size_t mine = starts[me + 1] - starts[me];
  team = std::make_unique<BorrowedTeam>(
      internal::usefulThreads(std::max<std::size_t>(mine, 1), shape.features, options.threads));
  // Packing can fail on one rank alone (out of memory): its message, 'f' first, goes with
  // whether its run is finite, so that every rank stops with it rather than waiting.
  std::unique_ptr<PackedRows> run;
  std::string status;
  try {
    const std::size_t from = std::max(first, starts[me]);
    const std::size_t to = std::min(last, starts[me + 1]);
    run = buildRun(read, incoming, from < to ? from - first : 0, from < to ? to - first : 0, mine);
    status = run == nullptr || run->allFinite() ? "1" : "0";
  } catch (const std::bad_alloc&) {
    status = "fout of memory";
  } catch (const std::exception& e) {
    status = std::string("f") + e.what();
  }
  read.rows.reset();
  allFinite = true;
  for (const std::string& each : ranks->gather(status)) {
    if (!each.empty() && each.front() == 'f') throw RankFailure(each.substr(1));
    allFinite = allFinite && each == "1";
  }
  findSpread(run.get());
  leaves = std::make_unique<internal::RankLeaves>(shape, std::move(run), *ranks);
}

std::unique_ptr<PackedRows> SharedTable::Parts::buildRun(ShareRead& read,
                                                         const std::vector<std::string>& incoming,
                                                         std::size_t from, std::size_t to,
                                                         std::size_t mine) {
  if (mine == 0) return nullptr;
  const auto me = static_cast<std::size_t>(ranks->rank());
  auto run = std::make_unique<PackedRows>(shape.features, shape.targets, shape.weighted, intercept);
  // No room is reserved ahead: the run's pages are mapped as its rows come, from those the
  // rows read give back.
  for (std::size_t r = 0; r < me; ++r) appendSent(*run, incoming[r], read.width);
  if (from < to) appendKept(*run, read, from, to - from);
  for (std::size_t r = me + 1; r < incoming.size(); ++r) appendSent(*run, incoming[r], read.width);
  if (run->rows() != mine) throw std::logic_error("SharedTable: the rows moved are not a run");
  run->scaleAppended(ranges, targetScale);
  return run;
}

namespace {

/// Adds each target's sum for its mean over `run`'s rows to s[t], in row order; a weighted run
/// without intercept entries has none.
void addMeanSums(const PackedRows* run, bool weighted, std::vector<double>& s) {
  if (run == nullptr) return;
  const VectorView c = run->intercepts();
  for (std::size_t t = 0; t < s.size(); ++t) {
    const VectorView y = run->allTargets(t);
    if (!weighted) {
      for (std::size_t i = 0; i < y.size(); ++i) s[t] = s[t] + y[i];
    } else if (c.size() == y.size()) {
      for (std::size_t i = 0; i < y.size(); ++i) s[t] = s[t] + c[i] * y[i];
    }
  }
}

/// Adds target t's squares about its mean to s[2t] and its uncentered ones to s[2t + 1].
void addSquareSums(const PackedRows* run, bool weighted, const std::vector<double>& means,
                   std::vector<double>& s) {
  if (run == nullptr) return;
  const VectorView c = run->intercepts();
  const bool centred = !weighted || c.size() == run->rows();
  for (std::size_t t = 0; t < means.size(); ++t) {
    const VectorView y = run->allTargets(t);
    for (std::size_t i = 0; i < y.size(); ++i) {
      if (centred) {
        const double d = weighted ? y[i] - c[i] * means[t] : y[i] - means[t];
        s[2 * t] = s[2 * t] + d * d;
      }
      s[2 * t + 1] = s[2 * t + 1] + y[i] * y[i];
    }
  }
}

}  // namespace

void SharedTable::Parts::findSpread(const PackedRows* run) {
  const std::size_t k = shape.targets;
  const bool weighted = shape.weighted;
  // The means' sums, then the squares about the means and the uncentered ones, in row order.
  const std::vector<double> sums =
      inRankOrder(*ranks, std::vector<double>(k, 0.0),
                  [&](std::vector<double>& s) { addMeanSums(run, weighted, s); });
  const double divisor = weighted ? shape.weightSum : static_cast<double>(shape.rows);
  std::vector<double> means(k);
  for (std::size_t t = 0; t < k; ++t) means[t] = sums[t] / divisor;
  const std::vector<double> squares =
      inRankOrder(*ranks, std::vector<double>(2 * k, 0.0),
                  [&](std::vector<double>& s) { addSquareSums(run, weighted, means, s); });
  // A weighted design without an intercept has no mean, as a design's spread says.
  const bool hasMean = !weighted || intercept;
  spread.resize(k);
  for (std::size_t t = 0; t < k; ++t) {
    spread[t] = {hasMean ? means[t] : 0.0, squares[2 * t], squares[2 * t + 1]};
  }
}

std::vector<LinearRegression> SharedTable::Parts::fitEachTarget(const FitOptions& o) {
  LinearRegression lr(o.learningRate, o.iterations);
  lr.setOptions(o);
  return lr.fitEachTarget(*leaves, **team, ranges, targetScale, [this] { return allFinite; });
}

std::vector<LinearRegression> SharedTable::Parts::descendEachTarget(
    const TrainingMonitor& monitor) {
  const CopyFacts copy{shape.rows, shape.features,  shape.weighted,
                       intercept,  shape.weightSum, targetScale};
  const HeldRows rows{*leaves,
                      **team,
                      *ranks,
                      copy,
                      ranges,
                      [this] { return allFinite; },
                      [this](std::size_t t) { return std::isfinite(spread[t].uncentered); }};
  LinearRegression lr(options.learningRate, options.iterations);
  lr.setOptions(options);
  return lr.fitEachTarget(rows, monitor);
}

namespace {

/// The table of the shares read, each rank's rows moved to its run and packed; null on every
/// rank where gradient descent finds the table small enough to read whole.
std::unique_ptr<SharedTable> tableOfShares(Ranks& ranks, ShareRead& read,
                                           const std::vector<ShareOutcome>& all,
                                           const std::string& first, const ColumnChoice& choice,
                                           const FitOptions& options, bool intercept);

}  // namespace

std::unique_ptr<SharedTable> SharedTable::read(const std::string& data, const ColumnChoice& choice,
                                               const CsvFormat& format, bool intercept,
                                               const FitOptions& options, Ranks& ranks) {
  if (ranks.size() == 1 || !choice.categorical.empty() || data == "-") {
    return nullptr;
  }
  // Whether this rank's share can be cut; a fault here is the whole read's to report.
  std::unique_ptr<OffsetInput> file;
  std::uint64_t header = 0;
  internal::ByteShare share{0, 0};
  CsvFormat shared = format;
  try {
    file = openAtOffsets(data);
    header = file ? plainHeaderEnd(*file) : 0;
    if (header > 0) {
      // From the file's first lines, as one process detects it, not the share's.
      shared.delimiter = delimiterOf(*file, format);
      share = internal::shareOf(*file, header, file->size(), ranks.rank(), ranks.size());
    }
  } catch (const std::exception&) {
    header = 0;
  }
  if (!onAllRanks(ranks, header > 0)) return nullptr;
  ShareRead read;
  if (share.first < share.last) {
    const HeaderAndShare in(*file, header, share);
    readShare(in, data, choice, shared, intercept, options.threads, read);
    read.plain = in.plain();
  }
  if (!onAllRanks(ranks, read.plain)) return nullptr;
  if (!onAllRanks(ranks, !read.outcome.failed)) countLinesInto(*file, share, read.outcome);
  const std::vector<ShareOutcome> all = internal::combineOutcomes(ranks, read.outcome, data, 1);
  return tableOfShares(ranks, read, all, data, choice, options, intercept);
}

namespace {

/// One file of a table of several, as their shared read cuts them: its lines after the header
/// lie at [start, start + body()) of every file's such bytes, one file after another.
struct TableFile {
  std::unique_ptr<OffsetInput> in;
  std::uint64_t header = 0;
  std::uint64_t start = 0;

  [[nodiscard]] std::uint64_t body() const { return in->size() - header; }
};

/// A run of one file's lines in a rank's share.
struct Segment {
  std::size_t file = 0;
  internal::ByteShare bytes{0, 0};
};

/// What a rank made of one of its segments; anyRow: it held a row (kept or dropped), as every
/// file must.
struct SegmentOutcome {
  std::size_t file = 0;
  bool anyRow = false;
  ShareOutcome outcome;
};

/// The header line's bytes, after any byte-order mark.
std::string headerText(const OffsetInput& in, std::uint64_t end) {
  std::string text(static_cast<std::size_t>(end), '\0');
  text.resize(in.readAt(0, text.data(), text.size()));
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  return text;
}

/// Every file opened, its header's end and its place among the bodies; empty where a header is
/// not one plain line or not the first file's byte for byte (the whole read then says what one
/// process says). Throws where a file cannot be opened.
std::vector<TableFile> openTable(const std::vector<std::string>& files) {
  std::vector<TableFile> table;
  std::string first;
  std::uint64_t start = 0;
  for (const std::string& name : files) {
    TableFile file;
    file.in = openAtOffsets(name);
    file.header = file.in ? plainHeaderEnd(*file.in) : 0;
    if (file.header == 0) return {};
    const std::string header = headerText(*file.in, file.header);
    if (table.empty()) first = header;
    if (header != first) return {};
    file.start = start;
    start += file.body();
    table.push_back(std::move(file));
  }
  return table;
}

/// Where share `rank` of `ranks` starts among the bodies: the first line start at or after its
/// nominal byte, which a file's end is too.
std::uint64_t bodiesShareStart(const std::vector<TableFile>& table, int rank, int ranks) {
  const std::uint64_t total = table.back().start + table.back().body();
  if (rank == 0) return 0;
  if (rank == ranks) return total;
  const std::uint64_t at = internal::nominal(0, total, rank, ranks);
  if (at >= total) return total;
  const auto after =
      std::upper_bound(table.begin(), table.end(), at,
                       [](std::uint64_t a, const TableFile& f) { return a < f.start; });
  const TableFile& file = *(after - 1);
  if (at == file.start) return at;
  const std::uint64_t local = file.header + (at - file.start);
  return file.start + (internal::lineStartFrom(*file.in, local, file.in->size()) - file.header);
}

/// This rank's share of the bodies, as runs of lines of one file each, in file order.
std::vector<Segment> segmentsOf(const std::vector<TableFile>& table, int rank, int ranks) {
  const std::uint64_t first = bodiesShareStart(table, rank, ranks);
  const std::uint64_t last = bodiesShareStart(table, rank + 1, ranks);
  std::vector<Segment> segments;
  for (std::size_t k = 0; k < table.size(); ++k) {
    const TableFile& file = table[k];
    const std::uint64_t from = std::max(first, file.start);
    const std::uint64_t to = std::min(last, file.start + file.body());
    if (from < to) {
      segments.push_back({k, {file.header + (from - file.start), file.header + (to - file.start)}});
    }
  }
  return segments;
}

/// Reads the segments' rows into `read`, each with its file's header, up to the first that
/// fails or is not plain; their outcomes, and in `read` the rows and dropped ones of them all.
std::vector<SegmentOutcome> readSegments(const std::vector<TableFile>& table,
                                         const std::vector<Segment>& segments,
                                         const std::vector<std::string>& files,
                                         const ColumnChoice& choice, const CsvFormat& format,
                                         bool intercept, int threads, ShareRead& read) {
  std::vector<SegmentOutcome> outcomes;
  long long dropped = 0;
  std::uint64_t rows = 0;
  for (const Segment& segment : segments) {
    const TableFile& file = table[segment.file];
    const HeaderAndShare in(*file.in, file.header, segment.bytes);
    const bool named = read.named;
    read.outcome = ShareOutcome{};
    read.names.dropped = 0;
    read.named = false;
    readShare(in, files[segment.file], choice, format, intercept, threads, read);
    read.plain = read.plain && in.plain();
    outcomes.push_back({segment.file, read.named, read.outcome});
    read.named = read.named || named;
    dropped += read.names.dropped;
    rows += read.outcome.rows;
    if (read.outcome.failed || !read.plain) break;
  }
  read.outcome = ShareOutcome{};
  read.outcome.rows = rows;
  read.names.dropped = dropped;
  return outcomes;
}

/// Counts each segment's lines into its outcome, for the line of the first failure.
void countSegmentLines(const std::vector<TableFile>& table, const std::vector<Segment>& segments,
                       std::vector<SegmentOutcome>& outcomes) {
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    countLinesInto(*table[outcomes[i].file].in, segments[i].bytes, outcomes[i].outcome);
  }
}

bool anyFailed(const std::vector<SegmentOutcome>& outcomes) {
  return std::any_of(outcomes.begin(), outcomes.end(),
                     [](const SegmentOutcome& s) { return s.outcome.failed; });
}

std::string encodeSegments(const std::vector<SegmentOutcome>& outcomes) {
  std::string bytes;
  for (const SegmentOutcome& s : outcomes) {
    const std::string one = internal::encode(s.outcome);
    internal::putInteger(bytes, static_cast<std::int64_t>(s.file));
    internal::putInteger(bytes, s.anyRow ? 1 : 0);
    internal::putInteger(bytes, static_cast<std::int64_t>(one.size()));
    bytes += one;
  }
  return bytes;
}

std::vector<SegmentOutcome> decodeSegments(const std::string& bytes, std::size_t files) {
  std::vector<SegmentOutcome> outcomes;
  for (std::size_t at = 0; at < bytes.size();) {
    SegmentOutcome s;
    s.file = static_cast<std::size_t>(internal::takeInteger(bytes, at));
    s.anyRow = internal::takeInteger(bytes, at) != 0;
    const auto size = static_cast<std::size_t>(internal::takeInteger(bytes, at));
    if (s.file >= files || bytes.size() - at < size) {
      throw std::invalid_argument("a rank's outcome is cut short");
    }
    s.outcome = internal::decode(bytes.substr(at, size));
    at += size;
    outcomes.push_back(std::move(s));
  }
  return outcomes;
}

/// The lines of each file so far, and whether it held a row, as the segments come in file
/// order; what one process would have failed with by then, thrown.
class FileTally {
 public:
  explicit FileTally(const std::vector<std::string>& files)
      : files_(files), lines_(files.size(), 1), anyRow_(files.size(), false) {}

  /// A segment's outcome (a header's fault the first file's, whose header each segment's is).
  void add(const SegmentOutcome& s) {
    finishBefore(s.file);
    const ShareOutcome& o = s.outcome;
    if (o.failed) {
      const bool header = o.inFile && o.failedLine == 1;
      const long line =
          o.failedLine == 0 || o.inFile ? o.failedLine : lines_[s.file] + o.failedLine;
      throw FileError(header ? files_.front() : files_[s.file], line, o.failure);
    }
    lines_[s.file] += o.lines;
    anyRow_[s.file] = anyRow_[s.file] || s.anyRow;
  }

  /// Every file before `file` read: one without a row fails on its header's line.
  void finishBefore(std::size_t file) {
    for (; next_ < file; ++next_) {
      if (!anyRow_[next_]) throw FileError(files_[next_], 1, kNoRows);
    }
  }

 private:
  const std::vector<std::string>& files_;
  std::vector<long> lines_;  // the header's, then those of the segments so far
  std::vector<bool> anyRow_;
  std::size_t next_ = 0;  // the first file whose rows may still come
};

/// Every rank's segments' outcomes: each rank's rows, in rank order, on every rank. Throws, on
/// every rank, the first failure in file order as one process reports it, by its file's name
/// and its line counted within that file.
std::vector<ShareOutcome> combineSegments(Ranks& ranks, const std::vector<SegmentOutcome>& mine,
                                          const std::vector<std::string>& files) {
  FileTally tally(files);
  std::vector<ShareOutcome> all;
  for (const std::string& theirs : ranks.gather(encodeSegments(mine))) {
    all.emplace_back();
    for (const SegmentOutcome& s : decodeSegments(theirs, files.size())) {
      tally.add(s);
      all.back().rows += s.outcome.rows;
    }
  }
  tally.finishBefore(files.size());
  return all;
}

/// The table of every rank's rows read, as SharedTable::read makes it of one file's.
std::unique_ptr<SharedTable> tableOfShares(Ranks& ranks, ShareRead& read,
                                           const std::vector<ShareOutcome>& all,
                                           const std::string& first, const ColumnChoice& choice,
                                           const FitOptions& options, bool intercept) {
  auto parts = std::make_unique<SharedTable::Parts>();
  SharedTable::Parts& p = *parts;
  p.ranks = &ranks;
  p.options = options;
  p.intercept = intercept;
  if (!shareNames(ranks, read, p.names)) throw FileError(first, 1, kNoRows);
  double dropped = 0.0;
  for (const std::string& each : ranks.gather(bytesOf({static_cast<double>(read.names.dropped)}))) {
    dropped += doublesOf(each).at(0);
  }
  p.names.dropped = static_cast<long long>(dropped);
  std::size_t m = 0;
  for (const ShareOutcome& each : all) m += each.rows;
  if (wholeForDescent(options, m)) return nullptr;
  p.shape = {m, p.names.features.size(), p.names.targets.size(), !choice.weights.empty(), 0.0};
  try {
    (void)internal::checkTrainingRows(m, m, true, "DesignBuilder");
  } catch (const std::invalid_argument& e) {
    p.refused = e.what();
    return std::make_unique<SharedTable>(std::move(parts));
  }
  p.combineFigures(read);
  p.packRun(read, all);
  return std::make_unique<SharedTable>(std::move(parts));
}

}  // namespace

std::unique_ptr<SharedTable> SharedTable::read(const std::vector<std::string>& files,
                                               const ColumnChoice& choice, const CsvFormat& format,
                                               bool intercept, const FitOptions& options,
                                               Ranks& ranks) {
  if (files.size() == 1) return read(files.front(), choice, format, intercept, options, ranks);
  // The tables one file's read shares out.
  if (files.empty() || ranks.size() == 1 || !choice.categorical.empty() ||
      std::find(files.begin(), files.end(), "-") != files.end()) {
    return nullptr;
  }
  // Whether this rank's segments can be cut; a fault here is the whole read's to report.
  std::vector<TableFile> table;
  std::vector<Segment> segments;
  CsvFormat shared = format;
  try {
    table = openTable(files);
    if (!table.empty()) {
      // From the first file's first lines, as one process detects it for every file.
      shared.delimiter = delimiterOf(*table.front().in, format);
      segments = segmentsOf(table, ranks.rank(), ranks.size());
    }
  } catch (const std::exception&) {
    table.clear();
  }
  if (!onAllRanks(ranks, !table.empty())) return nullptr;
  ShareRead read;
  std::vector<SegmentOutcome> outcomes =
      readSegments(table, segments, files, choice, shared, intercept, options.threads, read);
  if (!onAllRanks(ranks, read.plain)) return nullptr;
  if (!onAllRanks(ranks, !anyFailed(outcomes))) countSegmentLines(table, segments, outcomes);
  const std::vector<ShareOutcome> all = combineSegments(ranks, outcomes, files);
  return tableOfShares(ranks, read, all, files.front(), choice, options, intercept);
}

SharedTable::SharedTable(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

SharedTable::~SharedTable() = default;

TrainingData& SharedTable::data() { return parts_->names; }

double SharedTable::targetScale() const { return parts_->targetScale; }

Training SharedTable::train(const TrainingNames& names, const OptionNames& optionNames,
                            const TrainingMonitor& monitor) {
  Parts& p = *parts_;
  if (!p.refused.empty()) throw std::invalid_argument(p.refused);
  std::vector<LinearRegression> fits;
  try {
    fits = p.options.solver == Solver::GradientDescent ? p.descendEachTarget(monitor)
                                                       : p.fitEachTarget(p.options);
  } catch (const TrainingDiverged& e) {
    throw internal::namedDivergence(e, names.features, p.options, optionNames);
  }
  internal::CheckedRows rows;
  rows.rows = p.shape.rows;
  rows.features = p.shape.features;
  rows.weighted = p.shape.weighted;
  rows.intercept = p.intercept;
  rows.weightSum = p.shape.weightSum;
  rows.logWeightSum = p.logWeightSum;
  rows.spread = [&p](std::size_t t) { return p.spread[t]; };
  // One fit serves every target, as a design's does: each is that target's bits.
  rows.fitExactly = [&p](std::size_t t, const FitOptions& asked, double l2) {
    auto found = p.exactFits.find(l2);
    if (found == p.exactFits.end()) {
      FitOptions exact = asked;
      exact.solver = Solver::Exact;
      exact.l2 = l2;
      found = p.exactFits.emplace(l2, p.fitEachTarget(exact)).first;
    }
    return found->second[t];
  };
  const internal::FittedRows fitted{rows.rows, rows.weighted, rows.intercept,
                                    [&](const LinearRegression& fit, std::size_t t) {
                                      return internal::checkTraining(rows, fit, t);
                                    }};
  auto r = internal::recordFits(fits, fitted, p.options, names, optionNames);
  return r;
}

}  // namespace linreg

namespace linreg::internal {

std::unique_ptr<FileShare> shareOfFile(const std::string& data, const CsvFormat& format,
                                       Ranks& ranks) {
  if (ranks.size() == 1 || data == "-") return nullptr;
  auto cut = std::make_unique<FileShare>();
  cut->format = format;
  std::uint64_t header = 0;
  bool plain = false;
  try {
    cut->file = openAtOffsets(data);
    header = cut->file ? plainHeaderEnd(*cut->file) : 0;
    if (header > 0) {
      cut->format.delimiter = delimiterOf(*cut->file, format);
      cut->share = shareOf(*cut->file, header, cut->file->size(), ranks.rank(), ranks.size());
      cut->lines = countLines(*cut->file, cut->share, true);
      plain = cut->lines >= 0;
      cut->table = std::make_unique<HeaderAndShare>(*cut->file, header, cut->share);
    }
  } catch (const std::exception&) {
    plain = false;
  }
  bool everyPlain = plain;
  for (const std::string& each : ranks.gather(plain ? "1" : "0"))
    everyPlain = everyPlain && each == "1";
  return everyPlain ? std::move(cut) : nullptr;
}

}  // namespace linreg::internal
