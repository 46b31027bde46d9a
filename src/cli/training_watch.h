// What linreg train shows while it fits.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/progress.h"
#include "io/csv_reader.h"
#include "io/number_text.h"
#include "io/output_file.h"
#include "solvers/fit_options.h"

namespace linreg {

/// What train shows and records while it descends: each target's costs in the history file
/// and, every --report-every iterations, in the report; the progress bar on every iteration.
class TrainingWatch {
 public:
  /// `speaks`: false on the ranks other than the first of a run under mpirun, which measure
  /// the costs as it does and show none of them (their history is null).
  TrainingWatch(const TrainOptions& o, const std::vector<std::string>& targets, OutputFile* history,
                std::ostream& report, bool speaks = true)
      : o_(o),
        targets_(targets),
        history_(history),
        report_(report),
        descent_(o.options.solver == Solver::GradientDescent),
        recording_(!o.history.empty()),
        printing_(!o.quiet && o.reportEvery > 0),
        progress_(descent_ ? iterations() * static_cast<long long>(targets.size()) : 0,
                  speaks && descent_ && !o.quiet && isatty(STDERR_FILENO) == 1) {}

  /// Whether the descent must measure its costs, which targets too large to square forbid.
  [[nodiscard]] bool measuresCosts() const { return descent_ && (recording_ || printing_); }

  [[nodiscard]] TrainingMonitor monitor() {
    TrainingMonitor monitor;
    monitor.costEvery = recording_ ? 1 : printing_ ? o_.reportEvery : 0;
    if (history_ != nullptr)
      history_->write(several() ? "target,iteration,cost\n" : "iteration,cost\n");
    monitor.onTarget = [this](std::size_t t) { onTarget(t); };
    monitor.onCost = [this](int iteration, double cost) { onCost(iteration, cost); };
    monitor.onIteration = [this](int iteration) {
      progress_.update(static_cast<long long>(target_) * iterations() + iteration + 1);
    };
    return monitor;
  }

  void finish() { progress_.finish(); }

 private:
  [[nodiscard]] long long iterations() const {
    return static_cast<long long>(o_.options.iterations);
  }
  [[nodiscard]] bool several() const { return targets_.size() > 1; }

  // With several targets, each descent's lines say whose they are.
  void onTarget(std::size_t t) {
    target_ = t;
    if (printing_ && several()) {
      progress_.hide();
      report_ << "Target " << targets_[t] << std::endl;
    }
  }

  void onCost(int iteration, double cost) {
    if (history_ != nullptr) {
      history_->write((several() ? csvField(targets_[target_], ',') + "," : std::string()) +
                      std::to_string(iteration) + "," + formatNumber(cost) + "\n");
    }
    if (printing_ && iteration % o_.reportEvery == 0) {
      progress_.hide();
      report_ << "Cost at iteration " << iteration << ": " << cost << std::endl;
    }
  }

  const TrainOptions& o_;
  const std::vector<std::string>& targets_;
  OutputFile* history_;
  std::ostream& report_;
  bool descent_;
  bool recording_;  // --history given, whether or not this process writes it
  bool printing_;
  Progress progress_;
  std::size_t target_ = 0;
};

}  // namespace linreg
