/*
 * Runs the same CSV text through different reading paths and compares everything each one reports.
 * recordRead turns a read into an Outcome, with a file error kept as text, so that successes and
 * failures compare alike; small wrappers feed it a stream, a text cut into pieces, or pieces taken
 * whole by hooks. readBoth holds the two tokenisers to each other, and expectSame holds the reads
 * in pieces to the serial one. Tables of literal rows, lines and messages stand beside these
 * comparisons, since paths that agree could still be wrong together.
 */
#include "io/csv_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "io/file_error.h"
#include "io/input_file.h"

namespace linreg {

namespace {

/// What one read gave: the header, each row's values and line, or the error.
struct Outcome {
  std::vector<std::string> names;
  long headerLine = 0;
  // rows, lines and missing run in parallel: entry i of each describes the same row. Rows recorded
  // before an error stay, so two failing reads are also compared on how far they got.
  std::vector<std::vector<double>> rows;
  std::vector<long> lines;
  std::vector<bool> missing;
  // Stays 0 where the read throws, because it is set from the reader's return value.
  char delimiter = 0;
  std::string error;
};

/// What a read of the header and rows of any source records, through `readWith(choose,
/// onRow)`: every column, or those named in `pick` where it is not empty.
template <class Read>
Outcome recordRead(const std::vector<std::size_t>& pick, const Read& readWith) {
  Outcome o;
  try {
    // The assignment happens after the whole read, whereas names, rows and lines are filled by the
    // callbacks while it runs.
    o.delimiter = readWith(
        [&](const std::vector<std::string>& names, long line) {
          o.names = names;
          o.headerLine = line;
          ColumnPlan plan;
          plan.numbers = pick;
          // The condition tests pick as well, so the loop adds nothing where columns were named.
          // The order of pick is kept: {2, 0} puts column 2 first in each row's numbers.
          for (std::size_t k = 0; pick.empty() && k < names.size(); ++k) plan.numbers.push_back(k);
          return plan;
        },
        [&](const CsvRow& row) {
          o.rows.push_back(row.numbers);
          o.lines.push_back(row.line);
          o.missing.push_back(row.missing);
        });
  } catch (const FileError& e) {
    // Only FileError becomes part of the outcome; an exception of another type leaves the helper
    // and fails the test.
    o.error = e.what();
  }
  return o;
}

/// Reads `text` as a stream.
Outcome read(const std::string& text, CsvTokenizer tokenizer,
             const std::vector<std::size_t>& pick = {}, const CsvFormat& format = {}) {
  return recordRead(pick, [&](const ColumnChooser& choose, const RowHandler& onRow) {
    std::istringstream in(text);
    return readCsv(in, "t.csv", format, choose, onRow, tokenizer);
  });
}

/// Reads `text` as a file cut into pieces of `pieceBytes`, parsed by `threads` threads.
Outcome readInPieces(const std::string& text, std::size_t pieceBytes, int threads,
                     const std::vector<std::size_t>& pick, const CsvFormat& format) {
  return recordRead(pick, [&](const ColumnChooser& choose, const RowHandler& onRow) {
    const TextAtOffsets in(text);
    return readCsv(in, "t.csv", format, choose, onRow, CsvPieces{threads, pieceBytes});
  });
}

/// Reads `text` in pieces as above, their rows taken whole by hooks: copied into the piece's
/// slot on the member that parsed it, and recorded from there as rows in the order they are
/// handed.
Outcome readWithHooks(const std::string& text, std::size_t pieceBytes, int threads,
                      const std::vector<std::size_t>& pick, const CsvFormat& format) {
  // One piece's rows, with line numbers still counted within the piece; the hand hook turns them
  // into lines of the file.
  struct Copy {
    std::vector<std::vector<double>> rows;
    std::vector<long> lines;
    std::vector<bool> missing;
  };
  std::vector<Copy> slots;
  // A pointer, because the hooks are built before recordRead has made its row handler. It is set
  // just before readCsv runs and is meant for use during that call only.
  const RowHandler* record = nullptr;
  // Passed as both the levels and the texts of a row, since the plans recordRead makes ask for
  // numbers alone.
  const std::vector<std::string> none;
  PieceHooks hooks;
  // The slots must exist before the work hook indexes them. They are sized here and not grown
  // later, so members filling different slots do not move one another's storage.
  hooks.start = [&](std::size_t count) { slots.assign(count, Copy{}); };
  hooks.work = [&](const PieceRows& piece, std::size_t slot) {
    Copy& c = slots[slot];
    // Starts the slot afresh. Without this, a slot given a second piece would append to the first
    // piece's rows and hand those on again.
    c = Copy{};
    for (std::size_t r = 0; r < piece.rows; ++r) {
      // A piece's numbers lie row after row in one array, so row r spans [r * width, (r + 1) *
      // width). With width 2, row 1 is entries 2 and 3.
      c.rows.emplace_back(piece.numbers + r * piece.width, piece.numbers + (r + 1) * piece.width);
      c.lines.push_back(piece.lines[r]);
      c.missing.push_back(piece.missing[r] != 0);
    }
  };
  hooks.hand = [&](const PieceRows& piece, long before, std::size_t slot) {
    const Copy& c = slots[slot];
    // The slot handed over must be the one this piece was copied into; a differing row count would
    // show that the two had been mixed up.
    EXPECT_EQ(piece.rows, c.rows.size());
    for (std::size_t r = 0; r < c.rows.size(); ++r) {
      (*record)(CsvRow{c.rows[r], none, none, c.missing[r], before + c.lines[r], piece.delimiter});
    }
  };
  return recordRead(pick, [&](const ColumnChooser& choose, const RowHandler& onRow) {
    // Rows that reach onRow directly and rows handed over by the hooks end in the same Outcome, so
    // their order relative to each other is compared too.
    record = &onRow;
    const TextAtOffsets in(text);
    return readCsv(in, "t.csv", format, choose, onRow, CsvPieces{threads, pieceBytes, &hooks});
  });
}

/// Whether two reads gave the same header, rows (bit for bit), lines, delimiter and error.
void expectSame(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.names, b.names);
  EXPECT_EQ(a.headerLine, b.headerLine);
  // ASSERT, unlike EXPECT, returns from this function at once, which keeps the loop below from
  // indexing past the shorter list.
  ASSERT_EQ(a.rows.size(), b.rows.size());
  for (std::size_t i = 0; i < a.rows.size(); ++i) {
    ASSERT_EQ(a.rows[i].size(), b.rows[i].size()) << "row " << i;
    // Bytes are compared and not values: a missing cell's NaN would differ from itself under ==,
    // while +0 and -0 would pass as equal although their bits differ.
    EXPECT_EQ(std::memcmp(a.rows[i].data(), b.rows[i].data(), a.rows[i].size() * sizeof(double)), 0)
        << "row " << i;
  }
  EXPECT_EQ(a.lines, b.lines);
  EXPECT_EQ(a.missing, b.missing);
  EXPECT_EQ(a.delimiter, b.delimiter);
  EXPECT_EQ(a.error, b.error);
}

/// Both tokenisers must agree on everything, whatever the input.
Outcome readBoth(const std::string& text, const std::vector<std::size_t>& pick = {},
                 const CsvFormat& format = {}) {
  // The checks below are EXPECT and ADD_FAILURE because a fatal ASSERT needs a function returning
  // void, and this one returns the outcome for the caller to check further.
  const Outcome fast = read(text, CsvTokenizer::fast, pick, format);
  const Outcome slow = read(text, CsvTokenizer::libcsvOnly, pick, format);
  EXPECT_EQ(fast.names, slow.names);
  EXPECT_EQ(fast.headerLine, slow.headerLine);
  EXPECT_EQ(fast.rows.size(), slow.rows.size());
  // Stops at the shorter list, since a difference in row count has been reported above without
  // ending the function.
  for (std::size_t i = 0; i < std::min(fast.rows.size(), slow.rows.size()); ++i) {
    if (fast.rows[i].size() != slow.rows[i].size()) {
      ADD_FAILURE() << "row " << i << " differs in length";
      // Skips the byte comparison, which takes its length from the fast row and could run past the
      // end of a shorter slow one.
      continue;
    }
    EXPECT_EQ(
        std::memcmp(fast.rows[i].data(), slow.rows[i].data(), fast.rows[i].size() * sizeof(double)),
        0)
        << "row " << i;
  }
  EXPECT_EQ(fast.lines, slow.lines);
  EXPECT_EQ(fast.missing, slow.missing);
  EXPECT_EQ(fast.delimiter, slow.delimiter);
  EXPECT_EQ(fast.error, slow.error);
  // Either outcome would do once they agree; where they do not, the failures above have already
  // been recorded.
  return fast;
}

// An input that must read without error. lines holds the file line expected for each row, counted
// from 1 with the header included.
struct GoodCase {
  const char* name;
  std::string text;
  std::vector<std::string> names;
  std::vector<std::vector<double>> rows;
  std::vector<long> lines;
};

TEST(CsvReader, ReadsWhatRfc4180AllowsTheSameWayWithEitherTokenizer) {
  // clang-format off
  const std::vector<GoodCase> cases = {
      {"plain", "a,b\n1,2\n3.5,-4e-3\n", {"a", "b"}, {{1, 2}, {3.5, -4e-3}}, {2, 3}},
      {"crlf, no final line end", "a,b\r\n1,2\r\n3,4", {"a", "b"}, {{1, 2}, {3, 4}}, {2, 3}},
      {"byte-order mark", "\xEF\xBB\xBF" "a,b\n1,2\n", {"a", "b"}, {{1, 2}}, {2}},
      {"blanks around cells, a plus sign", " a ,\tb\n 1 ,+2\t\n", {"a", "b"}, {{1, 2}}, {2}},
      {"blank lines are skipped", "a\n\n1\n  \n\r\n2\n", {"a"}, {{1}, {2}}, {3, 6}},
      {"quoted names with a comma, a quote and a line break",
       "\"a,1\",\"say \"\"hi\"\"\",\"two\nlines\"\n1,2,3\n",
       {"a,1", "say \"hi\"", "two\nlines"}, {{1, 2, 3}}, {3}},
      {"quoted numbers, blanks inside the quotes", "a,b\n\" 1.5 \",\"2\"\n", {"a", "b"}, {{1.5, 2}}, {2}},
      {"a carriage return alone ends a line", "a,b\r1,2\r3,4\n", {"a", "b"}, {{1, 2}, {3, 4}}, {1, 1}},
  };
  // clang-format on
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = readBoth(c.text);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.names, c.names);
    // Plain equality is enough here, as no expected row holds a NaN.
    EXPECT_EQ(o.rows, c.rows);
    EXPECT_EQ(o.lines, c.lines);
  }
}

TEST(CsvReader, ANumberReadInItsLineIsTheNumberOfItsFieldCutOut) {
  // The fast tokeniser reads a number column's field where it lies, up to where from_chars
  // stops; libcsv cuts the field out first. Cells that end early, run on, overflow,
  // underflow, are no finite number or need trimming must give the same rows and errors, first,
  // inside and last in a line, and missing where allowed.
  const std::vector<std::string> cells = {"1e5",
                                          "1e",
                                          "1e+",
                                          "1e5e5",
                                          "-.5",
                                          "5.",
                                          ".",
                                          "+2",
                                          "+-2",
                                          " 3",
                                          "3 ",
                                          "\t3",
                                          "-",
                                          "1e400",
                                          "-1e400",
                                          "4.9e-325",
                                          "2.4703282292062328e-324",
                                          "1.7976931348623157e308",
                                          "123456789012345678901234567890.5",
                                          "-541.91469893795556",
                                          "00012",
                                          "inf",
                                          "-infinity",
                                          "nan",
                                          "nan(1)",
                                          "0x10",
                                          "1_0",
                                          "NA",
                                          ""};
  // The delimiter matters to the cells as well: "\t3" is a 3 with a blank in front under a comma,
  // but an empty cell followed by 3 under a tab, which gives its row a fourth field.
  for (const char delimiter : {',', ';', '\t', '|'}) {
    for (const bool allowMissing : {false, true}) {
      for (const std::string& cell : cells) {
        const std::string d(1, delimiter);
        // std::to_string takes the char as an integer, so the trace shows the delimiter's code: a
        // comma appears as 44.
        SCOPED_TRACE("delimiter " + std::to_string(delimiter) + ", cell \"" + cell + "\"" +
                     (allowMissing ? ", missing allowed" : ""));
        CsvFormat format;
        format.delimiter = delimiter;
        format.allowMissing = allowMissing;
        // Puts the cell in each of the three columns in turn. With ',' and "5." the rows are
        // "5.,7,8", "7,5.,8" and "7,8,5.", so it is followed once by a delimiter in the first
        // column, once in the middle and once by the line end.
        const std::string text = "a" + d + "b" + d + "c\n" + cell + d + "7" + d + "8\n" + "7" + d +
                                 cell + d + "8\n" + "7" + d + "8" + d + cell + "\n";
        (void)readBoth(text, {}, format);
      }
    }
  }
  // Each the correctly rounded double (the second just above half the least subnormal).
  const Outcome o = readBoth("a,b\n1e5,-541.91469893795556\n2.4703282292062328e-324,.5\n");
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.rows,
            (std::vector<std::vector<double>>{{1e5, -541.91469893795556}, {0x1p-1074, 0.5}}));
}

TEST(CsvReader, SkippedColumnsMayHoldAnythingAndLinesStillCount) {
  // Column "note" is not read: text, an empty cell and a quoted line break are fine there,
  // and the break moves every later row down a line.
  const Outcome o =
      readBoth("x,note,y\n1,hello,2\n3,,4\n5,\"multi\nplain, middle\nline\",6\n7,\"\",8\n", {2, 0});
  EXPECT_EQ(o.error, "");
  // The pick {2, 0} asks for y before x, hence {2, 1} for the row "1,hello,2".
  EXPECT_EQ(o.rows, (std::vector<std::vector<double>>{{2, 1}, {4, 3}, {6, 5}, {8, 7}}));
  EXPECT_EQ(o.lines, (std::vector<long>{2, 3, 4, 7}));
}

TEST(CsvReader, BadInputNamesTheLineTheColumnAndTheText) {
  struct BadCase {
    std::string text;
    std::string message;
  };
  // clang-format off
  const std::vector<BadCase> cases = {
      {"", "t.csv:1: the file is empty"},
      {"\n\n", "t.csv:1: the file is empty"},
      {"a,b\n", "t.csv:1: no data rows below the header"},
      {"a,b,a\n1,2,3\n", "t.csv:1: the header names column \"a\" twice (columns 1 and 3)"},
      {"a,,b\n1,2,3\n", "t.csv:1: column 2 of the header has no name"},
      {"a,b\n1,2\n3\n", "t.csv:3: the row has 1 field, but the header has 2: column \"b\" is missing"},
      {"a,b\n1,2,3\n", "t.csv:2: more fields than the 2 columns of the header: \"3\" is one too many"},
      {"a,b\n1, \n", "t.csv:2: column \"b\": the cell is empty"},
      {"a,b\n1,x1\n", "t.csv:2: column \"b\": \"x1\" is not a number"},
      {"a,b\n1,NaN\n", "t.csv:2: column \"b\": \"NaN\" stands for a missing value"},
      {"a,b\n1,nanx\n", "t.csv:2: column \"b\": \"nanx\" is not a number"},
      {"a,b\n-inf,1\n", "t.csv:2: column \"a\": \"-inf\" is not a finite number"},
      {"a,b\n1e999,1\n", "t.csv:2: column \"a\": \"1e999\" is out of the range of a double"},
      {"a,b\n1,2\n3,\"4\n5,6\n", "t.csv:3: column \"b\": a quoted field that starts here is never closed"},
      {"a,b\n1,2\"\n", "t.csv:2: column \"b\": a quote inside an unquoted field"},
      {"a,b\n1,\"2\"3\n", "t.csv:2: column \"b\": a quote inside an unquoted field, or text after a closing quote"},
      {"a\n0123456789012345678901234567890123456789xyz\n",
       "t.csv:2: column \"a\": \"0123456789012345678901234567890123456789...\" is not a number"},
  };
  // clang-format on
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome o = readBoth(c.text);
    // rfind with position 0 can match only at the start, so this tests for a prefix: the reader
    // may add more, such as a hint, after the expected text.
    EXPECT_EQ(o.error.rfind(c.message, 0), 0U) << o.error;
  }
}

// Each text is built so that a wrong delimiter would show in the number of names or rows, as well
// as in the delimiter returned.
TEST(CsvReader, DelimitersAreDetectedFromTheHeaderAndTheFirstLines) {
  struct Case {
    std::string text;
    char delimiter;  // 0: detected
    char expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"a,b,y\n1,2,3\n4,5,6\n", 0, ','},
      {"a;b;y\n1;2;3\n4;5;6\n", 0, ';'},
      {"a\tb\ty\n1\t2\t3\n4\t5\t6\n", 0, '\t'},
      {"a|b|y\n1|2|3\n4|5|6\n", 0, '|'},
      // Decimal commas inside a ;-separated file: the header has none, every line 2 ;.
      {"a;b;y\n\"1,5\";2;3\n4;5;6\n", 0, ';'},
      // A quoted comma in the header is no delimiter.
      {"\"a,b\";c;y\n1;2;3\n", 0, ';'},
      // The delimiter that splits every line alike wins over one that splits the header more.
      {"a,b;c;y\n1;2;3\n4;5;6\n", 0, ';'},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CsvFormat format;
    format.delimiter = c.delimiter;
    format.missing.clear();
    // Column a may hold anything: a text with a comma, say.
    const Outcome o = readBoth(c.text, {1, 2}, format);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.delimiter, c.expected);
    // A 4 occurs only in the texts that have a second data row, so finding one tells how many rows
    // to expect: 2 with it, 1 without.
    EXPECT_EQ(o.rows.size(), c.text.find('4') != std::string::npos ? 2U : 1U);
    // Three names also where a comma is part of a name: "a,b" stays whole in the header, quoted or
    // not, once ; is the delimiter.
    EXPECT_EQ(o.names.size(), 3U);
  }
  // A ;-separated file read as one column would fail on its first row; detected, it reads.
  CsvFormat comma;
  comma.delimiter = ',';
  // With the comma forced, the first row is the single cell "1;2;3", which is not a number.
  EXPECT_NE(readBoth("a;b;y\n1;2;3\n", {}, comma).error, "");
  EXPECT_EQ(readBoth("a;b;y\n1;2;3\n").rows, (std::vector<std::vector<double>>{{1, 2, 3}}));
}

TEST(CsvReader, ALineOfDelimitersAndBlanksIsARowOfEmptyCellsNotABlankLine) {
  // With tab the delimiter, "\t  " holds two empty cells, as "  ,  " does with a comma; the
  // fast tokeniser once took the tab for a blank and skipped the line (found by fuzzing).
  for (const char delimiter : {'\t', ','}) {
    SCOPED_TRACE(delimiter == '\t' ? "tab" : "comma");
    const std::string d(1, delimiter);
    CsvFormat format;
    format.delimiter = delimiter;
    // Empty cells would otherwise end the read with an error, and the test could not tell a row of
    // empty cells from a skipped line.
    format.allowMissing = true;
    const Outcome o =
        readBoth("a" + d + "b\n1" + d + "2\n" + d + "  \n \t \n3" + d + "4\n", {}, format);
    EXPECT_EQ(o.error, "");
    // " \t " too is a row of empty cells where tab is the delimiter, and blank where not.
    const bool tab = delimiter == '\t';
    EXPECT_EQ(o.lines, tab ? (std::vector<long>{2, 3, 4, 5}) : (std::vector<long>{2, 3, 5}));
    EXPECT_EQ(o.missing, tab ? (std::vector<bool>{false, true, true, false})
                             : (std::vector<bool>{false, true, false}));
  }
}

TEST(CsvReader, MissingCellsLevelsAndTexts) {
  // Column b is missing in rows 2 and 3 (an empty cell, a token); c holds levels, d texts.
  const std::string text = "a,b,c,d\n1,2,x,\"p,q\"\n3,,y,r\n5,NA,NA,s\n7,8, z ,t\n";
  CsvFormat format;
  format.allowMissing = true;
  std::vector<std::string> levels;
  std::vector<std::string> texts;
  for (const CsvTokenizer tokenizer : {CsvTokenizer::fast, CsvTokenizer::libcsvOnly}) {
    std::istringstream in(text);
    // Both lists are declared outside the loop and must be emptied, or the second tokeniser's rows
    // would follow the first one's.
    levels.clear();
    texts.clear();
    std::vector<bool> missing;
    std::vector<double> b;
    (void)readCsv(
        in, "t.csv", format,
        [](const std::vector<std::string>&, long) {
          ColumnPlan plan;
          // Columns are given by their place in the header from 0, so these are b, c and d. Column
          // a is in no list and is not read.
          plan.numbers = {1};
          plan.levels = {2};
          plan.texts = {3};
          return plan;
        },
        [&](const CsvRow& row) {
          b.push_back(row.numbers[0]);
          levels.push_back(row.levels[0]);
          texts.push_back(row.texts[0]);
          missing.push_back(row.missing);
        },
        tokenizer);
    // A row with a missing cell is still handed on, flagged, so that the handler decides what
    // becomes of it.
    EXPECT_EQ(missing, (std::vector<bool>{false, true, true, false}));
    // A missing number arrives as NaN, which equals nothing, itself included, hence isnan and not
    // a comparison.
    EXPECT_TRUE(std::isnan(b[1]) && std::isnan(b[2]));
    EXPECT_EQ(b[3], 8.0);
    // A level keeps the text of its cell even where that is a token for missing, as "NA" here, and
    // loses the blanks around it: " z " gives "z".
    EXPECT_EQ(levels, (std::vector<std::string>{"x", "y", "NA", "z"}));
    EXPECT_EQ(texts, (std::vector<std::string>{"p,q", "r", "s", "t"}));
  }
  // Not allowed: an error that says how to allow it; another list of tokens; a text among
  // the numbers, with the hint the plan gives.
  format.allowMissing = false;
  // The hint follows the message after "; " and is attached to missing values only: the check for
  // "NA" under another token list below expects none.
  format.missingHint = "--missing drop leaves such rows out";
  EXPECT_EQ(readBoth("a\n1\nNA\n", {}, format).error,
            "t.csv:3: column \"a\": \"NA\" stands for a missing value; --missing drop leaves "
            "such rows out");
  // Replaces the list of tokens and does not extend it. "?" now stands for a missing value, and
  // "NA" turns into ordinary text that is not a number.
  format.missing = {"?"};
  EXPECT_EQ(readBoth("a\n1\n?\n", {}, format).error,
            "t.csv:3: column \"a\": \"?\" stands for a missing value; --missing drop leaves "
            "such rows out");
  EXPECT_EQ(readBoth("a\n1\nNA\n", {}, format).error,
            "t.csv:3: column \"a\": \"NA\" is not a number");
  std::istringstream in("state,y\nAlabama,1\n");
  try {
    (void)readCsv(
        in, "t.csv", {},
        [](const std::vector<std::string>&, long) {
          ColumnPlan plan;
          // Column 0 holds text but is asked for as a number, which provokes the error. In the
          // hint, both uses of NAME are expected to come back as the column's name, state.
          plan.numbers = {0, 1};
          plan.textHint = "--categorical NAME or --exclude NAME";
          return plan;
        },
        [](const CsvRow&) {});
    // Reached only if readCsv returns, so a read that wrongly succeeds fails the test instead of
    // skipping the check in the handler.
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "t.csv:2: column \"state\": \"Alabama\" is not a number; --categorical state or "
              "--exclude state");
  }
}

TEST(CsvReader, StreamsAcrossItsBufferAndGrowsItForALongLine) {
  // Many 64 KiB reads, and one field longer than the buffer.
  std::string text = "i,note,twice\n";
  // 3 << 20 is 3,145,728 characters, 48 times 64 KiB, so no single read of that size can hold the
  // field.
  const std::string longNote(3 << 20, 'z');
  for (int i = 0; i < 30000; ++i) {
    // The long field is quoted and sits in row 20000 of 30000, so there are rows both before and
    // after the buffer has to grow.
    const std::string note = i == 20000 ? "\"" + longNote + "\"" : "n" + std::to_string(i);
    text += std::to_string(i) + "," + note + "," + std::to_string(2 * i) + "\n";
  }
  // The note column is not picked, yet the reader must still scan through it to find where the
  // next column starts.
  const Outcome o = readBoth(text, {0, 2});
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.rows.size(), 30000U);
  for (std::size_t i = 0; i < o.rows.size(); ++i) {
    // ASSERT ends the test at the first wrong row; a shift of one row would otherwise report
    // thousands of failures.
    ASSERT_EQ(o.rows[i],
              (std::vector<double>{1.0 * static_cast<double>(i), 2.0 * static_cast<double>(i)}));
    ASSERT_EQ(o.lines[i], static_cast<long>(i) + 2);
  }
}

TEST(CsvReader, InPiecesGivesTheSerialReadsRowsLinesAndFirstError) {
  // 200 rows of a, note, b; the note column is read by no plan below but "all columns". The
  // pieces give their rows to onRow, or whole to hooks: the same either way.
  const auto table = [](const std::function<std::string(int)>& rowText) {
    std::string text = "a,note,b\n";
    for (int i = 0; i < 200; ++i) text += rowText(i);
    return text;
  };
  const auto plain = [](int i) {
    // Row 7 reads "7.25,n7, -7e-3". The blank before the minus sign makes each row need trimming
    // in its last column.
    return std::to_string(i) + ".25,n" + std::to_string(i) + ", -" + std::to_string(i) + "e-3\n";
  };
  const auto with = [&](int at, const std::string& row) {
    // Captures by value because the function returned outlives the parameters at and row.
    return [=](int i) { return i == at ? row : plain(i); };
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> pick;
    bool allowMissing;
    std::string error;  // the serial reader's, which the pieces must give too
  };
  // Columns a and b, leaving out note. A case that gives {} instead reads all three, and so fails
  // on the first note.
  const std::vector<std::size_t> numbers = {0, 2};
  // clang-format off
  const std::vector<Case> cases = {
      {"plain", table(plain), numbers, false, ""},
      {"blank lines, CRLF, blanks around cells, no final line end",
       table([&](int i) {
         return (i % 7 == 0 ? std::string("\n  \n") : "") + " " + std::to_string(i) + " ,x,+" +
                std::to_string(i) + (i % 3 == 0 ? "\r\n" : "\n");
       }) + "1,x,2", numbers, false, ""},
      {"a bad cell in a late row", table(with(180, "1,x,x1\n")), numbers, false,
       "t.csv:182: column \"b\": \"x1\" is not a number"},
      {"an early error beats a later one",
       table([&](int i) { return i == 10 ? "1,x\n" : i == 150 ? "1,x,bad\n" : plain(i); }),
       numbers, false, "t.csv:12: the row has 2 fields, but the header has 3: column \"b\" is missing"},
      {"too many fields late", table(with(190, "1,x,2,3\n")), numbers, false,
       "t.csv:192: more fields than the 3 columns of the header: \"3\" is one too many"},
      {"a text among numbers late", table(plain), {}, false,
       "t.csv:2: column \"note\": \"n0\" is not a number"},
      {"missing cells dropped, near every boundary",
       table([&](int i) { return i % 5 == 0 ? "NA,x,1\n" : i % 5 == 3 ? "2,x, \n" : plain(i); }),
       numbers, true, ""},
      {"missing cells not allowed", table(with(170, "NA,x,1\n")), numbers, false,
       "t.csv:172: column \"a\": \"NA\" stands for a missing value"},
      {"a quoted field over several lines late: the rest is read serially",
       table(with(120, "7,\"multi\n9,9,9\nline\",8\n")), numbers, false, ""},
      {"a quoted number late", table(with(60, "\"7\",x,8\n")), numbers, false, ""},
      {"a lone carriage return late", table(with(50, "1,x,2\r3,x,4\n")), numbers, false, ""},
      {"a quote never closed", table(with(150, "1,\"x,2\n")), numbers, false,
       "t.csv:152: column \"note\": a quoted field that starts here is never closed"},
      {"lines longer than a piece",
       table([&](int i) { return "1." + std::string(static_cast<std::size_t>(i % 40), '0') + "1,x,2\n"; }),
       numbers, false, ""},
      {"a header over two lines, and a byte-order mark",
       "\xEF\xBB\xBF\"a\nz\",note,b\n" + table(plain).substr(9), numbers, false, ""},
      {"no data rows", "a,note,b\n\n  \n", numbers, false, "t.csv:1: no data rows below the header"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CsvFormat format;
    format.allowMissing = c.allowMissing;
    // The serial read is the reference: each read in pieces below is compared with it, rows, lines
    // and error alike.
    const Outcome serial = read(c.text, CsvTokenizer::fast, c.pick, format);
    // Where a case names an error, the reference has to start with it; agreement between the reads
    // alone would not show that the message is right.
    EXPECT_EQ(serial.error.rfind(c.error, 0), 0U) << serial.error;
    // A row such as "7.25,n7, -7e-3" has 14 characters, so pieces of 1, 2 or 5 bytes are shorter
    // than one row, while 1000 bytes span dozens. With two thread counts and two ways of taking
    // the rows, that is 24 comparisons for each case.
    for (const std::size_t pieceBytes : std::vector<std::size_t>{1, 2, 5, 16, 64, 1000}) {
      for (const int threads : {2, 4}) {
        SCOPED_TRACE(std::to_string(pieceBytes) + " bytes a piece, " + std::to_string(threads) +
                     " threads");
        expectSame(readInPieces(c.text, pieceBytes, threads, c.pick, format), serial);
        expectSame(readWithHooks(c.text, pieceBytes, threads, c.pick, format), serial);
      }
    }
  }
}

TEST(CsvReader, InPiecesGivesTheSerialReadsLevelsAndTexts) {
  // A number, a column of levels (blanks around some, missing tokens) and one of texts: each
  // row written out whole, its number's bits in hexadecimal, so that reads compare as text.
  const auto table = [](int quoteAt, int badAt) {
    std::string text = "a,c,d\n";
    for (int i = 0; i < 300; ++i) {
      const std::string n = std::to_string(i);
      // An index of -1 matches no row and so turns that oddity off. The test for 7 comes before
      // the one for 3, so row 21 gets the missing token and not "p".
      text += i == quoteAt ? "1,\"q,\",x\n"
              : i == badAt ? "z,p,x\n"
                           : n + ".5," +
                                 (i % 7 == 0   ? " NA "
                                  : i % 3 == 0 ? " p"
                                               : "q" + n) +
                                 ", text " + n + " \n";
    }
    return text;
  };
  const auto choose = [](const std::vector<std::string>&, long) {
    ColumnPlan plan;
    plan.numbers = {0};
    plan.levels = {1};
    plan.texts = {2};
    return plan;
  };
  const auto rowText = [](const double* number, const std::string* strings, bool missing,
                          long line) {
    char bits[32];
    // %a writes a double exactly in hexadecimal, so equal text means an equal value: 7.5 is 1.875
    // * 4 and prints as 0x1.ep+2. The line number goes last so that the hand hook can find and
    // replace it.
    std::snprintf(bits, sizeof bits, "%a", *number);
    return std::string(bits) + "|" + strings[0] + "|" + strings[1] + "|" +
           (missing ? "missing" : "") + "|" + std::to_string(line);
  };
  const auto record = [&](std::vector<std::string>& into) {
    return [&, rowText](const CsvRow& row) {
      // The level comes first and the text second, the same order in which the work hook below
      // finds a row's two strings in a piece.
      const std::string strings[] = {row.levels[0], row.texts[0]};
      into.push_back(rowText(row.numbers.data(), strings, row.missing, row.line));
    };
  };
  CsvFormat format;
  format.allowMissing = true;
  // The first pair is a clean table of 300 rows. The second has a quoted cell at row 250 and the
  // third a bad number at row 280, both late, so that many pieces come before them.
  for (const auto& [quoteAt, badAt] : {std::pair{-1, -1}, std::pair{250, -1}, std::pair{-1, 280}}) {
    SCOPED_TRACE("a quote at " + std::to_string(quoteAt) + ", a bad number at " +
                 std::to_string(badAt));
    const std::string text = table(quoteAt, badAt);
    const auto readWith = [&](const std::function<char(const RowHandler&)>& read) {
      std::vector<std::string> rows;
      try {
        (void)read(record(rows));
      } catch (const FileError& e) {
        // An error becomes the last entry of the list, so that one comparison covers the rows
        // before it and its message.
        rows.emplace_back(e.what());
      }
      return rows;
    };
    const std::vector<std::string> serial = readWith([&](const RowHandler& onRow) {
      std::istringstream in(text);
      return readCsv(in, "t.csv", format, choose, onRow);
    });
    // Guards the indexing below. The shortest list belongs to the bad number at row 280: 280 rows
    // and the error, 281 entries.
    ASSERT_GT(serial.size(), 250U);
    EXPECT_EQ(serial[7], "0x1.ep+2|NA|text 7|missing|9");  // blanks trimmed
    EXPECT_EQ(serial[3], "0x1.cp+1|p|text 3||5");
    for (const std::size_t pieceBytes : {std::size_t{7}, std::size_t{300}}) {
      const TextAtOffsets in(text);
      EXPECT_EQ(readWith([&](const RowHandler& onRow) {
                  return readCsv(in, "t.csv", format, choose, onRow, CsvPieces{3, pieceBytes});
                }),
                serial);
      std::vector<std::vector<std::string>> slots;
      PieceHooks hooks;
      hooks.start = [&](std::size_t count) { slots.assign(count, {}); };
      hooks.work = [&](const PieceRows& piece, std::size_t slot) {
        slots[slot].clear();
        for (std::size_t r = 0; r < piece.rows; ++r) {
          // Two strings to a row, one level and one text, so those of row r start at r * 2. The
          // line written here is still counted within the piece.
          slots[slot].push_back(rowText(piece.numbers + r * piece.width, piece.strings + r * 2,
                                        piece.missing[r] != 0, piece.lines[r]));
        }
      };
      std::vector<std::string> handed;
      hooks.hand = [&](const PieceRows&, long before, std::size_t slot) {
        for (const std::string& r : slots[slot]) {
          // The last '|' precedes the line number. The number after it is replaced by its sum with
          // before: an entry ending in "||5" with 40 lines ahead ends in "||45".
          const std::size_t cut = r.rfind('|') + 1;
          handed.push_back(r.substr(0, cut) + std::to_string(before + std::stol(r.substr(cut))));
        }
      };
      const std::vector<std::string> rest = readWith([&](const RowHandler& onRow) {
        return readCsv(in, "t.csv", format, choose, onRow, CsvPieces{3, pieceBytes, &hooks});
      });
      // rest holds what came through onRow and not through the hooks, and the error's text if
      // there was one. Appending it must complete the serial list, so such rows may come only
      // after all those handed over by hooks.
      handed.insert(handed.end(), rest.begin(), rest.end());
      EXPECT_EQ(handed, serial);
    }
  }
}

TEST(CsvReader, InPiecesHandsRowsOnInOrderAndStopsAtTheHandlersError) {
  // Row i holds the number i on line i + 2. A row of three digits takes 4 bytes with its line end,
  // so pieces of 8 bytes hold about two rows, and row 250 lies many pieces into the read.
  std::string text = "a\n";
  for (int i = 0; i < 300; ++i) text += std::to_string(i) + "\n";
  const TextAtOffsets in(text);
  std::vector<double> seen;
  try {
    (void)readCsv(
        in, "t.csv", {},
        [](const std::vector<std::string>&, long) {
          ColumnPlan plan;
          plan.numbers = {0};
          return plan;
        },
        [&](const CsvRow& row) {
          if (row.numbers[0] == 250) throw FileError("t.csv", row.line, "refused");
          // The list is filled without a lock, so the test relies on rows being handed over one at
          // a time whatever the number of threads.
          seen.push_back(row.numbers[0]);
        },
        CsvPieces{4, 8});
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "t.csv:252: refused");
  }
  // Exactly rows 0 to 249: fewer would mean that rows ahead of the refusal were lost, more that
  // rows were handed on after it.
  ASSERT_EQ(seen.size(), 250U);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<double>(i));
}

// A comma, a quote or a leading blank each calls for quotes, and a quote inside is doubled. The
// blank matters because the reader trims an unquoted name, as the header " a ,\tb" in an earlier
// test shows.
TEST(CsvField, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(csvField("y"), "y");
  EXPECT_EQ(csvField("price, net"), "\"price, net\"");
  EXPECT_EQ(csvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csvField(" padded"), "\" padded\"");
}

}  // namespace

}  // namespace linreg
