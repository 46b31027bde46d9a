// m = rows of the data, n = features.
#include "io/data_columns.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "io/csv_reader.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "io/model_file.h"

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

/// The columns to train on: --features in their order, or every column but the target and
/// --exclude's, in the header's order. Throws FileError naming a column that is not there.
std::vector<std::size_t> featureColumns(const std::string& data, const ColumnChoice& o,
                                        const std::vector<std::string>& names,
                                        const ColumnIndex& index, std::size_t target, long line) {
  const auto find = [&](const std::string& name, const std::string& option) {
    const std::size_t k = index.find(name);
    if (k == names.size()) {
      throw FileError(data, line,
                      option + " names " + quoteText(name) +
                          ", which is not a column; the header has " + listNames(names));
    }
    if (k == target && option == "--features") {
      throw FileError(data, line, option + " names " + quoteText(name) + ", which is the target");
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
    if (k != target && !taken[k]) chosen.push_back(k);
  }
  return chosen;
}

}  // namespace

DesignBuilder readTrainingData(const std::string& data, const ColumnChoice& o,
                               std::vector<std::string>& features, std::string& target) {
  std::optional<DesignBuilder> rows;
  const auto chooseColumns = [&](const std::vector<std::string>& names, long line) {
    const ColumnIndex index(names);
    const std::size_t t = o.target.empty() ? names.size() - 1 : index.find(o.target);
    if (t == names.size()) {
      throw FileError(data, line,
                      "no column " + quoteText(o.target) +
                          " to take as the target; the header has " + listNames(names));
    }
    std::vector<std::size_t> chosen = featureColumns(data, o, names, index, t, line);
    for (const std::size_t k : chosen) features.push_back(names[k]);
    chosen.push_back(t);
    target = names[t];
    try {
      checkNames(features, target);  // before training, not when the model is written
    } catch (const std::invalid_argument& e) {
      throw FileError(data, line, e.what());
    }
    rows.emplace(features.size());
    return chosen;
  };
  const auto addRow = [&](const std::vector<double>& values, long /*line*/) {
    rows->addRow(values.data(), values.back());
  };
  const InputSnapshot snapshot(data);
  readCsv(*openInput(data), data, chooseColumns, addRow);
  snapshot.requireUnchanged();
  return std::move(*rows);  // readCsv returns only once it has read a header and a row
}

ModelRows readModelRows(const std::string& data, const TrainedModel& model,
                        const std::string& modelPath, bool withTargets) {
  ModelRows rows;
  const std::size_t n = model.features.size();
  const auto chooseColumns = [&](const std::vector<std::string>& names, long line) {
    std::vector<std::string> wanted = model.features;
    if (withTargets) wanted.push_back(model.target);
    const ColumnIndex index(names);
    std::vector<std::size_t> chosen;
    for (const std::string& name : wanted) {
      chosen.push_back(index.find(name));
      if (chosen.back() == names.size()) {
        throw FileError(data, line,
                        "no column " + quoteText(name) + ", which the model in " + modelPath +
                            " needs; the header has " + listNames(names));
      }
    }
    return chosen;
  };
  const auto addRow = [&](const std::vector<double>& values, long line) {
    ++rows.m;
    rows.lines.push_back(line);
    rows.values.insert(rows.values.end(), values.begin(),
                       values.begin() + static_cast<std::ptrdiff_t>(n));
    if (withTargets) rows.targets.push_back(values[n]);
  };
  const InputSnapshot snapshot(data);
  readCsv(*openInput(data), data, chooseColumns, addRow);
  snapshot.requireUnchanged();
  return rows;
}

}  // namespace linreg
