// Fuzzes the CSV reader with any bytes and any of its options (the delimiter, or its detection;
// missing cells allowed or not; columns of numbers, levels and texts). Both tokenisers, and the
// read in pieces on two threads, their rows handed on one at a time or whole to hooks, must give
// the same header, rows, lines, delimiter and error for every input, and nothing may escape but
// the reader's own FileError.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "io/csv_reader.h"
#include "io/file_error.h"
#include "io/input_file.h"

namespace linreg {
namespace {

struct Outcome {
  std::vector<std::string> names;
  std::vector<long> lines;
  std::vector<double> values;
  std::vector<std::string> texts;
  std::vector<bool> missing;
  char delimiter = 0;
  std::string error;
};

/// What the first byte asks: bits 0-1 the columns' kinds by turns, 2-4 the delimiter, 5 the
/// missing cells, 6 every column a number instead, 7 the size of the pieces.
struct Options {
  unsigned kinds;
  bool numbersOnly;
  std::size_t pieceBytes;
  CsvFormat format;
};

Options optionsOf(unsigned char byte) {
  Options o{byte & 3U, (byte & 64U) != 0, (byte & 128U) != 0 ? 7U : 1U, {}};
  constexpr char kDelimiters[] = {0, ',', ';', '\t', '|', 0, 0, 0};
  o.format.delimiter = kDelimiters[(byte >> 2) & 7U];
  o.format.allowMissing = (byte & 32U) != 0;
  return o;
}

/// How a read goes: a stream with either tokeniser, or in pieces, their rows to onRow or hooks.
enum class Way { fast, libcsvOnly, pieces, hooks };

/// Hooks that keep a copy of each piece's numbers, levels and texts in its slot, on the member
/// that parsed it, and hand its rows to `onRow` in order.
struct HookedRows {
  struct Copy {
    std::vector<double> numbers;
    std::vector<std::string> strings;
  };
  explicit HookedRows(const RowHandler& onRow) {
    hooks.start = [this](std::size_t count) { slots.assign(count, {}); };
    hooks.work = [this](const PieceRows& piece, std::size_t slot) {
      const std::size_t strings = piece.rows * (piece.levels + piece.texts);
      slots[slot] = {{piece.numbers, piece.numbers + piece.rows * piece.width},
                     {piece.strings, piece.strings + strings}};
    };
    hooks.hand = [this, &onRow](const PieceRows& piece, long before, std::size_t slot) {
      const Copy& c = slots[slot];
      std::vector<double> numbers(piece.width);
      std::vector<std::string> levels(piece.levels);
      std::vector<std::string> texts(piece.texts);
      const std::size_t strings = piece.levels + piece.texts;
      for (std::size_t r = 0; r < piece.rows; ++r) {
        std::copy_n(c.numbers.data() + r * piece.width, piece.width, numbers.data());
        std::copy_n(c.strings.data() + r * strings, piece.levels, levels.data());
        std::copy_n(c.strings.data() + r * strings + piece.levels, piece.texts, texts.data());
        onRow(CsvRow{numbers, levels, texts, piece.missing[r] != 0, before + piece.lines[r],
                     piece.delimiter});
      }
    };
  }
  std::vector<Copy> slots;
  PieceHooks hooks;
};

/// Reads `text` the way given.
Outcome read(const std::string& text, const Options& options, Way way) {
  Outcome o;
  try {
    const ColumnChooser choose = [&](const std::vector<std::string>& names, long line) {
      o.names = names;
      o.lines.push_back(line);
      ColumnPlan plan;
      for (std::size_t k = 0; k < names.size(); ++k) {
        switch (options.numbersOnly ? 0 : (k + options.kinds) % 4) {
          case 0:
          case 1:
            plan.numbers.push_back(k);
            break;
          case 2:
            plan.levels.push_back(k);
            break;
          default:
            plan.texts.push_back(k);
        }
      }
      return plan;
    };
    const RowHandler add = [&](const CsvRow& row) {
      o.lines.push_back(row.line);
      o.values.insert(o.values.end(), row.numbers.begin(), row.numbers.end());
      o.texts.insert(o.texts.end(), row.levels.begin(), row.levels.end());
      o.texts.insert(o.texts.end(), row.texts.begin(), row.texts.end());
      o.missing.push_back(row.missing);
    };
    if (way == Way::fast || way == Way::libcsvOnly) {
      std::istringstream in(text);
      o.delimiter = readCsv(in, "fuzz.csv", options.format, choose, add,
                            way == Way::fast ? CsvTokenizer::fast : CsvTokenizer::libcsvOnly);
    } else {
      const TextAtOffsets in(text);
      HookedRows hooked(add);
      o.delimiter =
          readCsv(in, "fuzz.csv", options.format, choose, add,
                  CsvPieces{2, options.pieceBytes, way == Way::hooks ? &hooked.hooks : nullptr});
    }
  } catch (const FileError& e) {
    o.error = e.what();
  }
  return o;
}

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

}  // namespace
}  // namespace linreg

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace linreg;
  if (size == 0) return 0;
  const Options options = optionsOf(data[0]);
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome fast = read(text, options, Way::fast);
  for (const Outcome& other : {read(text, options, Way::libcsvOnly),
                               read(text, options, Way::pieces), read(text, options, Way::hooks)}) {
    require(fast.names == other.names, "the same header");
    require(fast.lines == other.lines, "the same lines");
    require(fast.values.size() == other.values.size() &&
                (fast.values.empty() || std::memcmp(fast.values.data(), other.values.data(),
                                                    fast.values.size() * sizeof(double)) == 0),
            "the same values, bit for bit");
    require(fast.texts == other.texts, "the same levels and texts");
    require(fast.missing == other.missing, "the same missing rows");
    require(fast.delimiter == other.delimiter, "the same delimiter");
    require(fast.error == other.error, "the same error");
  }
  return 0;
}
