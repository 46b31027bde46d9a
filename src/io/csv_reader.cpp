// The reader feeds the input line by line. libcsv tokenises every line that holds a quote
// or a lone carriage return, and every line of a record that a quoted field carries over
// several lines. A line without either, outside such a record, is a plain list of fields
// separated by the delimiter: it is split there directly, which gives exactly the fields
// libcsv would and is several times faster.
#include "io/csv_reader.h"

#include <csv.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "io/file_error.h"
#include "io/input_file.h"
#include "io/number_text.h"
#include "parallel/cpus.h"
#include "parallel/kept_teams.h"
#include "parallel/thread_team.h"

namespace linreg {

namespace {

// The blanks trimmed around unquoted fields, and the line ends, as libcsv is given them:
// the same blanks parseNumber trims, so both tokenisers agree on them.
int libcsvBlank(unsigned char c) { return isBlank(static_cast<char>(c)) ? 1 : 0; }
int libcsvLineEnd(unsigned char c) { return c == '\r' || c == '\n' ? 1 : 0; }

/// Whether no number that from_chars reads holds `delimiter`, which it would then read past:
/// not a digit or a letter (exponents, "inf", "nan"), nor a sign, a point or a character of
/// "nan(...)".
bool endsNumbers(char delimiter) {
  const auto c = static_cast<unsigned char>(delimiter);
  return !(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') &&
         std::strchr("+-._()", delimiter) == nullptr;
}

/// What a column of the header is to the reader: its slot among the numbers, the levels and
/// the texts (one column may be read as a level and kept as a text), or kNone.
struct Slot {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t number = kNone;
  std::size_t level = kNone;
  std::size_t text = kNone;
};

/// Turns fields into the header and the rows, whichever tokeniser found them.
class Table {
 public:
  Table(const std::string& source, const CsvFormat& format, char delimiter,
        const ColumnChooser& chooseColumns, const RowHandler& onRow)
      : source_(source),
        format_(format),
        delimiter_(delimiter),
        delimiterEndsNumbers_(endsNumbers(delimiter)),
        chooseColumns_(chooseColumns),
        onRow_(onRow) {}

  void field(std::string_view text, long line) {
    startRecord(line);
    if (!haveHeader_) {
      names_.emplace_back(text);
      return;
    }
    if (fieldCount_ >= names_.size()) {
      throw FileError(source_, line,
                      "more fields than the " + std::to_string(names_.size()) +
                          " columns of the header: " + quoteText(text) + " is one too many");
    }
    // Most columns are a number or nothing: the levels and texts are looked at apart.
    const std::size_t number = numberOf_[fieldCount_];
    if (number != Slot::kNone) {
      const NumberStatus status = parseNumber(text, numbers_[number]);
      if (status != NumberStatus::ok) notANumber(text, line, status, numbers_[number]);
    }
    if (others_[fieldCount_] != 0) readOthers(text, line);
    ++fieldCount_;
  }

  /// Reads the field at [at, end) of a plain line where it is a number column's finite number
  /// ending at the delimiter or at `end`, in one scan: from_chars stops at the delimiter
  /// (which can then be no part of a number), so the value is the one field() would read from
  /// the field cut there. The position past the number, or null where the field needs
  /// field(): blanks, a '+' (which from_chars takes for no number), an empty field, a field
  /// of another kind.
  const char* plainNumber(const char* at, const char* end, long line) {
    if (!delimiterEndsNumbers_ || !haveHeader_ || fieldCount_ >= names_.size()) return nullptr;
    const std::size_t number = numberOf_[fieldCount_];
    if (number == Slot::kNone || others_[fieldCount_] != 0) return nullptr;
    if (at == end || isBlank(*at)) return nullptr;
    double v = 0.0;
    const auto [past, error] = std::from_chars(at, end, v);
    if (error != std::errc() || (past != end && *past != delimiter_) || !std::isfinite(v)) {
      return nullptr;
    }
    startRecord(line);
    numbers_[number] = v;
    ++fieldCount_;
    return past;
  }

  void recordEnd() {
    const long line = recordLine_;
    recordLine_ = 0;
    if (!haveHeader_) {
      acceptHeader(line);
      return;
    }
    if (fieldCount_ < names_.size()) {
      throw FileError(source_, line,
                      "the row has " + std::to_string(fieldCount_) +
                          (fieldCount_ == 1 ? " field" : " fields") + ", but the header has " +
                          std::to_string(names_.size()) + ": column " +
                          quoteText(names_[fieldCount_]) + " is missing");
    }
    fieldCount_ = 0;
    ++rows_;
    onRow_(CsvRow{numbers_, levels_, texts_, std::exchange(missing_, false), line, delimiter_});
  }

  /// A table of the same header and plan whose rows go to `onRow`: for a reader of some of
  /// the lines.
  Table(const Table& header, const RowHandler& onRow)
      : source_(header.source_),
        format_(header.format_),
        delimiter_(header.delimiter_),
        delimiterEndsNumbers_(header.delimiterEndsNumbers_),
        chooseColumns_(header.chooseColumns_),
        onRow_(onRow),
        haveHeader_(header.haveHeader_),
        headerLine_(header.headerLine_),
        names_(header.names_),
        plan_(header.plan_),
        slots_(header.slots_),
        numberOf_(header.numberOf_),
        others_(header.others_),
        numbers_(header.numbers_),
        levels_(header.levels_),
        texts_(header.texts_) {}

  [[nodiscard]] bool haveHeader() const { return haveHeader_; }
  [[nodiscard]] std::size_t width() const { return numbers_.size(); }
  [[nodiscard]] std::size_t levelCount() const { return levels_.size(); }
  [[nodiscard]] std::size_t textCount() const { return texts_.size(); }

  /// Passes on what the reader expects, to a plan that asks.
  void expectLines(std::size_t lines, int threads) const {
    if (plan_.expectLines) plan_.expectLines(lines, threads);
  }

  /// Hands on a row that a table of the same plan read: its numbers, and its levels followed
  /// by its texts.
  void deliver(const double* numbers, const std::string* strings, bool missing, long line) {
    std::copy_n(numbers, numbers_.size(), numbers_.begin());
    std::copy_n(strings, levels_.size(), levels_.begin());
    std::copy_n(strings + levels_.size(), texts_.size(), texts_.begin());
    ++rows_;
    onRow_(CsvRow{numbers_, levels_, texts_, missing, line, delimiter_});
  }

  /// Counts rows that a table of the same plan read and handed on elsewhere.
  void count(std::size_t rows) { rows_ += static_cast<long>(rows); }

  /// Between records again, whatever a failed record left.
  void reset() {
    fieldCount_ = 0;
    recordLine_ = 0;
    missing_ = false;
  }

  /// The file's name, for messages.
  [[nodiscard]] const std::string& source() const { return source_; }

  /// Where the current record starts, or 0 between records.
  [[nodiscard]] long recordLine() const { return recordLine_; }
  void startRecord(long line) {
    if (recordLine_ == 0) recordLine_ = line;
  }

  void finish() const {
    if (!haveHeader_) throw FileError(source_, 1, "the file is empty: it has no header");
    if (rows_ == 0) throw FileError(source_, headerLine_, "no data rows below the header");
  }

  /// The column of the field being read, for a message that needs to name it.
  [[nodiscard]] std::string currentColumn() const {
    if (!haveHeader_) return "the header";
    if (fieldCount_ >= names_.size()) return "a field past the last column";
    return "column " + quoteText(names_[fieldCount_]);
  }

 private:
  [[nodiscard]] bool isMissing(std::string_view text) const {
    const std::string_view cell = trimBlanks(text);
    return cell.empty() || std::any_of(format_.missing.begin(), format_.missing.end(),
                                       [&](const std::string& token) { return cell == token; });
  }

  /// The field as a level, or a text kept, where its column is one.
  void readOthers(std::string_view text, long line) {
    const Slot& slot = slots_[fieldCount_];
    if (slot.level != Slot::kNone) {
      if (isMissing(text)) noteMissing(text, line);
      levels_[slot.level].assign(text);
    }
    if (slot.text != Slot::kNone) texts_[slot.text].assign(text);
  }

  /// A missing cell in a chosen column: allowed and noted, or an error naming it.
  void noteMissing(std::string_view text, long line) {
    if (format_.allowMissing) {
      missing_ = true;
      return;
    }
    const std::string_view cell = trimBlanks(text);
    throw FileError(source_, line,
                    currentColumn() + ": " +
                        (cell.empty() ? std::string("the cell is empty")
                                      : quoteText(cell) + " stands for a missing value") +
                        (format_.missingHint.empty() ? "" : "; " + format_.missingHint));
  }

  /// A field of a column of numbers that parseNumber refused: missing, or an error.
  [[gnu::noinline]] void notANumber(std::string_view text, long line, NumberStatus status,
                                    double& value) {
    if (isMissing(text)) {
      noteMissing(text, line);
      value = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    std::string hint;
    if (status == NumberStatus::notANumber && !plan_.textHint.empty()) {
      hint = "; " + plan_.textHint;
      for (std::size_t at = hint.find("NAME"); at != std::string::npos;
           at = hint.find("NAME", at)) {
        hint.replace(at, 4, names_[fieldCount_]);
        at += names_[fieldCount_].size();
      }
    }
    throw FileError(source_, line,
                    currentColumn() + ": " + quoteText(trimBlanks(text)) + " " +
                        describeProblem(status) + hint);
  }

  void acceptHeader(long line) {
    haveHeader_ = true;
    headerLine_ = line;
    std::map<std::string_view, std::size_t> seen;
    for (std::size_t k = 0; k < names_.size(); ++k) {
      if (names_[k].empty()) {
        throw FileError(source_, line,
                        "column " + std::to_string(k + 1) + " of the header has no name");
      }
      const auto [it, added] = seen.emplace(names_[k], k);
      if (!added) {
        throw FileError(source_, line,
                        "the header names column " + quoteText(names_[k]) + " twice (columns " +
                            std::to_string(it->second + 1) + " and " + std::to_string(k + 1) + ")");
      }
    }
    plan_ = chooseColumns_(names_, line);
    slots_.assign(names_.size(), Slot{});
    for (std::size_t i = 0; i < plan_.numbers.size(); ++i) slots_.at(plan_.numbers[i]).number = i;
    for (std::size_t i = 0; i < plan_.levels.size(); ++i) slots_.at(plan_.levels[i]).level = i;
    for (std::size_t i = 0; i < plan_.texts.size(); ++i) slots_.at(plan_.texts[i]).text = i;
    numberOf_.assign(names_.size(), Slot::kNone);
    others_.assign(names_.size(), 0);
    for (std::size_t k = 0; k < names_.size(); ++k) {
      numberOf_[k] = slots_[k].number;
      others_[k] = slots_[k].level != Slot::kNone || slots_[k].text != Slot::kNone ? 1 : 0;
    }
    numbers_.assign(plan_.numbers.size(), 0.0);
    levels_.assign(plan_.levels.size(), std::string());
    texts_.assign(plan_.texts.size(), std::string());
  }

  const std::string& source_;
  const CsvFormat& format_;
  char delimiter_;
  bool delimiterEndsNumbers_;  // plainNumber may read a field in the line as it lies
  const ColumnChooser& chooseColumns_;
  const RowHandler& onRow_;
  bool haveHeader_ = false;
  long headerLine_ = 0;
  std::vector<std::string> names_;
  ColumnPlan plan_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> numberOf_;  // each column's number slot, for the common case
  std::vector<unsigned char> others_;  // 1 where a column is a level or a text kept too
  std::vector<double> numbers_;
  std::vector<std::string> levels_;
  std::vector<std::string> texts_;
  bool missing_ = false;
  std::size_t fieldCount_ = 0;
  long recordLine_ = 0;
  long rows_ = 0;
};

/// libcsv grows a field's buffer by a fixed step, reallocating each time, which makes a
/// long field cost time quadratic in its length. These give it a buffer that doubles and
/// is reallocated only when full: each keeps its capacity in a header before the data.
struct alignas(std::max_align_t) BufferHeader {
  std::size_t capacity;
};

void* growBuffer(void* data, std::size_t size) {
  BufferHeader* header = data != nullptr ? static_cast<BufferHeader*>(data) - 1 : nullptr;
  if (header != nullptr && size <= header->capacity) return data;
  const std::size_t old = header != nullptr ? header->capacity : 0;
  const std::size_t capacity = std::max(size, std::max<std::size_t>(old * 2, 256));
  if (capacity > SIZE_MAX - sizeof(BufferHeader)) return nullptr;
  auto* grown = static_cast<BufferHeader*>(std::realloc(header, sizeof(BufferHeader) + capacity));
  if (grown == nullptr) return nullptr;
  grown->capacity = capacity;
  return grown + 1;
}

void freeBuffer(void* data) {
  if (data != nullptr) std::free(static_cast<BufferHeader*>(data) - 1);
}

/// libcsv's state and the callbacks it calls. libcsv is C, so nothing may be thrown
/// through it: a callback keeps the exception, the parser stops, and it is thrown after.
class Libcsv {
 public:
  Libcsv(Table& table, char delimiter) : table_(table) {
    if (csv_init(&parser_, CSV_STRICT | CSV_STRICT_FINI) != 0) throw std::bad_alloc();
    csv_set_delim(&parser_, static_cast<unsigned char>(delimiter));
    csv_set_space_func(&parser_, libcsvBlank);
    csv_set_term_func(&parser_, libcsvLineEnd);
    csv_set_realloc_func(&parser_, growBuffer);
    csv_set_free_func(&parser_, freeBuffer);
  }
  ~Libcsv() { csv_free(&parser_); }
  Libcsv(const Libcsv&) = delete;
  Libcsv& operator=(const Libcsv&) = delete;

  /// Parses one line; returns whether a record ended at its line end, which leaves
  /// libcsv between records.
  bool feedLine(std::string_view content, std::string_view end, long line) {
    line_ = line;
    feed(content);
    endedRecord_ = false;
    feed(end);
    return endedRecord_;
  }

  void finish() {
    if (csv_fini(&parser_, onField, onRecord, this) != 0) {
      rethrow();
      throw FileError(table_.source(), table_.recordLine() > 0 ? table_.recordLine() : line_,
                      table_.currentColumn() + ": a quoted field that starts here is never closed");
    }
    rethrow();
  }

 private:
  void feed(std::string_view text) {
    if (text.empty()) return;
    const std::size_t used = csv_parse(&parser_, text.data(), text.size(), onField, onRecord, this);
    rethrow();
    if (used != text.size()) {
      if (csv_error(&parser_) == CSV_EPARSE) {
        throw FileError(
            table_.source(), line_,
            table_.currentColumn() +
                ": a quote inside an unquoted field, or text after a closing quote, in " +
                quoteText(text));
      }
      throw std::bad_alloc();
    }
  }

  void rethrow() {
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

  static void onField(void* data, std::size_t size, void* self) {
    auto& me = *static_cast<Libcsv*>(self);
    if (me.error_) return;
    try {
      // libcsv hands an empty field without a buffer as a null pointer.
      const std::string_view text = data != nullptr
                                        ? std::string_view(static_cast<const char*>(data), size)
                                        : std::string_view();
      me.table_.field(text, me.line_);
    } catch (...) {
      me.error_ = std::current_exception();
    }
  }

  static void onRecord(int /*terminator*/, void* self) {
    auto& me = *static_cast<Libcsv*>(self);
    if (me.error_) return;
    me.endedRecord_ = true;
    try {
      me.table_.recordEnd();
    } catch (...) {
      me.error_ = std::current_exception();
    }
  }

  Table& table_;
  csv_parser parser_{};
  long line_ = 0;
  bool endedRecord_ = false;
  std::exception_ptr error_;
};

/// Cuts the line end (LF or CRLF) off `text`, and returns it.
std::string_view cutLineEnd(std::string_view& text) {
  if (text.empty() || text.back() != '\n') return {};
  const std::size_t cut = text.size() >= 2 && text[text.size() - 2] == '\r' ? 2 : 1;
  const std::string_view end = text.substr(text.size() - cut);
  text.remove_suffix(cut);
  return end;
}

/// Whether a line, without its end, is a plain list of fields: no quote, no carriage return.
/// Two scans for single characters: find_first_of would test every byte against a set.
bool isPlain(std::string_view text) {
  return text.find('"') == std::string_view::npos && text.find('\r') == std::string_view::npos;
}

/// Splits a line with no quote and no carriage return at its delimiters.
void splitPlainLine(std::string_view content, char delimiter, long line, Table& table) {
  // Blank, as libcsv skips it too; a tab that is the delimiter is no blank but a field's end.
  if (trimBlanks(content).empty() && content.find(delimiter) == std::string_view::npos) return;
  table.startRecord(line);
  const char* const end = content.data() + content.size();
  for (;;) {
    if (const char* past = table.plainNumber(content.data(), end, line)) {
      if (past == end) break;
      content.remove_prefix(static_cast<std::size_t>(past - content.data()) + 1);
      continue;
    }
    const std::size_t cut = content.find(delimiter);
    table.field(trimBlanks(content.substr(0, cut)), line);
    if (cut == std::string_view::npos) break;
    content.remove_prefix(cut + 1);
  }
  table.recordEnd();
}

class LineFeeder {
 public:
  LineFeeder(Table& table, char delimiter, CsvTokenizer tokenizer)
      : table_(table), libcsv_(table, delimiter), delimiter_(delimiter), tokenizer_(tokenizer) {}

  /// `text` is one line, with its end unless it is the last.
  void line(std::string_view text) {
    ++line_;
    const std::string_view end = cutLineEnd(text);
    if (tokenizer_ == CsvTokenizer::fast && !inLibcsvRecord_ && isPlain(text)) {
      splitPlainLine(text, delimiter_, line_, table_);
      return;
    }
    if (!trimBlanks(text).empty()) table_.startRecord(line_);
    inLibcsvRecord_ = !libcsv_.feedLine(text, end, line_);
  }

  void finish() {
    libcsv_.finish();
    table_.finish();
  }

  /// Whether the lines so far end between records.
  [[nodiscard]] bool betweenRecords() const { return !inLibcsvRecord_ && table_.recordLine() == 0; }

  /// The lines fed so far; skipTo counts `lines` instead, where others read some.
  [[nodiscard]] long lines() const { return line_; }
  void skipTo(long lines) { line_ = lines; }

 private:
  Table& table_;
  Libcsv libcsv_;
  char delimiter_;
  CsvTokenizer tokenizer_;
  long line_ = 0;
  // Whether libcsv may be inside a record. It errs only towards true, which sends a line
  // to libcsv that could have been split directly: never wrong, only slower.
  bool inLibcsvRecord_ = false;
};

/// The input's lines, a buffer at a time from `next`, which fills up to the bytes asked for
/// and returns how many it gave (0 at the end).
class LineStream {
 public:
  using Next = std::function<std::size_t(char* to, std::size_t count)>;
  explicit LineStream(Next next) : next_(std::move(next)), buffer_(kChunk) {}

  /// The first bytes, past any byte-order mark: what the delimiter is detected from.
  std::string_view start() {
    filled_ = next_(buffer_.data(), buffer_.size());
    if (filled_ >= 3 && std::memcmp(buffer_.data(), "\xEF\xBB\xBF", 3) == 0) begin_ = 3;
    return {buffer_.data() + begin_, filled_ - begin_};
  }

  /// Hands each line, with its end, to onLine until onLine returns false (then true) or the
  /// input ends (then false).
  template <class OnLine>
  bool each(const OnLine& onLine) {
    for (;;) {
      const std::string_view data(buffer_.data(), filled_);
      for (std::size_t newline = data.find('\n', begin_); newline != std::string_view::npos;
           newline = data.find('\n', begin_)) {
        const std::string_view line = data.substr(begin_, newline + 1 - begin_);
        begin_ = newline + 1;
        if (!onLine(line)) return true;
      }
      if (!more_) break;
      refill();
    }
    if (begin_ < filled_) {
      const std::string_view rest(buffer_.data() + begin_, filled_ - begin_);
      begin_ = filled_;
      onLine(rest);
    }
    return false;
  }

  /// The offset of the next line.
  [[nodiscard]] std::uint64_t offset() const { return base_ + begin_; }

  /// Drops what it holds, for `next` now reads from `at`.
  void restart(std::uint64_t at) {
    base_ = at;
    begin_ = 0;
    filled_ = 0;
    more_ = true;
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{64} << 10;

  void refill() {
    // Keep the partial line at the front and fill up behind it; a line longer than the
    // buffer doubles it, so memory follows the longest line, not the file.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, filled_ - begin_);
      filled_ -= begin_;
      base_ += begin_;
      begin_ = 0;
    }
    if (filled_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    const std::size_t got = next_(buffer_.data() + filled_, buffer_.size() - filled_);
    filled_ += got;
    more_ = got > 0;
  }

  Next next_;
  std::vector<char> buffer_;
  std::uint64_t base_ = 0;  // the offset of buffer_[0]
  std::size_t begin_ = 0;   // the unread part is [begin_, filled_)
  std::size_t filled_ = 0;
  bool more_ = true;
};

/// Where the lines a reader has not read yet begin: an offset, and the lines before it.
struct Resume {
  std::uint64_t offset;
  long lines;
};

constexpr std::size_t kPieceBytes = std::size_t{512} << 10;

/// One member's piece: its text, its rows' numbers, levels and texts, and their lines (the
/// piece's first is 1), and how it ended: at its end, at an error, or at a line for the serial
/// reader.
struct Piece {
  enum class End { complete, error, serial };
  std::vector<char> text;
  std::vector<double> numbers;
  std::vector<std::string> strings;  // each row's levels, then its texts
  std::vector<long> lines;
  std::vector<unsigned char> missing;
  long lineCount = 0;
  End end = End::complete;
  long stopLine = 0;
  std::uint64_t stopOffset = 0;
  std::string error;
};

/// A member of the team's table of the header's plan, which reads into the piece it points at.
struct PieceMember {
  explicit PieceMember(const Table& header)
      : collect([this](const CsvRow& row) {
          into->numbers.insert(into->numbers.end(), row.numbers.begin(), row.numbers.end());
          into->strings.insert(into->strings.end(), row.levels.begin(), row.levels.end());
          into->strings.insert(into->strings.end(), row.texts.begin(), row.texts.end());
          into->lines.push_back(row.line);
          into->missing.push_back(row.missing ? 1 : 0);
        }),
        table(header, collect) {}
  PieceMember(const PieceMember&) = delete;
  PieceMember& operator=(const PieceMember&) = delete;
  PieceMember(PieceMember&&) = delete;
  PieceMember& operator=(PieceMember&&) = delete;
  ~PieceMember() = default;

  Piece* into = nullptr;
  RowHandler collect;
  Table table;
};

/// A piece parsed, or being parsed, and the number of the piece it holds once it is ready
/// (plus 1; 0 while it is not).
struct PieceSlot {
  Piece piece;
  std::atomic<std::uint64_t> ready{0};
};

/// The lines from an offset to the input's end, in pieces of about the same bytes, each line
/// in the piece its first byte lies in: parsed side by side, and handed to the table in file
/// order, so that it sees the rows, the lines and the first error the serial reader would.
/// A member that has parsed a piece hands on whatever pieces are ready in order, unless another
/// member is doing that, and parses the next: no member waits for another's turn, only for a
/// free slot, of which there are a few per member.
class PieceReader {
 public:
  PieceReader(const OffsetInput& in, Table& table, char delimiter, Resume from,
              std::size_t pieceBytes, const PieceHooks* hooks)
      : in_(in),
        table_(table),
        hooks_(hooks),
        delimiter_(delimiter),
        begin_(from.offset),
        end_(std::max(in.size(), from.offset)),
        pieceBytes_(pieceBytes),
        count_((end_ - begin_ + pieceBytes - 1) / pieceBytes),
        lines_(from.lines) {}

  [[nodiscard]] std::size_t count() const { return count_; }

  /// About how many lines the pieces hold, from the lines in a few samples across them; a
  /// little more, since too few would grow the rows' destination once more at the end.
  [[nodiscard]] std::size_t estimateLines() const {
    constexpr std::uint64_t kSamples = 8;
    constexpr std::size_t kSampleBytes = std::size_t{16} << 10;
    std::vector<char> sample(kSampleBytes);
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    for (std::uint64_t k = 0; k < kSamples; ++k) {
      const std::size_t got =
          in_.readAt(begin_ + (end_ - begin_) / kSamples * k, sample.data(), sample.size());
      bytes += got;
      lines += static_cast<std::uint64_t>(
          std::count(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(got), '\n'));
    }
    if (bytes == 0) return 0;
    const double perByte = static_cast<double>(lines) / static_cast<double>(bytes);
    return static_cast<std::size_t>(perByte * static_cast<double>(end_ - begin_) * 1.02) + 16;
  }

  /// Reads every piece, or up to a line that needs the serial reader: where it goes on.
  [[nodiscard]] std::optional<Resume> read(ThreadTeam& team) const {
    const auto members = static_cast<std::size_t>(team.size());
    Handing handing(lines_, std::min(count_, kSlotsPerMember * members));
    if (hooks_ != nullptr) hooks_->start(handing.slots.size());
    std::vector<std::unique_ptr<PieceMember>> readers;
    for (std::size_t t = 0; t < members; ++t)
      readers.push_back(std::make_unique<PieceMember>(table_));
    std::atomic<std::size_t> next{0};
    team.run([&](int member) {
      PieceMember& me = *readers[static_cast<std::size_t>(member)];
      for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
           i < count_ && !handing.stopped.load(std::memory_order_acquire);
           i = next.fetch_add(1, std::memory_order_relaxed)) {
        // Piece i's slot is free once piece i - slots has been handed on.
        if (i >= handing.slots.size())
          team.awaitAtLeast(handing.handed, i + 1 - handing.slots.size());
        if (handing.stopped.load(std::memory_order_acquire)) return;
        PieceSlot& slot = handing.slots[i % handing.slots.size()];
        parse(i, slot.piece, me);
        if (hooks_ != nullptr) hooks_->work(rowsOf(slot.piece), i % handing.slots.size());
        slot.ready.store(i + 1);
        handReady(handing);
      }
    });
    // Every piece was handed on by whichever member made it ready last, but this costs nothing.
    handReady(handing);
    return handing.resume;
  }

 private:
  static constexpr std::size_t kSlotsPerMember = 2;
  static constexpr std::uint64_t kDone = std::numeric_limits<std::uint64_t>::max();

  /// The pieces' hand-over: the slots, the pieces handed on so far, whether a member is
  /// handing them on, the lines handed so far, and where the read stopped, if it did.
  struct Handing {
    Handing(long before, std::size_t slotCount) : slots(slotCount), lines(before) {}
    std::vector<PieceSlot> slots;
    std::atomic<std::uint64_t> handed{0};
    std::atomic<bool> busy{false};
    std::atomic<bool> stopped{false};
    long lines;
    std::optional<Resume> resume;
  };

  /// Whether the next piece to hand on is ready.
  static bool nextReady(const Handing& handing, std::size_t count) {
    const std::uint64_t i = handing.handed.load();
    return i < count && handing.slots[i % handing.slots.size()].ready.load() == i + 1;
  }

  /// Hands on the pieces that are ready, in order, unless another member is doing it. The
  /// flag and the slots' marks are sequentially consistent: a member that finds the flag
  /// taken has marked its piece before the holder drops the flag and looks again.
  void handReady(Handing& handing) const {
    while (nextReady(handing, count_) && !handing.busy.exchange(true)) {
      while (nextReady(handing, count_) && !handing.stopped.load(std::memory_order_relaxed)) {
        const std::uint64_t i = handing.handed.load();
        hand(i % handing.slots.size(), handing);
        handing.handed.store(handing.stopped.load(std::memory_order_relaxed) ? kDone : i + 1);
      }
      handing.busy.store(false);
    }
  }

  /// Piece i's rows, read by `me`, up to its end or its first line that fails or needs the
  /// serial reader.
  void parse(std::size_t i, Piece& piece, PieceMember& me) const {
    piece.numbers.clear();
    piece.strings.clear();
    piece.lines.clear();
    piece.missing.clear();
    piece.lineCount = 0;
    piece.end = Piece::End::complete;
    me.into = &piece;
    me.table.reset();
    const auto [from, first] = load(i, piece.text);
    const std::string_view text(piece.text.data(), piece.text.size());
    // Most pieces hold no quote and no carriage return at all: one scan says so for each.
    const bool plainText = isPlain(text.substr(std::min(first, text.size())));
    for (std::size_t at = first; at < text.size();) {
      const std::size_t newline = text.find('\n', at);
      const std::size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
      std::string_view line = text.substr(at, next - at);
      const long number = ++piece.lineCount;
      (void)cutLineEnd(line);
      if (!plainText && !isPlain(line)) {
        piece.end = Piece::End::serial;
        piece.stopLine = number;
        piece.stopOffset = from + at;
        return;
      }
      try {
        splitPlainLine(line, delimiter_, number, me.table);
      } catch (const FileError& e) {
        piece.end = Piece::End::error;
        piece.stopLine = e.line();
        piece.error = e.detail();
        return;
      }
      at = next;
    }
  }

  /// A piece's rows as the hooks see them.
  [[nodiscard]] PieceRows rowsOf(const Piece& piece) const {
    return {piece.numbers.data(), piece.lines.size(),   table_.width(),
            piece.strings.data(), table_.levelCount(),  table_.textCount(),
            piece.lines.data(),   piece.missing.data(), delimiter_};
  }

  /// Hands the rows of the piece in `slot` to the table or the hooks, then its error, or where
  /// the serial reader goes on.
  void hand(std::size_t slot, Handing& handing) const {
    const Piece& piece = handing.slots[slot].piece;
    if (hooks_ != nullptr) {
      table_.count(piece.lines.size());
      hooks_->hand(rowsOf(piece), handing.lines, slot);
    } else {
      const std::size_t width = table_.width();
      const std::size_t strings = table_.levelCount() + table_.textCount();
      for (std::size_t r = 0; r < piece.lines.size(); ++r) {
        table_.deliver(piece.numbers.data() + r * width, piece.strings.data() + r * strings,
                       piece.missing[r] != 0, handing.lines + piece.lines[r]);
      }
    }
    if (piece.end == Piece::End::error) {
      throw FileError(table_.source(), handing.lines + piece.stopLine, piece.error);
    }
    if (piece.end == Piece::End::serial) {
      handing.resume = Resume{piece.stopOffset, handing.lines + piece.stopLine - 1};
      handing.stopped.store(true, std::memory_order_release);
      return;
    }
    handing.lines += piece.lineCount;
  }

  /// Where piece i's text starts, and where its first line starts in it.
  struct Loaded {
    std::uint64_t from;
    std::size_t first;
  };

  /// Piece i's lines into `text`, from the byte before the piece (which tells whether a line
  /// starts at its first byte) to the end of the line its last byte lies in.
  Loaded load(std::size_t i, std::vector<char>& text) const {
    const std::uint64_t nominal = begin_ + i * pieceBytes_;
    const std::uint64_t to = std::min(end_, nominal + pieceBytes_);
    const std::uint64_t from = i == 0 ? nominal : nominal - 1;
    text.resize(static_cast<std::size_t>(to - from));
    text.resize(in_.readAt(from, text.data(), text.size()));
    const auto last = static_cast<std::size_t>(to - 1 - from);
    std::size_t first = 0;
    if (i > 0) {
      const void* newline = std::memchr(text.data(), '\n', std::min(last, text.size()));
      if (newline == nullptr) return {from, text.size()};  // no line starts here
      first = static_cast<std::size_t>(static_cast<const char*>(newline) - text.data()) + 1;
    }
    extendToLineEnd(from, std::min(last, text.size()), text);
    return {from, first};
  }

  /// Cuts `text` (read from `from`) after the first line end at or after `look`, reading on
  /// where there is none yet.
  void extendToLineEnd(std::uint64_t from, std::size_t look, std::vector<char>& text) const {
    // Lines are short beside a piece: a little at a time, doubling for a long one.
    std::size_t step = std::size_t{4} << 10;
    for (;; step *= 2) {
      const void* newline =
          look < text.size() ? std::memchr(text.data() + look, '\n', text.size() - look) : nullptr;
      if (newline != nullptr) {
        text.resize(static_cast<std::size_t>(static_cast<const char*>(newline) - text.data()) + 1);
        return;
      }
      const std::size_t had = text.size();
      if (from + had >= end_) return;
      const auto more = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - from - had, step));
      text.resize(had + more);
      text.resize(had + in_.readAt(from + had, text.data() + had, more));
      if (text.size() == had) return;
      look = had;
    }
  }

  const OffsetInput& in_;
  Table& table_;
  const PieceHooks* hooks_;
  char delimiter_;
  std::uint64_t begin_;
  std::uint64_t end_;
  std::size_t pieceBytes_;
  std::size_t count_;
  long lines_;
};

char delimiterOf(const CsvFormat& format, std::string_view start) {
  return format.delimiter != 0 ? format.delimiter : detectDelimiter(std::string(start));
}

}  // namespace

namespace {

constexpr std::array<char, 4> kCandidates = {',', ';', '\t', '|'};
using CandidateCounts = std::array<std::size_t, kCandidates.size()>;

/// Each record's count of every candidate outside quotes, for the header and up to 20 lines
/// after it; only records that end in view, or a header with no line end.
std::vector<CandidateCounts> countCandidates(const std::string& start) {
  constexpr std::size_t kLines = 21;
  std::vector<CandidateCounts> counts;
  CandidateCounts now{};
  bool quoted = false;
  bool blank = true;
  for (std::size_t i = 0; i < start.size() && counts.size() < kLines; ++i) {
    const char c = start[i];
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\n') {
      if (!blank) counts.push_back(now);
      now = {};
      blank = true;
      continue;
    }
    if (!isBlank(c) && c != '\r') blank = false;
    for (std::size_t k = 0; k < kCandidates.size(); ++k) now[k] += c == kCandidates[k] ? 1U : 0U;
  }
  if (counts.empty() && !blank) counts.push_back(now);
  return counts;
}

}  // namespace

char detectDelimiter(const std::string& start) {
  const std::vector<CandidateCounts> counts = countCandidates(start);
  if (counts.empty()) return ',';
  // The candidate found as often on every line, the most often in the header among those.
  std::size_t best = kCandidates.size();
  bool bestConsistent = false;
  for (std::size_t k = 0; k < kCandidates.size(); ++k) {
    const std::size_t fields = counts[0][k];
    if (fields == 0) continue;
    const bool consistent = std::all_of(counts.begin(), counts.end(),
                                        [&](const CandidateCounts& r) { return r[k] == fields; });
    const bool better = best == kCandidates.size() || (consistent && !bestConsistent) ||
                        (consistent == bestConsistent && fields > counts[0][best]);
    if (better) {
      best = k;
      bestConsistent = consistent;
    }
  }
  return best == kCandidates.size() ? ',' : kCandidates[best];
}

char readCsv(std::istream& in, const std::string& source, const CsvFormat& format,
             const ColumnChooser& chooseColumns, const RowHandler& onRow, CsvTokenizer tokenizer) {
  LineStream lines([&](char* to, std::size_t count) {
    in.read(to, static_cast<std::streamsize>(count));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) throw FileError(source, 0, "cannot read the file");
    return got;
  });
  const char delimiter = delimiterOf(format, lines.start());
  Table table(source, format, delimiter, chooseColumns, onRow);
  LineFeeder feeder(table, delimiter, tokenizer);
  lines.each([&](std::string_view line) {
    feeder.line(line);
    return true;
  });
  feeder.finish();
  return delimiter;
}

char readCsv(const OffsetInput& in, const std::string& source, const CsvFormat& format,
             const ColumnChooser& chooseColumns, const RowHandler& onRow, const CsvPieces& pieces) {
  std::uint64_t cursor = 0;
  LineStream lines([&](char* to, std::size_t count) {
    const std::size_t got = in.readAt(cursor, to, count);
    cursor += got;
    return got;
  });
  const char delimiter = delimiterOf(format, lines.start());
  Table table(source, format, delimiter, chooseColumns, onRow);
  LineFeeder feeder(table, delimiter, CsvTokenizer::fast);
  const int threads = threadsFor(pieces.threads);
  // Serially up to the end of the header's record, where the rest may be cut at any line end.
  const bool pastHeader = threads > 1 && lines.each([&](std::string_view line) {
    feeder.line(line);
    return !(table.haveHeader() && feeder.betweenRecords());
  });
  if (pastHeader) {
    const PieceReader reader(in, table, delimiter, {lines.offset(), feeder.lines()},
                             pieces.pieceBytes != 0 ? pieces.pieceBytes : kPieceBytes,
                             pieces.hooks);
    if (reader.count() >= 2) {
      table.expectLines(reader.estimateLines(), threads);
      BorrowedTeam team(static_cast<int>(
          std::min<std::size_t>(static_cast<std::size_t>(threads), reader.count())));
      const std::optional<Resume> resume = reader.read(*team);
      if (!resume) {
        feeder.finish();
        return delimiter;
      }
      cursor = resume->offset;
      lines.restart(resume->offset);
      feeder.skipTo(resume->lines);
    }
  }
  lines.each([&](std::string_view line) {
    feeder.line(line);
    return true;
  });
  feeder.finish();
  return delimiter;
}

char delimiterOf(const OffsetInput& in, const CsvFormat& format) {
  std::uint64_t cursor = 0;
  LineStream lines([&](char* to, std::size_t count) {
    const std::size_t got = in.readAt(cursor, to, count);
    cursor += got;
    return got;
  });
  return delimiterOf(format, lines.start());
}

std::string csvField(const std::string& name, char delimiter) {
  const std::array<char, 4> special = {delimiter, '"', '\r', '\n'};
  const bool plain = name.find_first_of(special.data(), 0, special.size()) == std::string::npos &&
                     (name.empty() || (!isBlank(name.front()) && !isBlank(name.back())));
  if (plain) return name;
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace linreg
