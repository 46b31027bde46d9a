// m = rows of the data, n = features.
#include "io/data_columns.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "design/packed_rows.h"
#include "io/csv_reader.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "io/model_file.h"
#include "io/number_text.h"

namespace linreg {

namespace {

/// The header's columns by name, so that finding each of n columns costs n lookups, not n².
class ColumnIndex {
 public:
  explicit ColumnIndex(const std::vector<std::string>& names) : size_(names.size()) {
    byName_.reserve(names.size());
    for (std::size_t k = 0; k < names.size(); ++k) byName_.emplace(names[k], k);
  }

  /// The index of the column named `wanted`, or the column count if there is none.
  [[nodiscard]] std::size_t find(const std::string& wanted) const {
    const auto it = byName_.find(wanted);
    return it == byName_.end() ? size_ : it->second;
  }

 private:
  std::unordered_map<std::string_view, std::size_t> byName_;
  std::size_t size_;
};

std::string listNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + quoteText(name);
  return out;
}

/// The columns to train on: --features in their order, or every column but the targets, the
/// weights and --exclude's, in the header's order. `role` names what each column other than a
/// feature is ("" for a feature). Throws FileError naming a column that is not there.
std::vector<std::size_t> featureColumns(const std::string& data, const ColumnChoice& o,
                                        const std::vector<std::string>& names,
                                        const ColumnIndex& index,
                                        const std::vector<std::string>& role, long line) {
  const auto find = [&](const std::string& name, const std::string& option) {
    const std::size_t k = index.find(name);
    if (k == names.size()) {
      throw FileError(data, line,
                      option + " names " + quoteText(name) +
                          ", which is not a column; the header has " + listNames(names));
    }
    if (!role[k].empty() && option == "--features") {
      throw FileError(data, line, option + " names " + quoteText(name) + ", which is " + role[k]);
    }
    return k;
  };
  std::vector<bool> taken(names.size(), false);
  std::vector<std::size_t> chosen;
  for (const std::string& name : o.features) {
    const std::size_t k = find(name, "--features");
    if (taken[k]) throw FileError(data, line, "--features names " + quoteText(name) + " twice");
    taken[k] = true;
    chosen.push_back(k);
  }
  if (!o.features.empty()) return chosen;
  for (const std::string& name : o.exclude) taken[find(name, "--exclude")] = true;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (role[k].empty() && !taken[k]) chosen.push_back(k);
  }
  return chosen;
}

/// The column of each name in `wanted`, or a FileError naming the first that is not one.
std::vector<std::size_t> columnsOf(const std::string& data, long line,
                                   const std::vector<std::string>& wanted,
                                   const std::vector<std::string>& names, const ColumnIndex& index,
                                   const std::string& why) {
  std::vector<std::size_t> out;
  for (const std::string& name : wanted) {
    out.push_back(index.find(name));
    if (out.back() == names.size()) {
      throw FileError(
          data, line,
          "no column " + quoteText(name) + why + "; the header has " + listNames(names));
    }
  }
  return out;
}

/// The levels of one categorical column as the rows bring them: a code each, in order of first
/// appearance, which sorted() turns into the sorted levels and each code's place among them.
class LevelCodes {
 public:
  std::uint32_t codeOf(const std::string& level) {
    const auto [it, added] = codes_.emplace(level, static_cast<std::uint32_t>(levels_.size()));
    if (added) levels_.push_back(level);
    return it->second;
  }

  /// The levels in sorted order, and for each code its index among them.
  [[nodiscard]] std::pair<std::vector<std::string>, std::vector<std::uint32_t>> sorted() const {
    std::vector<std::uint32_t> order(levels_.size());
    for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return levels_[a] < levels_[b]; });
    std::vector<std::string> levels;
    std::vector<std::uint32_t> place(levels_.size());
    for (std::uint32_t k = 0; k < order.size(); ++k) {
      levels.push_back(levels_[order[k]]);
      place[order[k]] = k;
    }
    return {std::move(levels), std::move(place)};
  }

 private:
  std::unordered_map<std::string, std::uint32_t> codes_;
  std::vector<std::string> levels_;
};

/// The targets --target names: each of a comma-separated list, unless a column is named as
/// the whole list.
std::vector<std::string> targetNames(const std::vector<std::string>& targets,
                                     const ColumnIndex& index, std::size_t columns) {
  if (targets.size() != 1 || index.find(targets[0]) != columns) return targets;
  std::vector<std::string> wanted;
  std::string_view rest = targets[0];
  for (std::size_t comma = rest.find(','); comma != std::string_view::npos;
       comma = rest.find(',')) {
    wanted.emplace_back(rest.substr(0, comma));
    rest.remove_prefix(comma + 1);
  }
  wanted.emplace_back(rest);
  return wanted;
}

/// Reads a table for training: the header decides the columns, and each row goes straight
/// into the packed copy; where some columns are categorical, the rows wait here until every
/// level is known, since the dummies exist only then.
class TrainingReader {
 public:
  TrainingReader(const std::string& data, const ColumnChoice& o, bool intercept,
                 std::uint64_t mostBytes, const TrainingRowHandler* sink)
      : data_(data),
        rowsFile_(&data),
        o_(o),
        intercept_(intercept),
        weighted_(!o.weights.empty()),
        mostBytes_(mostBytes),
        sink_(sink) {}

  /// The file the next rows come from, for their messages: one of a table's several files.
  void readingFrom(const std::string& file) { rowsFile_ = &file; }

  ColumnPlan chooseColumns(const std::vector<std::string>& names, long line) {
    headerLine_ = line;
    const ColumnIndex index(names);
    // What each column is, where it is not a feature.
    std::vector<std::string> role(names.size());
    const std::vector<std::size_t> targets = targetColumns(names, index, role);
    const std::size_t w = weighted_ ? weightColumn(names, index, role) : names.size();
    const std::vector<std::size_t> chosen = featureColumns(data_, o_, names, index, role, line);
    const std::vector<bool> levels = levelColumns(names, index, role, chosen);
    ColumnPlan plan;
    for (const std::size_t k : chosen) {
      std::vector<std::size_t>& list = levels[k] ? plan.levels : plan.numbers;
      uses_.push_back({levels[k], list.size()});
      list.push_back(k);
      (levels[k] ? categoricalNames_ : numericNames_).push_back(names[k]);
    }
    for (const std::size_t t : targets) {
      plan.numbers.push_back(t);
      out_.targets.push_back(names[t]);
    }
    targetCount_ = targets.size();
    if (weighted_) plan.numbers.push_back(w);
    plan.textHint =
        "to use its values as levels, --categorical NAME, or to leave it out, --exclude NAME";
    checkTargetNames(numericNames_);  // before training, not when the model is written
    if (sink_ != nullptr) {
      if (!categoricalNames_.empty()) {
        throw std::invalid_argument("categorical columns are read with the rows in memory only");
      }
      return plan;
    }
    out_.rows = DesignBuilder(numericNames_.size(), targetCount_, weighted_, intercept_);
    const std::uint64_t perBlock = internal::appendedBytes(
        kBlockRows, numericNames_.size() + categoricalNames_.size(), targetCount_, weighted_);
    mostRows_ = mostBytes_ / perBlock * kBlockRows;
    if (expectedLines_ > 0) refuseBeyondBudget(expectedLines_);
    plan.expectLines = [this](std::size_t lines, int threads) {
      refuseBeyondBudget(lines);
      if (categoricalNames_.empty()) out_.rows.reserve(lines, threads);
    };
    return plan;
  }

  void addRow(const CsvRow& row) {
    if (row.missing) {
      ++out_.dropped;
      return;
    }
    const double weight = weightOf(row);
    // A row of weight 0 is no part of the fit: nor of its levels.
    if (weighted_ && weight == 0.0) return;
    const std::size_t features = row.numbers.size() - targetCount_ - (weighted_ ? 1 : 0);
    if (sink_ != nullptr) {
      return (*sink_)(
          {row.numbers.data(), features, row.numbers.data() + features, targetCount_, weight});
    }
    refuseBeyondBudget(++kept_);
    if (row.levels.empty()) {
      out_.rows.addRow(row.numbers.data(), row.numbers.data() + features, weight, "train");
      return;
    }
    codes_.resize(row.levels.size());
    numbers_.insert(numbers_.end(), row.numbers.begin(), row.numbers.end());
    for (std::size_t c = 0; c < row.levels.size(); ++c) {
      rowCodes_.push_back(codes_[c].codeOf(row.levels[c]));
    }
  }

  /// About how many lines the file holds, where the read itself will not say (a serial
  /// read): the budget then stops the copy before it grows.
  void expectAbout(std::size_t lines) { expectedLines_ = lines; }

  /// About the bytes of the copy of the rows kept so far.
  [[nodiscard]] std::uint64_t bytesSoFar() const {
    return internal::appendedBytes(kept_, numericNames_.size() + categoricalNames_.size(),
                                   targetCount_, weighted_);
  }

  TrainingData finish(char delimiter) {
    out_.delimiter = delimiter;
    if (categoricalNames_.empty()) {
      out_.features = std::move(numericNames_);
    } else {
      packWithDummies();
    }
    return std::move(out_);
  }

 private:
  // Each feature column in order: the slot of its number, or of its level.
  struct Use {
    bool categorical;
    std::size_t slot;
  };

  std::vector<std::size_t> targetColumns(const std::vector<std::string>& names,
                                         const ColumnIndex& index,
                                         std::vector<std::string>& role) const {
    const std::vector<std::string> wanted = targetNames(o_.targets, index, names.size());
    const bool one = wanted.size() <= 1;
    std::vector<std::size_t> targets =
        wanted.empty() ? std::vector<std::size_t>{names.size() - 1}
                       : columnsOf(data_, headerLine_, wanted, names, index,
                                   one ? " to take as the target" : " to take as a target");
    for (const std::size_t t : targets) {
      if (!role[t].empty()) {
        throw FileError(data_, headerLine_, "--target names " + quoteText(names[t]) + " twice");
      }
      role[t] = one ? "the target" : "a target";
    }
    return targets;
  }

  std::size_t weightColumn(const std::vector<std::string>& names, const ColumnIndex& index,
                           std::vector<std::string>& role) const {
    const std::size_t w =
        columnsOf(data_, headerLine_, {o_.weights}, names, index, " to take as the weights")
            .front();
    if (!role[w].empty()) {
      throw FileError(data_, headerLine_,
                      "--weights names " + quoteText(o_.weights) + ", which is " + role[w]);
    }
    role[w] = "the weights' column";
    return w;
  }

  /// Which columns --categorical marks, each of them a feature.
  [[nodiscard]] std::vector<bool> levelColumns(const std::vector<std::string>& names,
                                               const ColumnIndex& index,
                                               const std::vector<std::string>& role,
                                               const std::vector<std::size_t>& chosen) const {
    std::vector<bool> levels(names.size(), false);
    for (const std::size_t k :
         columnsOf(data_, headerLine_, o_.categorical, names, index, " for --categorical")) {
      if (std::find(chosen.begin(), chosen.end(), k) == chosen.end()) {
        throw FileError(data_, headerLine_,
                        "--categorical names " + quoteText(names[k]) + ", which is " +
                            (role[k].empty() ? "not a feature" : role[k]));
      }
      levels[k] = true;
    }
    return levels;
  }

  void checkTargetNames(const std::vector<std::string>& features) const {
    try {
      for (const std::string& target : out_.targets) checkNames(features, target);
    } catch (const std::invalid_argument& e) {
      throw FileError(data_, headerLine_, e.what());
    }
  }

  /// Throws CopyTooLarge where `rows` rows would take more than the bytes allowed.
  void refuseBeyondBudget(std::size_t rows) const {
    if (rows <= mostRows_) return;
    throw CopyTooLarge(internal::appendedBytes(
        rows, numericNames_.size() + categoricalNames_.size(), targetCount_, weighted_));
  }

  /// A row's weight, checked: the weights' column comes last among a row's numbers.
  [[nodiscard]] double weightOf(const CsvRow& row) const {
    if (!weighted_) return 1.0;
    const double w = row.numbers.back();
    if (!(std::isfinite(w) && w >= 0)) {
      throw FileError(*rowsFile_, row.line,
                      "column " + quoteText(o_.weights) + ": the weight " + formatNumber(w) +
                          " is " + (std::isfinite(w) ? "negative" : "not finite") +
                          "; weights must be finite and 0 or more");
    }
    return w;
  }

  /// The features again, each categorical column as its dummies in its place, and the rows
  /// kept so far into the packed copy.
  void packWithDummies() {
    codes_.resize(categoricalNames_.size());
    std::vector<std::vector<std::uint32_t>> places;
    for (std::size_t c = 0; c < codes_.size(); ++c) {
      auto [levels, place] = codes_[c].sorted();
      out_.categorical.push_back({categoricalNames_[c], std::move(levels)});
      places.push_back(std::move(place));
    }
    for (const Use& use : uses_) {
      if (!use.categorical) {
        out_.features.push_back(numericNames_[use.slot]);
        continue;
      }
      const Categorical& c = out_.categorical[use.slot];
      for (std::size_t l = 1; l < c.levels.size(); ++l) out_.features.push_back(c.feature(l));
    }
    checkTargetNames(out_.features);
    // A stored row's numbers: its features', then its targets and its weight.
    const std::size_t width = numericNames_.size() + targetCount_ + (weighted_ ? 1 : 0);
    const std::size_t m = numbers_.size() / width;
    out_.rows = DesignBuilder(out_.features.size(), targetCount_, weighted_, intercept_);
    std::vector<double> x;
    for (std::size_t i = 0; i < m; ++i) {
      x.clear();
      for (const Use& use : uses_) {
        if (!use.categorical) {
          x.push_back(numbers_[i * width + use.slot]);
          continue;
        }
        const std::uint32_t level = places[use.slot][rowCodes_[i * codes_.size() + use.slot]];
        for (std::size_t l = 1; l < out_.categorical[use.slot].levels.size(); ++l) {
          x.push_back(level == l ? 1.0 : 0.0);
        }
      }
      const double* rest = &numbers_[i * width + numericNames_.size()];
      out_.rows.addRow(x.data(), rest, weighted_ ? rest[targetCount_] : 1.0, "train");
    }
  }

  const std::string& data_;      // the table, or its first file: the header's messages
  const std::string* rowsFile_;  // the rows' file
  const ColumnChoice& o_;
  bool intercept_;
  bool weighted_;
  TrainingData out_;
  std::vector<Use> uses_;
  std::vector<std::string> numericNames_;
  std::vector<std::string> categoricalNames_;
  long headerLine_ = 0;
  std::size_t targetCount_ = 0;
  std::vector<LevelCodes> codes_;
  std::vector<double> numbers_;  // each kept row's numbers, the targets and weight last
  std::vector<std::uint32_t> rowCodes_;
  std::uint64_t mostBytes_;
  const TrainingRowHandler* sink_;  // null: the rows go into the packed copy
  std::uint64_t mostRows_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t kept_ = 0;
  std::size_t expectedLines_ = 0;
};

/// The bytes of a piece where tests ask for small ones (LINREG_TEST_PIECE_BYTES), else 0 for
/// the default: a file of many pieces then stays small.
std::size_t testPieceBytes() {
  const char* text = std::getenv("LINREG_TEST_PIECE_BYTES");  // NOLINT(concurrency-mt-unsafe)
  if (text == nullptr) return 0;
  std::size_t bytes = 0;
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), bytes);
  return error == std::errc() && end == view.data() + view.size() ? bytes : 0;
}

/// Reads the table at `data` into `reader`, in pieces on up to `threads` threads where it is
/// a regular file, and checks that it did not change meanwhile.
TrainingData readInto(TrainingReader& reader, const std::string& data, const CsvFormat& format,
                      int threads, const OffsetInput* given = nullptr) {
  const InputSnapshot snapshot(data);
  const ColumnChooser choose = [&](const std::vector<std::string>& names, long line) {
    return reader.chooseColumns(names, line);
  };
  const RowHandler add = [&](const CsvRow& row) { reader.addRow(row); };
  const std::unique_ptr<OffsetInput> file =
      threads != 1 && given == nullptr ? openAtOffsets(data) : nullptr;
  const OffsetInput* in = given != nullptr ? given : file.get();
  const char delimiter =
      in != nullptr ? readCsv(*in, data, format, choose, add, CsvPieces{threads, testPieceBytes()})
                    : readCsv(*openInput(data), data, format, choose, add);
  snapshot.requireUnchanged();
  return reader.finish(delimiter);
}

/// About the lines of the regular file at `data`, from the lines in a few samples across it;
/// 0 for anything else.
std::size_t sampledLines(const std::string& data) {
  const std::unique_ptr<OffsetInput> file = openAtOffsets(data);
  if (!file || file->size() == 0) return 0;
  constexpr std::uint64_t kSamples = 8;
  std::vector<char> sample(std::size_t{16} << 10);
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  for (std::uint64_t k = 0; k < kSamples; ++k) {
    const std::size_t got = file->readAt(file->size() / kSamples * k, sample.data(), sample.size());
    bytes += got;
    lines += static_cast<std::uint64_t>(
        std::count(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(got), '\n'));
  }
  if (bytes == 0) return 0;
  return static_cast<std::size_t>(static_cast<double>(lines) / static_cast<double>(bytes) *
                                  static_cast<double>(file->size()));
}

}  // namespace

TrainingData readTrainingData(const std::string& data, const ColumnChoice& choice,
                              const CsvFormat& format, bool intercept, int threads,
                              std::uint64_t mostBytes) {
  TrainingReader reader(data, choice, intercept, mostBytes, nullptr);
  // A read in pieces estimates the lines itself; a serial one would only find out as the copy
  // grows, which under an address-space limit can fail before the budget stops it.
  const bool budgeted = mostBytes != std::numeric_limits<std::uint64_t>::max();
  if (threads == 1 && budgeted) reader.expectAbout(sampledLines(data));
  try {
    return readInto(reader, data, format, threads);
  } catch (const std::bad_alloc&) {
    // A copy that grows as the rows come (standard input's) can run out of address space
    // before it reaches the bytes allowed: it would not have fitted either.
    if (!budgeted) throw;
    throw CopyTooLarge(reader.bytesSoFar());
  }
}

TrainingData readTrainingRows(const std::string& data, const ColumnChoice& choice,
                              const CsvFormat& format, bool intercept, int threads,
                              const TrainingRowHandler& onRow) {
  TrainingReader reader(data, choice, intercept, 0, &onRow);
  return readInto(reader, data, format, threads);
}

TrainingData readTrainingRows(const OffsetInput& in, const std::string& data,
                              const ColumnChoice& choice, const CsvFormat& format, bool intercept,
                              int threads, const TrainingRowHandler& onRow) {
  TrainingReader reader(data, choice, intercept, 0, &onRow);
  return readInto(reader, data, format, threads, &in);
}

TrainingData readTrainingData(const std::vector<std::string>& files, const ColumnChoice& choice,
                              const CsvFormat& format, bool intercept, int threads) {
  if (files.size() == 1) return readTrainingData(files.front(), choice, format, intercept, threads);
  if (files.empty()) throw std::invalid_argument("readTrainingData: no files");
  TrainingReader reader(files.front(), choice, intercept, std::numeric_limits<std::uint64_t>::max(),
                        nullptr);
  std::vector<std::string> header;
  ColumnPlan plan;
  CsvFormat each = format;
  for (const std::string& file : files) {
    reader.readingFrom(file);
    const InputSnapshot snapshot(file);
    const ColumnChooser choose = [&](const std::vector<std::string>& names, long line) {
      if (header.empty()) {
        header = names;
        plan = reader.chooseColumns(names, line);
        plan.expectLines = nullptr;  // a file's lines are not the table's
      } else if (names != header) {
        throw FileError(file, line,
                        "the header is not that of " + files.front() +
                            ": every file of a table needs the same columns in the same order");
      }
      return plan;
    };
    const RowHandler add = [&](const CsvRow& row) { reader.addRow(row); };
    const std::unique_ptr<OffsetInput> in = threads != 1 ? openAtOffsets(file) : nullptr;
    each.delimiter =
        in ? readCsv(*in, file, each, choose, add, CsvPieces{threads, testPieceBytes()})
           : readCsv(*openInput(file), file, each, choose, add);
    snapshot.requireUnchanged();
  }
  return reader.finish(each.delimiter);
}

std::vector<std::string> expandDataFiles(const std::vector<std::string>& arguments) {
  std::vector<std::string> files;
  for (const std::string& argument : arguments) {
    struct stat status {};
    const bool pattern = argument.find_first_of("*?[") != std::string::npos;
    if (!pattern || argument == "-" || ::stat(argument.c_str(), &status) == 0) {
      files.push_back(argument);
      continue;
    }
    glob_t found{};
    const int result = ::glob(argument.c_str(), 0, nullptr, &found);  // sorted, as ls sorts
    for (std::size_t i = 0; result == 0 && i < found.gl_pathc; ++i) {
      files.emplace_back(found.gl_pathv[i]);
    }
    ::globfree(&found);
    if (result != 0) throw FileError(argument, 0, "no file matches this pattern");
  }
  return files;
}

namespace {

/// Reads the rows a model predicts from, its features encoded as it was trained on them, and
/// hands them on a block at a time, the block's storage kept from one block to the next.
class ModelRowReader {
 public:
  ModelRowReader(const std::string& data, const TrainedModel& model, const std::string& modelPath,
                 const std::vector<std::string>& targets, const CsvFormat& format,
                 const std::vector<std::string>& keep, std::size_t blockRows,
                 const ModelRowsHandler& onBlock)
      : data_(data),
        model_(model),
        modelPath_(modelPath),
        targets_(targets),
        format_(format),
        keep_(keep),
        blockRows_(std::max<std::size_t>(blockRows, 1)),
        onBlock_(onBlock),
        levels_(model.categorical.size()) {
    placeFeatures();
    indexLevels();
  }

  [[nodiscard]] ColumnPlan chooseColumns(const std::vector<std::string>& names, long line) const {
    const std::string needs = ", which the model in " + modelPath_ + " needs";
    const ColumnIndex index(names);
    ColumnPlan plan;
    plan.numbers = columnsOf(data_, line, numeric_, names, index, needs);
    plan.levels = columnsOf(data_, line, categorical_, names, index, needs);
    plan.texts = columnsOf(data_, line, keep_, names, index, " to keep");
    return plan;
  }

  void addRow(const CsvRow& row) {
    rows_.delimiter = row.delimiter;
    const std::size_t unknown = append(row.numbers.data(), row.levels.data(), row.texts.data(),
                                       row.missing, row.line, levels_, rows_);
    if (unknown != kNoColumn) {
      throw FileError(data_, row.line, unknownLevel(unknown, row.levels[unknown]));
    }
    if (rows_.m == blockRows_) handOver();
  }

  void finish(char delimiter) {
    rows_.delimiter = delimiter;
    if (rows_.m > 0) handOver();
  }

  /// A level the model never saw in a piece's row, where that is an error: the row's line in
  /// the piece and the message.
  struct PieceError {
    long line = 0;
    std::string message;
  };

  /// A piece's rows into `out` as addRow makes a block of them, up to the first with a level
  /// the model never saw, where that is an error (into `error`; its line 0 where none is).
  /// Safe on any thread: it changes nothing of the reader's.
  void fill(const PieceRows& piece, ModelRows& out, std::vector<std::size_t>& levels,
            PieceError& error) const {
    out.m = 0;
    out.delimiter = piece.delimiter;
    out.values.clear();
    out.targets.clear();
    out.lines.clear();
    out.missing.clear();
    out.kept.clear();
    error = {};
    if (plain_ && piece.levels + piece.texts == 0) return fillNumbers(piece, out);
    const std::size_t strings = piece.levels + piece.texts;
    for (std::size_t i = 0; i < piece.rows; ++i) {
      const std::string* row = piece.strings + i * strings;
      const std::size_t unknown = append(piece.numbers + i * piece.width, row, row + piece.levels,
                                         piece.missing[i] != 0, piece.lines[i], levels, out);
      if (unknown != kNoColumn) {
        error = {piece.lines[i], unknownLevel(unknown, row[unknown])};
        return;
      }
    }
  }

 private:
  // Each feature: a numeric column's slot, or a categorical column's and the level it marks.
  struct Source {
    bool dummy;
    std::size_t slot;
    std::size_t level;
  };

  void placeFeatures() {
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> dummies;
    for (std::size_t c = 0; c < model_.categorical.size(); ++c) {
      for (std::size_t l = 1; l < model_.categorical[c].levels.size(); ++l) {
        dummies.emplace(model_.categorical[c].feature(l), std::make_pair(c, l));
      }
    }
    for (const std::string& name : model_.features) {
      const auto it = dummies.find(name);
      if (it != dummies.end()) {
        sources_.push_back({true, it->second.first, it->second.second});
      } else {
        sources_.push_back({false, numeric_.size(), 0});
        numeric_.push_back(name);
      }
    }
    features_ = numeric_.size();
    plain_ = features_ == sources_.size();
    numeric_.insert(numeric_.end(), targets_.begin(), targets_.end());
  }

  void indexLevels() {
    levelOf_.resize(model_.categorical.size());
    for (std::size_t c = 0; c < model_.categorical.size(); ++c) {
      categorical_.push_back(model_.categorical[c].column);
      for (std::size_t l = 0; l < model_.categorical[c].levels.size(); ++l) {
        levelOf_[c].emplace(model_.categorical[c].levels[l], l);
      }
    }
  }

  static constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);

  /// fill() where every feature is a column of numbers, in order, and nothing is kept: the
  /// common case, a row at a time without append's steps.
  void fillNumbers(const PieceRows& piece, ModelRows& out) const {
    const std::size_t k = targets_.size();
    out.m = piece.rows;
    out.lines.assign(piece.lines, piece.lines + piece.rows);
    out.missing.resize(piece.rows);
    out.values.resize(piece.rows * features_);
    out.targets.resize(piece.rows * k);
    for (std::size_t i = 0; i < piece.rows; ++i) {
      const bool missing = piece.missing[i] != 0;
      out.missing[i] = missing;
      const double* numbers = piece.numbers + i * piece.width;
      for (std::size_t j = 0; j < features_; ++j) {
        out.values[i * features_ + j] = missing ? 0.0 : numbers[j];
      }
      for (std::size_t t = 0; t < k; ++t) {
        out.targets[i * k + t] = missing ? 0.0 : numbers[features_ + t];
      }
    }
  }

  /// Appends a row, its numbers, levels and texts in the plan's order, to `out`, its levels
  /// found into `found`; or, for a level the model never saw where that is an error, appends
  /// nothing and returns its categorical column (else kNoColumn).
  std::size_t append(const double* numbers, const std::string* levels, const std::string* texts,
                     bool missingValue, long line, std::vector<std::size_t>& found,
                     ModelRows& out) const {
    bool missing = missingValue;
    if (!missing) {
      const std::size_t unknown = findLevels(levels, found);
      if (unknown != kNoColumn && !format_.allowMissing) return unknown;
      missing = unknown != kNoColumn;
    }
    ++out.m;
    out.lines.push_back(line);
    out.missing.push_back(missing);
    appendValues(numbers, found, missing, out.values);
    for (std::size_t t = 0; t < targets_.size(); ++t) {
      out.targets.push_back(missing ? 0.0 : numbers[features_ + t]);
    }
    out.kept.insert(out.kept.end(), texts, texts + keep_.size());
    return kNoColumn;
  }

  /// Each categorical column's level of the row into `found`; the first column whose level
  /// the model never saw, or kNoColumn.
  [[nodiscard]] std::size_t findLevels(const std::string* levels,
                                       std::vector<std::size_t>& found) const {
    found.resize(levelOf_.size());
    for (std::size_t c = 0; c < levelOf_.size(); ++c) {
      const auto it = levelOf_[c].find(levels[c]);
      if (it == levelOf_[c].end()) return c;
      found[c] = it->second;
    }
    return kNoColumn;
  }

  /// The message for a level of categorical column c that the model never saw.
  [[nodiscard]] std::string unknownLevel(std::size_t c, const std::string& level) const {
    return "column " + quoteText(categorical_[c]) + ": the level " + quoteText(level) +
           " is not one the model in " + modelPath_ + " was trained on" +
           (format_.missingHint.empty() ? "" : "; " + format_.missingHint);
  }

  void appendValues(const double* numbers, const std::vector<std::size_t>& found, bool missing,
                    std::vector<double>& values) const {
    if (missing) {
      values.insert(values.end(), sources_.size(), 0.0);
    } else if (plain_) {
      // Each feature a column of numbers, in order: the row's numbers as they are.
      values.insert(values.end(), numbers, numbers + sources_.size());
    } else {
      for (const Source& s : sources_) {
        values.push_back(s.dummy ? (found[s.slot] == s.level ? 1.0 : 0.0) : numbers[s.slot]);
      }
    }
  }

  void handOver() {
    onBlock_(rows_);
    rows_.m = 0;
    rows_.values.clear();
    rows_.targets.clear();
    rows_.lines.clear();
    rows_.missing.clear();
    rows_.kept.clear();
  }

  const std::string& data_;
  const TrainedModel& model_;
  const std::string& modelPath_;
  const std::vector<std::string>& targets_;
  const CsvFormat& format_;
  const std::vector<std::string>& keep_;
  std::size_t blockRows_;
  const ModelRowsHandler& onBlock_;
  std::vector<Source> sources_;
  std::vector<std::string> numeric_;  // the numeric features, then the targets
  std::size_t features_ = 0;
  bool plain_ = true;  // every feature a numeric column, in order
  std::vector<std::string> categorical_;
  std::vector<std::unordered_map<std::string, std::size_t>> levelOf_;
  std::vector<std::size_t> levels_;  // the row's level of each categorical column
  ModelRows rows_;                   // the block being filled
};

}  // namespace

void readModelRows(const std::string& data, const TrainedModel& model, const std::string& modelPath,
                   const std::vector<std::string>& targets, const CsvFormat& format,
                   const std::vector<std::string>& keep, std::size_t blockRows,
                   const ModelRowsHandler& onBlock) {
  readModelRows(data, model, modelPath, targets, format, keep, blockRows, onBlock,
                ModelRowsPieces{});
}

namespace {

/// readModelRows of `given`, or where it is null of the file at `data`.
void readModelRowsOf(const OffsetInput* given, const std::string& data, const TrainedModel& model,
                     const std::string& modelPath, const std::vector<std::string>& targets,
                     const CsvFormat& format, const std::vector<std::string>& keep,
                     std::size_t blockRows, const ModelRowsHandler& onBlock,
                     const ModelRowsPieces& pieces) {
  ModelRowReader reader(data, model, modelPath, targets, format, keep, blockRows, onBlock);
  const InputSnapshot snapshot(data);
  const ColumnChooser choose = [&](const std::vector<std::string>& names, long line) {
    return reader.chooseColumns(names, line);
  };
  const RowHandler add = [&](const CsvRow& row) { reader.addRow(row); };
  // Each slot's piece as a block, from its parse until it is handed on, and its error.
  struct Block {
    ModelRows rows;
    std::vector<std::size_t> levels;
    ModelRowReader::PieceError error;
  };
  std::vector<Block> blocks;
  PieceHooks hooks;
  hooks.start = [&](std::size_t slots) {
    blocks.resize(slots);
    pieces.start(slots);
  };
  hooks.work = [&](const PieceRows& rows, std::size_t slot) {
    Block& b = blocks[slot];
    reader.fill(rows, b.rows, b.levels, b.error);
    pieces.work(b.rows, slot);
  };
  hooks.hand = [&](const PieceRows& /*rows*/, long before, std::size_t slot) {
    const Block& b = blocks[slot];
    pieces.hand(b.rows, before, slot);
    if (b.error.line != 0) throw FileError(data, before + b.error.line, b.error.message);
  };
  const std::unique_ptr<OffsetInput> file =
      pieces.threads != 1 && given == nullptr ? openAtOffsets(data) : nullptr;
  const OffsetInput* in = given != nullptr ? given : file.get();
  const std::size_t pieceBytes = pieces.pieceBytes != 0 ? pieces.pieceBytes : testPieceBytes();
  const char delimiter = in != nullptr ? readCsv(*in, data, format, choose, add,
                                                 CsvPieces{pieces.threads, pieceBytes, &hooks})
                                       : readCsv(*openInput(data), data, format, choose, add);
  reader.finish(delimiter);
  snapshot.requireUnchanged();
}

}  // namespace

void readModelRows(const std::string& data, const TrainedModel& model, const std::string& modelPath,
                   const std::vector<std::string>& targets, const CsvFormat& format,
                   const std::vector<std::string>& keep, std::size_t blockRows,
                   const ModelRowsHandler& onBlock, const ModelRowsPieces& pieces) {
  readModelRowsOf(nullptr, data, model, modelPath, targets, format, keep, blockRows, onBlock,
                  pieces);
}

void readModelRows(const OffsetInput& in, const std::string& data, const TrainedModel& model,
                   const std::string& modelPath, const std::vector<std::string>& targets,
                   const CsvFormat& format, const std::vector<std::string>& keep,
                   std::size_t blockRows, const ModelRowsHandler& onBlock,
                   const ModelRowsPieces& pieces) {
  readModelRowsOf(&in, data, model, modelPath, targets, format, keep, blockRows, onBlock, pieces);
}

}  // namespace linreg
