// The reader feeds the input line by line. libcsv tokenises every line that holds a quote
// or a lone carriage return, and every line of a record that a quoted field carries over
// several lines. A line without either, outside such a record, is a plain list of fields
// separated by the delimiter: it is split there directly, which gives exactly the fields
// libcsv would and is several times faster.
#include "io/csv_reader.h"

#include <csv.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "io/file_error.h"
#include "io/number_text.h"

namespace linreg {

namespace {

// The blanks trimmed around unquoted fields, and the line ends, as libcsv is given them:
// the same blanks parseNumber trims, so both tokenisers agree on them.
int libcsvBlank(unsigned char c) { return isBlank(static_cast<char>(c)) ? 1 : 0; }
int libcsvLineEnd(unsigned char c) { return c == '\r' || c == '\n' ? 1 : 0; }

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

/// Splits a line with no quote and no carriage return at its delimiters.
void splitPlainLine(std::string_view content, char delimiter, long line, Table& table) {
  // Blank, as libcsv skips it too; a tab that is the delimiter is no blank but a field's end.
  if (trimBlanks(content).empty() && content.find(delimiter) == std::string_view::npos) return;
  table.startRecord(line);
  for (;;) {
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
    std::string_view end;
    if (!text.empty() && text.back() == '\n') {
      const std::size_t cut = text.size() >= 2 && text[text.size() - 2] == '\r' ? 2 : 1;
      end = text.substr(text.size() - cut);
      text.remove_suffix(cut);
    }
    // Two scans for single characters: find_first_of would test every byte against a set.
    const bool plain = tokenizer_ == CsvTokenizer::fast && !inLibcsvRecord_ &&
                       text.find('"') == std::string_view::npos &&
                       text.find('\r') == std::string_view::npos;
    if (plain) {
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
  constexpr std::size_t kChunk = std::size_t{64} << 10;
  std::vector<char> buffer(kChunk);
  std::size_t begin = 0;  // the unread part is [begin, filled)
  std::size_t filled = 0;
  // The first read sees any byte-order mark, and what the delimiter is detected from.
  in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  filled = static_cast<std::size_t>(in.gcount());
  if (in.bad()) throw FileError(source, 0, "cannot read the file");
  if (filled >= 3 && std::memcmp(buffer.data(), "\xEF\xBB\xBF", 3) == 0) begin = 3;
  const char delimiter = format.delimiter != 0
                             ? format.delimiter
                             : detectDelimiter(std::string(buffer.data() + begin, filled - begin));

  Table table(source, format, delimiter, chooseColumns, onRow);
  LineFeeder feeder(table, delimiter, tokenizer);
  for (bool more = true;;) {
    const std::string_view data(buffer.data(), filled);
    for (;;) {
      const std::size_t newline = data.find('\n', begin);
      if (newline == std::string_view::npos) break;
      feeder.line(data.substr(begin, newline + 1 - begin));
      begin = newline + 1;
    }
    if (!more) break;
    // Keep the partial line at the front and fill up behind it; a line longer than the
    // buffer doubles it, so memory follows the longest line, not the file.
    if (begin > 0) {
      std::memmove(buffer.data(), buffer.data() + begin, filled - begin);
      filled -= begin;
      begin = 0;
    }
    if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
    in.read(buffer.data() + filled, static_cast<std::streamsize>(buffer.size() - filled));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) throw FileError(source, 0, "cannot read the file");
    filled += got;
    more = got > 0;
  }
  if (begin < filled) feeder.line(std::string_view(buffer.data() + begin, filled - begin));
  feeder.finish();
  return delimiter;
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
