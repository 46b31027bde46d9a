#include "io/csv_reader.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "io/file_error.h"

namespace linreg {

namespace {

/// What one read gave: the header, each row's values and line, or the error.
struct Outcome {
  std::vector<std::string> names;
  long headerLine = 0;
  std::vector<std::vector<double>> rows;
  std::vector<long> lines;
  std::string error;
};

/// Reads `text`, handing on every column, or those named in `pick` where it is not empty.
Outcome read(const std::string& text, CsvTokenizer tokenizer,
             const std::vector<std::size_t>& pick = {}) {
  Outcome o;
  std::istringstream in(text);
  try {
    readCsv(
        in, "t.csv",
        [&](const std::vector<std::string>& names, long line) {
          o.names = names;
          o.headerLine = line;
          if (!pick.empty()) return pick;
          std::vector<std::size_t> all(names.size());
          for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
          return all;
        },
        [&](const std::vector<double>& values, long line) {
          o.rows.push_back(values);
          o.lines.push_back(line);
        },
        tokenizer);
  } catch (const FileError& e) {
    o.error = e.what();
  }
  return o;
}

/// Both tokenisers must agree on everything, whatever the input.
Outcome readBoth(const std::string& text, const std::vector<std::size_t>& pick = {}) {
  const Outcome fast = read(text, CsvTokenizer::fast, pick);
  const Outcome slow = read(text, CsvTokenizer::libcsvOnly, pick);
  EXPECT_EQ(fast.names, slow.names);
  EXPECT_EQ(fast.headerLine, slow.headerLine);
  EXPECT_EQ(fast.rows, slow.rows);
  EXPECT_EQ(fast.lines, slow.lines);
  EXPECT_EQ(fast.error, slow.error);
  return fast;
}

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
    EXPECT_EQ(o.rows, c.rows);
    EXPECT_EQ(o.lines, c.lines);
  }
}

TEST(CsvReader, SkippedColumnsMayHoldAnythingAndLinesStillCount) {
  // Column "note" is not read: text, an empty cell and a quoted line break are fine there,
  // and the break moves every later row down a line.
  const Outcome o =
      readBoth("x,note,y\n1,hello,2\n3,,4\n5,\"multi\nplain, middle\nline\",6\n7,\"\",8\n", {2, 0});
  EXPECT_EQ(o.error, "");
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
      {"a,b\n1,NaN\n", "t.csv:2: column \"b\": \"NaN\" is not a finite number"},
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
    EXPECT_EQ(o.error.rfind(c.message, 0), 0U) << o.error;
  }
}

TEST(CsvReader, StreamsAcrossItsBufferAndGrowsItForALongLine) {
  // Many 64 KiB reads, and one field longer than the buffer.
  std::string text = "i,note,twice\n";
  const std::string longNote(3 << 20, 'z');
  for (int i = 0; i < 30000; ++i) {
    const std::string note = i == 20000 ? "\"" + longNote + "\"" : "n" + std::to_string(i);
    text += std::to_string(i) + "," + note + "," + std::to_string(2 * i) + "\n";
  }
  const Outcome o = readBoth(text, {0, 2});
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.rows.size(), 30000U);
  for (std::size_t i = 0; i < o.rows.size(); ++i) {
    ASSERT_EQ(o.rows[i],
              (std::vector<double>{1.0 * static_cast<double>(i), 2.0 * static_cast<double>(i)}));
    ASSERT_EQ(o.lines[i], static_cast<long>(i) + 2);
  }
}

TEST(CsvField, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(csvField("y"), "y");
  EXPECT_EQ(csvField("price, net"), "\"price, net\"");
  EXPECT_EQ(csvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csvField(" padded"), "\" padded\"");
}

}  // namespace

}  // namespace linreg
