// Benchmarks of training, scaling and prediction, with an Eigen implementation of the same
// training beside the library's; after the usual table comes one that sets the two side by side.
// m = samples (rows), n = features.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "design/packed_rows.h"
#include "design/sharing.h"
#include "model/linear_regression.h"
#include "preprocessing/feature_scaling.h"
#include "solvers/gradient_descent.h"
#ifdef LINREG_HAVE_EIGEN
#include "eigen_peer.h"
#endif

namespace linreg {
namespace {

constexpr int kTrainingIterations = 100;
constexpr double kLearningRate = 0.1;

std::size_t rowsOf(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0));
}
std::size_t featuresOf(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(1));
}

void reportTrainingWork(benchmark::State& state) {
  const auto work = state.range(0) * state.range(1);
  state.SetComplexityN(work);
  state.SetItemsProcessed(state.iterations() * work * kTrainingIterations);
}

/// Times fits of the state's shape with `iterations` iterations and up to `threads` threads.
void timeFits(benchmark::State& state, int iterations, int threads) {
  const Data d = makeData(rowsOf(state), featuresOf(state));
  std::ostream discard(nullptr);
  LinearRegression model(kLearningRate, iterations);
  model.setThreadCount(threads);
  for (auto _ : state) {
    model.fit(d.X, d.Y, discard);
    benchmark::DoNotOptimize(model.getBias());
  }
}

void BM_Fit(benchmark::State& state) {
  timeFits(state, kTrainingIterations, 1);
  reportTrainingWork(state);
}

/// A long fit, whose time per iteration leaves out what each fit costs once (the packed
/// copy, the allocations): the figure to set against an iteration's chain of operations.
void BM_FitLong(benchmark::State& state) {
  constexpr int kLongIterations = 100000;
  timeFits(state, kLongIterations, 1);
  state.counters["ns_per_iteration"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kLongIterations,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FitThreads(benchmark::State& state) {
  const auto threads = static_cast<int>(state.range(2));
  timeFits(state, kTrainingIterations, threads);
  reportTrainingWork(state);
  state.counters["used"] = internal::usefulThreads(rowsOf(state), featuresOf(state), threads);
}

/// The same fits on a design made once, as a caller that fits one design again and again
/// does: the descent alone, without the packed copy and the team's start and end that each
/// BM_FitThreads fit also pays.
void BM_FitDesign(benchmark::State& state) {
  const auto threads = static_cast<int>(state.range(2));
  const Data d = makeData(rowsOf(state), featuresOf(state));
  const Design design(d.X, d.Y, threads);
  TrainingMonitor monitor;  // the costs BM_FitThreads's fits measure, discarded
  monitor.onCost = [](int, double cost) { benchmark::DoNotOptimize(cost); };
  LinearRegression model(kLearningRate, kTrainingIterations);
  for (auto _ : state) {
    model.fit(design, monitor);
    benchmark::DoNotOptimize(model.getBias());
  }
  reportTrainingWork(state);
  state.counters["used"] = design.threads();
}

/// Four-thread fits of 200000 x 16, `fits` at once, each from a thread of its own: two
/// teams in one process must not take each other's CPUs.
void BM_ConcurrentFits(benchmark::State& state) {
  const auto fits = static_cast<std::size_t>(state.range(0));
  const Data d = makeData(200000, 16);
  std::vector<LinearRegression> models(fits, LinearRegression(kLearningRate, kTrainingIterations));
  for (LinearRegression& model : models) model.setThreadCount(4);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (LinearRegression& model : models) {
      threads.emplace_back([&d, &model] {
        std::ostream discard(nullptr);
        model.fit(d.X, d.Y, discard);
      });
    }
    for (std::thread& t : threads) t.join();
  }
}

/// How long a throw from the monitor takes to reach the caller of a four-thread fit of 200000 x
/// 16, while the other members wait for the iteration's sums: the time from the throw to the
/// catch, per fit.
void BM_MonitorThrows(benchmark::State& state) {
  const Data d = makeData(200000, 16);
  const Design design(d.X, d.Y, 4);
  LinearRegression model(kLearningRate, kTrainingIterations);
  std::chrono::steady_clock::time_point thrown;
  TrainingMonitor monitor;
  monitor.onIteration = [&](int iteration) {
    if (iteration < 3) return;
    thrown = std::chrono::steady_clock::now();
    throw std::runtime_error("stop");
  };
  for (auto _ : state) {
    try {
      model.fit(design, monitor);
    } catch (const std::runtime_error&) {
      state.SetIterationTime(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - thrown).count());
    }
  }
  if (!model.getWeights().empty()) state.SkipWithError("a fit that threw changed the model");
  state.counters["threads"] = design.threads();
}

#ifdef LINREG_HAVE_EIGEN
void BM_FitEigen(benchmark::State& state) {
  const Data d = makeData(rowsOf(state), featuresOf(state));
  Eigen::MatrixXd X(d.X.size(), featuresOf(state));
  Eigen::VectorXd Y(d.X.size());
  for (Eigen::Index j = 0; j < X.rows(); ++j) {
    const auto row = static_cast<std::size_t>(j);
    for (Eigen::Index k = 0; k < X.cols(); ++k) X(j, k) = d.X[row][static_cast<std::size_t>(k)];
    Y(j) = d.Y[row];
  }
  for (auto _ : state) {
    const PeerFit fit = fitWithEigen(X, Y, kLearningRate, kTrainingIterations);
    benchmark::DoNotOptimize(fit.bias);
  }
  reportTrainingWork(state);
}
#endif

void BM_NormalizeFeatures(benchmark::State& state) {
  // Scaling already scaled data does the same work again, so no copy is needed per run.
  Data d = makeData(rowsOf(state), featuresOf(state));
  for (auto _ : state) {
    benchmark::DoNotOptimize(normalizeFeatures(d.X));
    benchmark::ClobberMemory();
  }
  state.SetComplexityN(state.range(0) * state.range(1));
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

void BM_Predict(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Data d = makeData(8, n);
  std::ostream discard(nullptr);
  LinearRegression model(kLearningRate, 1);
  model.fit(d.X, d.Y, discard);
  for (auto _ : state) benchmark::DoNotOptimize(model.predict(d.X[3]));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

/// Keeps `v` in a register and opaque to the optimiser, without a trip through memory,
/// so that a loop of dependent operations measures their latency alone.
void keepInRegister(double& v) {
#if defined(__x86_64__)
  asm volatile("" : "+x"(v));
#elif defined(__aarch64__)
  asm volatile("" : "+w"(v));
#else
  benchmark::DoNotOptimize(v);
#endif
}

/// The latency of one addition, multiplication or division: a chain of them, each waiting
/// for the one before. One iteration of the 5 × 2 fit is such a chain (docs/performance.md
/// counts it), so these give its floor.
template <char Op>
void BM_Latency(benchmark::State& state) {
  constexpr int kChain = 1024;
  double v = 1.0;
  const double a = 1e-300;
  const double f = 1.0000000001;
  for (auto _ : state) {
    for (int i = 0; i < kChain; ++i) {
      if (Op == '+') v = v + a;
      if (Op == '*') v = v * f;
      if (Op == '/') v = v / f;
      keepInRegister(v);
    }
  }
  benchmark::DoNotOptimize(v);
  state.SetItemsProcessed(state.iterations() * kChain);
  state.counters["ns"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kChain,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

/// Each thread reads its share of the packed copy of 100000 x 64: what memory alone allows an
/// iteration of that shape, which streams the copy once, for each thread count (bytes_per_second is
/// the team's).
void BM_StreamRead(benchmark::State& state) {
  static const PackedRows copy(FeatureMatrix(100000, FeatureRow(64, 1.0)),
                               TargetVector(100000, 1.0));
  const PackedView view = copy.view();
  const std::size_t size = copy.blocks() * view.stride;
  const auto threads = static_cast<std::size_t>(state.threads());
  const auto t = static_cast<std::size_t>(state.thread_index());
  const double* begin = view.values + size * t / threads;
  const double* end = view.values + size * (t + 1) / threads;
  using Pair = double __attribute__((vector_size(16)));
  for (auto _ : state) {
    // Independent sums, so that the loads and not the additions set the pace.
    Pair s[4] = {};  // NOLINT(modernize-avoid-c-arrays)
    for (const double* p = begin; p + 8 <= end; p += 8) {
      for (int i = 0; i < 4; ++i) {
        Pair v;
        std::memcpy(&v, p + 2 * i, sizeof v);
        s[i] = s[i] + v;
      }
    }
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>((end - begin) * 8));
}

/// A team member's packed rows of 16 features, made once per row count.
const PackedRows& memberRows(std::size_t m) {
  static std::map<std::size_t, PackedRows> copies;
  auto it = copies.find(m);
  if (it == copies.end()) {
    const Data d = makeData(m, 16);
    it = copies.try_emplace(m, d.X, d.Y, kernels::Choice::fastest).first;
  }
  return it->second;
}

/// Reports time per row, as "ns".
void nanosecondsPerRow(benchmark::State& state, double rowsPerIteration) {
  state.counters["ns"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * rowsPerIteration,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

/// One member's residuals of m rows of 16 features on one thread: a segment of a chunk
/// (which the chunks keep in a core's L2) and a member's whole share of 100000 rows in a team
/// of eight (beyond a 1 MiB L2, so that it comes from the L3): the first phase of a team's
/// iteration, from each of the two.
void BM_Residuals(benchmark::State& state) {
  const std::size_t m = rowsOf(state);
  const PackedRows& P = memberRows(m);
  const std::vector<double> w(16, 0.01);
  std::vector<double> e(P.blocks() * kBlockRows);
  for (auto _ : state) {
    computeResiduals(P, w.data(), 0.5, 0, P.blocks(), e.data());
    benchmark::DoNotOptimize(e.data());
    benchmark::ClobberMemory();
  }
  nanosecondsPerRow(state, static_cast<double>(m));
}

/// One member's passes over a segment of m rows of 16 features, one group of `features` sums
/// at a time, the bias's with the first: "ns" is per row and group, the time a group's
/// chain takes through the segment, to set against BM_Latency/add.
void BM_GroupPass(benchmark::State& state) {
  const std::size_t m = rowsOf(state);
  const auto width = static_cast<std::size_t>(state.range(1));
  const PackedRows& P = memberRows(m);
  const std::vector<double> w(16, 0.01);
  std::vector<double> e(P.blocks() * kBlockRows);
  computeResiduals(P, w.data(), 0.5, 0, P.blocks(), e.data());
  std::vector<double> dW(16);
  double dB = 0.0;
  for (auto _ : state) {
    for (std::size_t k0 = 0; k0 < 16; k0 += width) {
      addFeatureTerms(P, e.data(), k0, k0 + width, 0, P.blocks(), dW.data() + k0,
                      k0 == 0 ? &dB : nullptr);
    }
    benchmark::DoNotOptimize(dW.data());
    benchmark::DoNotOptimize(dB);
  }
  nanosecondsPerRow(state, static_cast<double>(m * (16 / width)));
}

const std::vector<std::vector<std::int64_t>> kShapes = {{5, 1000, 100000}, {2, 16, 64}};

BENCHMARK(BM_Fit)->ArgsProduct(kShapes)->ArgNames({"m", "n"})->Complexity(benchmark::oN);
#ifdef LINREG_HAVE_EIGEN
BENCHMARK(BM_FitEigen)->ArgsProduct(kShapes)->ArgNames({"m", "n"})->Complexity(benchmark::oN);
#endif
BENCHMARK(BM_FitLong)->Args({5, 2})->ArgNames({"m", "n"});
// Real time, since the team's other threads do part of the work.
BENCHMARK(BM_FitThreads)
    ->ArgsProduct({{1000, 10000, 100000}, {2, 16, 64}, {1, 2, 4, 8}})
    ->ArgNames({"m", "n", "threads"})
    ->UseRealTime();
BENCHMARK(BM_FitDesign)
    ->ArgsProduct({{100000}, {16}, {1, 4, 8}})
    ->ArgNames({"m", "n", "threads"})
    ->UseRealTime();
// Real time per round of fits, which each of them takes too.
BENCHMARK(BM_ConcurrentFits)->Arg(1)->Arg(2)->ArgName("fits")->UseRealTime();
BENCHMARK(BM_MonitorThrows)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NormalizeFeatures)
    ->ArgsProduct(kShapes)
    ->ArgNames({"m", "n"})
    ->Complexity(benchmark::oN);
BENCHMARK(BM_Predict)->Arg(2)->Arg(16)->Arg(64)->ArgName("n");
BENCHMARK(BM_StreamRead)->ThreadRange(1, 8)->UseRealTime();
// 3136 rows: a member's segment of a chunk of 100000 x 16 in a team of eight; 12500: its share.
BENCHMARK(BM_Residuals)->Arg(3136)->Arg(12500)->ArgName("m");
BENCHMARK(BM_GroupPass)->ArgsProduct({{3136}, {2, 4, 8, 16}})->ArgNames({"m", "features"});
BENCHMARK(BM_Latency<'+'>)->Name("BM_Latency/add");
BENCHMARK(BM_Latency<'*'>)->Name("BM_Latency/mul");
BENCHMARK(BM_Latency<'/'>)->Name("BM_Latency/div");

/// The console table, then the library's fit and the peer's side by side.
class SideBySideReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions the median, which is reported after the single runs, is kept.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const std::string name = run.run_name.str();
      const auto slash = name.find('/');
      const std::string family = name.substr(0, slash);
      if (family != "BM_Fit" && family != "BM_FitEigen") continue;
      (family == "BM_Fit" ? ours : peer)[name.substr(slash)] = run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (peer.empty()) return;
    std::printf("\n%-22s %14s %14s %12s\n", "fit, shape", "library", "Eigen peer", "peer / lib");
    for (const auto& [shape, time] : ours) {
      const auto match = peer.find(shape);
      if (match == peer.end()) continue;
      std::printf("%-22s %14.4g %14.4g %12.3f\n", shape.c_str(), time, match->second,
                  match->second / time);
    }
    std::printf("(times in the table's unit, per fit of %d iterations; medians where repeated)\n",
                kTrainingIterations);
  }

 private:
  std::map<std::string, double> ours;
  std::map<std::string, double> peer;
};

}  // namespace
}  // namespace linreg

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  linreg::SideBySideReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
