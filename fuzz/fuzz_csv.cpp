// Fuzzes the CSV reader with any bytes. Both tokenisers must give the same header, rows,
// lines and error for every input, and nothing may escape but the reader's own FileError.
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

namespace linreg {
namespace {

struct Outcome {
  std::vector<std::string> names;
  std::vector<long> lines;
  std::vector<double> values;
  std::string error;
};

Outcome read(const std::string& text, bool everyOther, CsvTokenizer tokenizer) {
  Outcome o;
  std::istringstream in(text);
  try {
    readCsv(
        in, "fuzz.csv",
        [&](const std::vector<std::string>& names, long line) {
          o.names = names;
          o.lines.push_back(line);
          std::vector<std::size_t> chosen;
          for (std::size_t k = 0; k < names.size(); k += everyOther ? 2 : 1) chosen.push_back(k);
          return chosen;
        },
        [&](const std::vector<double>& row, long line) {
          o.lines.push_back(line);
          o.values.insert(o.values.end(), row.begin(), row.end());
        },
        tokenizer);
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
  // The first byte chooses the columns, so that skipped columns are explored too.
  const bool everyOther = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome fast = read(text, everyOther, CsvTokenizer::fast);
  const Outcome slow = read(text, everyOther, CsvTokenizer::libcsvOnly);
  require(fast.names == slow.names, "the same header");
  require(fast.lines == slow.lines, "the same lines");
  require(fast.values.size() == slow.values.size() &&
              (fast.values.empty() || std::memcmp(fast.values.data(), slow.values.data(),
                                                  fast.values.size() * sizeof(double)) == 0),
          "the same values, bit for bit");
  require(fast.error == slow.error, "the same error");
  return 0;
}
