// m = rows of the data, n = features of the model.
#include "cli/commands.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "cli/training_watch.h"
#include "io/csv_reader.h"
#include "io/data_columns.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "io/model_file.h"
#include "io/model_summary.h"
#include "io/number_text.h"
#include "io/output_file.h"
#include "parallel/memory_budget.h"
#include "parallel/ranks.h"
#include "training/in_passes.h"
#include "training/metrics.h"
#include "training/predict.h"
#include "training/rank_shares.h"
#include "training/train.h"

namespace linreg {

namespace {

/// The models of every target of the file at `path`.
std::vector<TrainedModel> readModels(const std::string& path) {
  return parseModels(readAll(*openInput(path), path), path);
}

}  // namespace

/// What a command wrote to standard output, flushed; a failure to write it (a full disk,
/// a closed pipe) is the command's failure, never reported as success.
void finishStandardOutput() {
  std::cout.flush();
  const bool failed = !std::cout.good() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (failed) {
    throw FileError("standard output", 0,
                    std::string("cannot write: ") +
                        (errno != 0 ? std::strerror(errno) : "the output stream failed"));
  }
}

namespace {

/// Refuses to report costs of targets so large that the copy divides them by `targetScale`.
void refuseUnsquarable(const TrainOptions& o, double targetScale, const TrainingWatch& watch) {
  if (targetScale != 1.0 && watch.measuresCosts()) {
    throw FileError(o.data, 0,
                    "the targets are too large to square, so gradient descent's costs are beyond "
                    "a double's range: train with --report-every 0 and no --history, or by "
                    "least squares");
  }
}

/// The models of `data`, fitted as `o` asks while `watch` looks on; a fault of the data is
/// reported as the data file's.
Training fitData(TrainingData& data, const TrainOptions& o, TrainingWatch& watch, Ranks& ranks) {
  try {
    const Design design = data.rows.finish(o.options.threads);
    refuseUnsquarable(o, design.targetScale(), watch);
    TrainingMonitor monitor = watch.monitor();
    return train(design, o.options, monitor,
                 {std::move(data.features), data.targets, o.columns.weights}, kCommandLineNames,
                 ranks);
  } catch (const std::invalid_argument& e) {
    throw FileError(o.data, 0, e.what());
  } catch (const TrainingDiverged& e) {
    throw FileError(o.data, 0, e.what());
  }
}

/// fitData for a table whose rows stay in its file (read in passes, or each rank's share):
/// TableInPasses or SharedTable.
template <class Table, class... Monitor>
Training fitTable(Table& table, const TrainOptions& o, const Monitor&... monitor) {
  TrainingData& data = table.data();
  try {
    return table.train({std::move(data.features), data.targets, o.columns.weights},
                       kCommandLineNames, monitor...);
  } catch (const std::invalid_argument& e) {
    throw FileError(o.data, 0, e.what());
  } catch (const TrainingDiverged& e) {
    throw FileError(o.data, 0, e.what());
  }
}

/// fitData for each rank's share: gradient descent reports through `watch`.
Training fitShared(SharedTable& table, const TrainOptions& o, TrainingWatch& watch) {
  refuseUnsquarable(o, table.targetScale(), watch);
  return fitTable(table, o, watch.monitor());
}

/// Where train's outputs go: opened on the first rank alone, which writes them.
struct TrainOutputs {
  std::optional<OutputFile> model;
  std::optional<OutputFile> history;

  /// Where an output is standard output, what train prints goes to standard error instead.
  [[nodiscard]] std::ostream& report() const {
    return (model && model->toStandardOutput()) || (history && history->toStandardOutput())
               ? std::cerr
               : std::cout;
  }
};

/// Prints the models and warnings, and writes the files.
void finishTraining(const TrainOptions& o, TrainOutputs& out, Training& trained,
                    const TrainingData& data, const std::vector<std::string>& targets) {
  std::ostream& report = out.report();
  for (TrainedModel& model : trained.models) {
    model.categorical = data.categorical;
    if (o.format.allowMissing) model.training.dropped = data.dropped;
    if (o.quiet) continue;
    if (targets.size() > 1) report << "Target " << model.target << std::endl;
    estimatorOf(model).printParameters(report);
  }
  // Warnings are not progress: --quiet keeps them.
  for (const std::string& warning : trained.warnings) {
    std::cerr << "linreg: warning: " << warning << std::endl;
  }
  try {
    out.model->write(formatModels(trained.models));
  } catch (const std::invalid_argument& e) {
    throw FileError(o.model, 0, e.what());
  }
  finishStandardOutput();  // the files change only once everything else has gone well
  commitTogether({&*out.model, out.history ? &*out.history : nullptr});
}

/// Reads the table into memory or, where its packed copy would not fit in the memory the
/// process may use, for passes over the file. A table of several files, or one under mpirun
/// (where every rank holds the whole copy, and each must choose as the others do), is read
/// into memory only.
void readWhole(const TrainOptions& o, const std::vector<std::string>& files, Ranks& ranks,
               std::optional<TrainingData>& inMemory, std::optional<TableInPasses>& inPasses) {
  if (files.size() > 1) {
    inMemory.emplace(readTrainingData(files, o.columns, o.format, o.intercept, o.options.threads));
    return;
  }
  const MemoryBudget budget = memoryBudget();
  try {
    inMemory.emplace(readTrainingData(files.front(), o.columns, o.format, o.intercept,
                                      o.options.threads, inMemoryBytes(budget)));
  } catch (const CopyTooLarge& e) {
    if (ranks.size() > 1) {
      throw FileError(files.front(), 0,
                      "the packed copy would not fit in the memory this rank may use, and under "
                      "mpirun every rank holds it whole");
    }
    inPasses.emplace(files.front(), o.columns, o.format, o.intercept, o.options, budget, e.bytes());
  }
}

/// The table train reads: in memory, in passes, or a share on each rank.
struct TrainTable {
  std::optional<TrainingData> inMemory;
  std::optional<TableInPasses> inPasses;
  std::unique_ptr<SharedTable> shared;

  /// Under mpirun each rank reads a share of plain files; anything else is read whole.
  void read(const TrainOptions& o, const std::vector<std::string>& files, Ranks& ranks) {
    shared = SharedTable::read(files, o.columns, o.format, o.intercept, o.options, ranks);
    if (!shared) readWhole(o, files, ranks, inMemory, inPasses);
  }

  [[nodiscard]] TrainingData& data() {
    if (shared) return shared->data();
    return inPasses ? inPasses->data() : *inMemory;
  }

  [[nodiscard]] Training fit(const TrainOptions& o, TrainingWatch& watch, Ranks& ranks) {
    if (shared) return fitShared(*shared, o, watch);
    return inPasses ? fitTable(*inPasses, o) : fitData(*inMemory, o, watch, ranks);
  }
};

}  // namespace

void runTrain(const TrainOptions& o, Ranks& ranks) {
  // Every rank reads the data (or its share) and fits; the first alone opens, prints and writes.
  // Each step that can fail on some ranks alone ends on every rank, before the next needs them all.
  const bool writer = ranks.rank() == 0;
  TrainOutputs out;
  std::vector<std::string> files;
  onEveryRank(ranks, [&] {
    files = expandDataFiles(o.files.empty() ? std::vector<std::string>{o.data} : o.files);
    // mpirun hands standard input to rank 0 alone.
    if (ranks.size() > 1 && std::find(files.begin(), files.end(), "-") != files.end()) {
      throw FileError("standard input", 0,
                      "under mpirun every rank reads the data: name a file they can all read");
    }
    if (!writer) return;
    // The outputs are opened first, so that a destination that cannot be written fails fast.
    std::vector<NamedFile> inputs;
    inputs.reserve(files.size());
    for (const std::string& file : files) inputs.push_back({"the data", file});
    refuseSameFiles(inputs, {{"--model", o.model}, {"--history", o.history}});
    out.model.emplace(o.model);
    if (!o.history.empty()) out.history.emplace(o.history);
  });
  TrainTable table;
  onEveryRank(ranks, [&] { table.read(o, files, ranks); });
  TrainingData& data = table.data();
  if (o.format.allowMissing && writer) {
    std::cerr << "linreg: " << o.data << ": left out " << data.dropped
              << (data.dropped == 1 ? " row" : " rows") << " with a missing value" << std::endl;
  }
  const std::vector<std::string> targets = data.targets;
  std::ostream silent(nullptr);
  TrainingWatch watch(o, targets, out.history ? &*out.history : nullptr,
                      writer ? out.report() : silent, writer);
  Training trained;
  onEveryRank(ranks, [&] { trained = table.fit(o, watch, ranks); });
  onEveryRank(ranks, [&] {
    watch.finish();
    if (writer) finishTraining(o, out, trained, data, targets);
  });
}

void runPredict(const PredictOptions& o, Ranks& ranks) {
  // Every rank reads the model and its share of the data; the first alone opens and writes the
  // output.
  const bool writer = ranks.rank() == 0;
  std::optional<OutputFile> output;
  std::vector<TrainedModel> models;
  onEveryRank(ranks, [&] {
    if (writer) {
      refuseSameFiles({{"the data", o.data}, {"the model", o.model}}, {{"--output", o.output}});
      output.emplace(o.output.empty() ? "-" : o.output);
    }
    models = readModels(o.model);
    try {
      // Before the data is read, so that a model that cannot give them fails fast.
      if (o.interval > 0) {
        for (const TrainedModel& model : models) requireIntervals(model, kCommandLineNames);
      }
    } catch (const std::invalid_argument& e) {
      throw FileError(o.model, 0, e.what());
    }
  });
  // Written as the rows are read: the output holds it (standard output's too) until commit.
  predictTable(
      models, {o.data, o.model, o.format}, o.keep, o.threads, o.interval, kCommandLineNames,
      [&](const std::string& text) { output->write(text); }, ranks);
  onEveryRank(ranks, [&] {
    if (writer) output->commit();
  });
}

void runEvaluate(const PredictOptions& o, Ranks& ranks) {
  std::vector<TrainedModel> models;
  onEveryRank(ranks, [&] { models = readModels(o.model); });
  const Evaluation evaluation =
      evaluateTable(models, {o.data, o.model, o.format}, o.threads, ranks);
  if (ranks.rank() != 0) return;
  if (o.format.allowMissing) {
    const std::size_t left = evaluation.left;
    std::cerr << "linreg: " << o.data << ": left out " << left << (left == 1 ? " row" : " rows")
              << " with a missing value" << std::endl;
  }
  std::string text = "rows: " + std::to_string(evaluation.rows) + "\n";
  for (std::size_t t = 0; t < models.size(); ++t) {
    const Metrics& metrics = evaluation.metrics[t];
    if (models.size() > 1) text += "target: " + models[t].target + "\n";
    text += "mse: " + formatNumber(metrics.mse) + "\nrmse: " + formatNumber(metrics.rmse) +
            "\nmae: " + formatNumber(metrics.mae) + "\nr2: " + formatNumber(metrics.r2) + "\n";
  }
  std::cout << text << std::flush;
}

void runSummary(const SummaryOptions& o) {
  const std::vector<TrainedModel> models = readModels(o.model);
  for (const TrainedModel& model : models) {
    if (!model.statistics) {
      throw FileError(o.model, 0, noStatisticsMessage(model, kCommandLineNames));
    }
  }
  std::string text;
  if (models.size() == 1) {
    text = o.json ? summaryJson(models.front(), o.level) : summaryText(models.front(), o.level);
  } else if (!o.json) {
    for (std::size_t t = 0; t < models.size(); ++t) {
      text += (t > 0 ? "\n" : "") + summaryText(models[t], o.level);
    }
  } else {
    text = summaryJsonOfEach(models, o.level);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace linreg
