// The ranks' hand-offs and the exact solver spread over ranks, each rank a thread of this
// process (mailboxes in memory, as MPI's ordered point-to-point messages): the same bits as one
// copy, and every rank failing together.
#include "parallel/ranks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "design/packed_rows.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "parallel/thread_team.h"
#include "solvers/exact_solver.h"
#include "solvers/gradient_descent.h"
#include "solvers/rank_leaves.h"
#include "training/metrics.h"
#include "training/rank_shares.h"

namespace linreg {
namespace {

/// Messages between `size` ranks, in order from each sender to each receiver.
class Mailboxes {
 public:
  void post(int from, int to, std::string bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    boxes_[{from, to}].push_back(std::move(bytes));
    ready_.notify_all();
  }
  std::string take(int from, int to) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::deque<std::string>& box = boxes_[{from, to}];
    ready_.wait(lock, [&] { return !box.empty(); });
    std::string bytes = std::move(box.front());
    box.pop_front();
    return bytes;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<std::pair<int, int>, std::deque<std::string>> boxes_;
};

/// One rank of a run whose ranks are threads; the collectives are made of messages.
class ThreadRank final : public Ranks {
 public:
  ThreadRank(Mailboxes& boxes, int rank, int size) : boxes_(boxes), rank_(rank), size_(size) {}
  [[nodiscard]] int rank() const override { return rank_; }
  [[nodiscard]] int size() const override { return size_; }
  void send(int to, const std::string& bytes) override { boxes_.post(rank_, to, bytes); }
  [[nodiscard]] std::string receive(int from) override { return boxes_.take(from, rank_); }
  void broadcast(int root, std::string& bytes) override {
    if (rank_ != root) {
      bytes = receive(root);
      return;
    }
    for (int r = 0; r < size_; ++r) {
      if (r != root) send(r, bytes);
    }
  }
  [[nodiscard]] std::vector<std::string> gather(const std::string& bytes) override {
    return exchange(std::vector<std::string>(static_cast<std::size_t>(size_), bytes));
  }
  [[nodiscard]] std::vector<std::string> exchange(
      const std::vector<std::string>& outgoing) override {
    for (int r = 0; r < size_; ++r) {
      if (r != rank_) send(r, outgoing[static_cast<std::size_t>(r)]);
    }
    std::vector<std::string> in(static_cast<std::size_t>(size_));
    for (int r = 0; r < size_; ++r) {
      in[static_cast<std::size_t>(r)] =
          r == rank_ ? outgoing[static_cast<std::size_t>(r)] : receive(r);
    }
    return in;
  }

 private:
  Mailboxes& boxes_;
  int rank_;
  int size_;
};

/// Runs body(ranks) on `size` ranks at once; what each returned, in rank order.
template <class Result, class Body>
std::vector<Result> onRanks(int size, const Body& body) {
  Mailboxes boxes;
  std::vector<Result> results(static_cast<std::size_t>(size));
  std::vector<std::thread> threads;
  for (int r = 0; r < size; ++r) {
    threads.emplace_back([&, r] {
      ThreadRank rank(boxes, r, size);
      results[static_cast<std::size_t>(r)] = body(rank);
    });
  }
  for (std::thread& t : threads) t.join();
  return results;
}

/// The bits of a fit's parameters, cost and factor.
std::vector<std::uint64_t> bitsOf(const FitResult& fit) {
  std::vector<double> values = fit.weights;
  values.push_back(fit.bias);
  values.push_back(fit.cost);
  values.push_back(fit.factor.residualSquares);
  values.insert(values.end(), fit.factor.r.begin(), fit.factor.r.end());
  std::vector<std::uint64_t> bits(values.size());
  std::memcpy(bits.data(), values.data(), values.size() * sizeof(double));
  bits.push_back(fit.rank);
  return bits;
}

/// m rows of n features, a target from them and noise, and positive weights: a fixed mix.
struct Table {
  std::vector<double> x, y, w;
};
Table tableOf(std::size_t m, std::size_t n) {
  Table t;
  std::uint64_t state = 12345;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
  };
  for (std::size_t i = 0; i < m; ++i) {
    double target = 0.25;
    for (std::size_t k = 0; k < n; ++k) {
      const double v = next() * static_cast<double>(k + 1);
      t.x.push_back(v);
      target += v * static_cast<double>(k % 3) - 0.5 * v;
    }
    t.y.push_back(target + 0.01 * next());
    t.w.push_back(1.0 + next());
  }
  return t;
}

// The tree's leaves shared out among the ranks, however many, with or without weights or
// ridge: every rank gets the fit of the whole copy, to the bit. 7 whole leaves and a part:
// some rank counts leave ranks without a leaf, and most do not divide the leaves evenly.
TEST(RankLeaves, AnyNumberOfRanksGivesTheBitsOfOneCopy) {
  constexpr std::size_t kRows = 7 * 1024 + 300;
  constexpr std::size_t kFeatures = 4;
  const Table t = tableOf(kRows, kFeatures);
  for (const bool weighted : {false, true}) {
    Packing packing;
    if (weighted) packing.weights = VectorView(t.w.data(), kRows);
    ThreadTeam alone(1);
    const PackedRows P(MatrixView::rowMajor(t.x.data(), kRows, kFeatures),
                       MatrixView::rowMajor(t.y.data(), kRows, 1), nullptr, packing, alone, 64);
    for (const double l2 : {0.0, 0.01}) {
      FitOptions options;
      options.l2 = l2;
      const std::vector<std::uint64_t> expected = bitsOf(solveExact(P, alone, options));
      for (const int size : {2, 3, 5, 9}) {
        SCOPED_TRACE(::testing::Message()
                     << "weighted " << weighted << ", l2 " << l2 << ", " << size << " ranks");
        const auto fits = onRanks<std::vector<std::uint64_t>>(size, [&](Ranks& ranks) {
          ThreadTeam team(ranks.rank() % 2 + 1);
          internal::RankLeaves leaves(P, ranks);
          return bitsOf(std::move(solveExactForEach(leaves, team, options).front()));
        });
        for (const std::vector<std::uint64_t>& fit : fits) EXPECT_TRUE(fit == expected);
      }
    }
  }
}

/// The bits of a descent's result and the costs it reported, with its iterations and stops.
std::vector<std::uint64_t> bitsOf(const FitResult& fit, const std::vector<double>& costs) {
  std::vector<double> values = fit.weights;
  values.push_back(fit.bias);
  values.push_back(fit.cost);
  values.push_back(fit.learningRate);
  values.insert(values.end(), costs.begin(), costs.end());
  std::vector<std::uint64_t> bits(values.size());
  std::memcpy(bits.data(), values.data(), values.size() * sizeof(double));
  bits.push_back(static_cast<std::uint64_t>(fit.iterations));
  bits.push_back(fit.converged ? 1 : 0);
  return bits;
}

// Gradient descent's sums over the ranks' runs of leaves, handed on in row order by groups of
// features: for any number of ranks and threads each, weighted or not, with ridge, a bound,
// the rate from the curvature and a tolerance that stops it early, every rank gets the
// result and the costs of one process. 19 features: groups of 4, 4, 4, 4 and 3 (the bias's and the
// squares' sums in the first); 7 leaves and a part, so that 9 ranks leave some without rows.
TEST(RankDescent, AnyNumberOfRanksGivesTheBitsOfOneProcess) {
  constexpr std::size_t kRows = 7 * 1024 + 300;
  constexpr std::size_t kFeatures = 19;
  const Table t = tableOf(kRows, kFeatures);
  struct Case {
    const char* name;
    bool weighted;
    FitOptions options;
  };
  FitOptions plain;
  plain.learningRate = 0.5;
  plain.iterations = 40;
  FitOptions stopping = plain;
  stopping.autoLearningRate = true;
  stopping.tolerance = 0.05;
  stopping.l2 = 0.01;
  stopping.iterations = 2000;
  FitOptions bounded = plain;
  bounded.positive = true;
  const std::vector<Case> cases{{"plain", false, plain},
                                {"weighted, auto rate, ridge, tolerance", true, stopping},
                                {"positive", false, bounded}};
  for (const Case& c : cases) {
    Packing packing;
    if (c.weighted) packing.weights = VectorView(t.w.data(), kRows);
    ThreadTeam alone(1);
    const PackedRows P(MatrixView::rowMajor(t.x.data(), kRows, kFeatures),
                       MatrixView::rowMajor(t.y.data(), kRows, 1), nullptr, packing, alone, 64);
    const auto descend = [&](Ranks& ranks, ThreadTeam& team) {
      std::vector<double> costs;
      TrainingMonitor monitor;
      monitor.costEvery = 7;
      monitor.onCost = [&](int /*iteration*/, double cost) { costs.push_back(cost); };
      const FitResult fit = runGradientDescent(P, team, c.options, monitor, ranks);
      return bitsOf(fit, costs);
    };
    const std::vector<std::uint64_t> expected = descend(oneProcess(), alone);
    if (c.options.tolerance > 0) {
      ASSERT_LT(expected[expected.size() - 2], static_cast<std::uint64_t>(c.options.iterations));
      ASSERT_EQ(expected.back(), 1U) << "the tolerance must stop it";
    }
    for (const int size : {2, 3, 5, 9}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << size << " ranks");
      const auto fits = onRanks<std::vector<std::uint64_t>>(size, [&](Ranks& ranks) {
        ThreadTeam team(ranks.rank() % 3 + 1);
        return descend(ranks, team);
      });
      for (const std::vector<std::uint64_t>& fit : fits) EXPECT_TRUE(fit == expected);
    }
  }
}

// A monitor that would stop each rank after another iteration: rank 0's answer holds on every
// rank, so all stop where one process that stops there does, with its bits; and where rank
// 0's throws, every rank fails.
TEST(RankDescent, RankZerosStopHoldsOnEveryRank) {
  constexpr std::size_t kRows = 3 * 1024 + 5;
  constexpr std::size_t kFeatures = 6;
  const Table t = tableOf(kRows, kFeatures);
  ThreadTeam alone(1);
  const PackedRows P(MatrixView::rowMajor(t.x.data(), kRows, kFeatures),
                     MatrixView::rowMajor(t.y.data(), kRows, 1), nullptr, Packing{}, alone, 64);
  FitOptions options;
  options.learningRate = 0.5;
  options.iterations = 50;
  const auto descend = [&](Ranks& ranks, int stopAt) {
    TrainingMonitor monitor;
    monitor.costEvery = 0;
    monitor.stopAfter = [&ranks, stopAt](int iteration) {
      if (stopAt < 0) throw std::runtime_error("no stop");
      return iteration == stopAt + ranks.rank();
    };
    return bitsOf(runGradientDescent(P, alone, options, monitor, ranks), {});
  };
  const std::vector<std::uint64_t> expected = descend(oneProcess(), 6);
  ASSERT_EQ(expected[expected.size() - 2], 7U);
  const auto fits =
      onRanks<std::vector<std::uint64_t>>(3, [&](Ranks& ranks) { return descend(ranks, 6); });
  for (const std::vector<std::uint64_t>& fit : fits) EXPECT_TRUE(fit == expected);
  const auto failures = onRanks<std::string>(3, [&](Ranks& ranks) {
    try {
      static_cast<void>(descend(ranks, -1));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("none");
  });
  for (const std::string& failure : failures) EXPECT_EQ(failure, "no stop");
}

TEST(Ranks, LeafRunsCoverTheLeavesInOrder) {
  for (const std::size_t leaves : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    for (const int size : {1, 3, 8}) {
      std::size_t next = 0;
      for (int r = 0; r < size; ++r) {
        const internal::LeafRun run = internal::leafRunOf(leaves, r, size);
        EXPECT_EQ(run.first, next);
        EXPECT_LE(run.last - run.first, leaves / static_cast<std::size_t>(size) + 1);
        next = run.last;
      }
      EXPECT_EQ(next, leaves);
    }
  }
}

// Each rank's part of the state follows the ranks before it, and every rank ends with the
// whole: as a running sum in row order needs.
TEST(Ranks, InRankOrderHandsTheStateOnAndBroadcastsTheLast) {
  for (const int size : {1, 2, 4}) {
    const auto states = onRanks<std::vector<double>>(size, [&](Ranks& ranks) {
      return inRankOrder(ranks, {-1.0}, [&](std::vector<double>& state) {
        state.push_back(static_cast<double>(ranks.rank()));
      });
    });
    std::vector<double> expected{-1.0};
    for (int r = 0; r < size; ++r) expected.push_back(r);
    for (const std::vector<double>& state : states) EXPECT_EQ(state, expected);
  }
}

// Each group's state goes through the ranks in order, every rank ends with every group's last
// state, and a rank hands a group on before it takes the next: rank 0 adds to group 1 only
// once rank 1 has added to group 0 (it would wait in vain were the groups sent together).
TEST(Ranks, InRankOrderByGroupsHandsEachGroupOnBeforeTheNext) {
  for (const int size : {1, 2, 4}) {
    std::mutex mutex;
    std::condition_variable changed;
    bool secondHasFirst = false;
    const auto states = onRanks<std::vector<std::vector<double>>>(size, [&](Ranks& ranks) {
      const double r = ranks.rank();
      return inRankOrderByGroups(
          ranks, {{1.0, 2.0}, {3.0}, {}}, [&](std::size_t g, std::vector<double>& state) {
            if (ranks.rank() == 0 && g == 1 && size > 1) {
              std::unique_lock<std::mutex> lock(mutex);
              EXPECT_TRUE(
                  changed.wait_for(lock, std::chrono::seconds(60), [&] { return secondHasFirst; }));
            }
            for (double& v : state) v = v * 10 + r + static_cast<double>(g);
            if (ranks.rank() == 1 && g == 0) {
              const std::lock_guard<std::mutex> lock(mutex);
              secondHasFirst = true;
              changed.notify_all();
            }
          });
    });
    // By hand: each rank r maps v to 10 v + r + g, in rank order.
    std::vector<std::vector<double>> expected{{1.0, 2.0}, {3.0}, {}};
    for (int r = 0; r < size; ++r) {
      for (std::size_t g = 0; g < expected.size(); ++g) {
        for (double& v : expected[g]) v = v * 10 + r + static_cast<double>(g);
      }
    }
    for (const auto& state : states) EXPECT_EQ(state, expected);
  }
}

// Where some ranks fail, every rank fails with the first failing rank's message, and none
// waits for the others; where none fails, none throws.
TEST(Ranks, OnEveryRankFailsEveryRankWithTheFirstFailure) {
  const auto outcomes = onRanks<std::string>(4, [](Ranks& ranks) {
    std::string seen;
    for (const int failing : {-1, 1, 2}) {
      try {
        onEveryRank(ranks, [&] {
          if (ranks.rank() >= failing && failing >= 0) {
            throw std::runtime_error("rank " + std::to_string(ranks.rank()));
          }
        });
        seen += "none;";
      } catch (const RankFailure& e) {
        seen += std::string(e.what()) + ";";
      }
    }
    return seen + std::to_string(largestOf(ranks, ranks.rank() == 2 ? 9.5 : 1.0));
  });
  for (const std::string& seen : outcomes) EXPECT_EQ(seen, "none;rank 1;rank 2;9.500000");
  // One process: the step's own exception, as it was thrown.
  EXPECT_THROW(onEveryRank(oneProcess(), [] { throw std::out_of_range("x"); }), std::out_of_range);
  EXPECT_TRUE(std::isnan(largestOf(oneProcess(), std::numeric_limits<double>::quiet_NaN())));
}

// Each share holds the lines whose first byte lies in its nominal part of the bytes, found
// here by walking every line start: lines of many lengths, one longer than several parts, a
// cut on a line's first byte, no line end at the end, and bytes with no line at all.
TEST(RankShares, EachLineGoesToTheShareItsFirstByteLiesIn) {
  const std::vector<std::string> texts = {
      "h\n1,2\n3,4\n5,6\n7,8\n", "h\n" + std::string(40, 'x') + "\n1\n2\n3",
      "h\n1\n22\n333\n4444\n55555\n666666\n", "h\n", "h\n\n\n\n"};
  for (const std::string& text : texts) {
    const TextAtOffsets in(text);
    const std::uint64_t begin = 2;
    const std::uint64_t end = text.size();
    for (int size = 1; size <= 6; ++size) {
      SCOPED_TRACE(::testing::Message() << quoteText(text) << ", " << size << " ranks");
      std::uint64_t next = begin;
      for (int r = 0; r < size; ++r) {
        const internal::ByteShare share = internal::shareOf(in, begin, end, r, size);
        EXPECT_EQ(share.first, next);
        next = share.last;
        const std::uint64_t low = begin + (end - begin) * static_cast<std::uint64_t>(r) /
                                              static_cast<std::uint64_t>(size);
        const std::uint64_t high = begin + (end - begin) * static_cast<std::uint64_t>(r + 1) /
                                               static_cast<std::uint64_t>(size);
        for (std::uint64_t at = begin; at < end; ++at) {
          const bool lineStart = text[static_cast<std::size_t>(at - 1)] == '\n';
          if (!lineStart) continue;
          EXPECT_EQ(at >= share.first && at < share.last, at >= low && at < high) << at;
        }
      }
      EXPECT_EQ(next, end);
    }
  }
  EXPECT_THROW((void)internal::shareOf(TextAtOffsets("h\n"), 2, 2, 3, 3), std::invalid_argument);
}

// The first failing share in file order names its line counted from the file's first, on
// every rank; a failure without a line stays without one; with none, every rank gets every
// outcome in rank order. Rank r's share has r + 3 lines, after 2 lines ahead of the first.
TEST(RankShares, EveryRankReportsTheFirstFailureInFileOrder) {
  struct Case {
    std::vector<int> failing;  // ranks whose share fails, at its line 2 (or none)
    bool withLine;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, true, "rows 0 1 2 3 lines 3 4 5 6"},
      {{3}, true, "data.csv:16: bad 3"},  // 2 + 3 + 4 + 5, then line 2
      {{2, 1}, true, "data.csv:7: bad 1"},
      {{2, 0}, false, "data.csv: bad 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto seen = onRanks<std::string>(4, [&](Ranks& ranks) {
      internal::ShareOutcome mine;
      mine.rows = static_cast<std::uint64_t>(ranks.rank());
      mine.lines = ranks.rank() + 3;
      if (std::find(c.failing.begin(), c.failing.end(), ranks.rank()) != c.failing.end()) {
        mine.failed = true;
        mine.failedLine = c.withLine ? 2 : 0;
        mine.failure = "bad " + std::to_string(ranks.rank());
      }
      try {
        const std::vector<internal::ShareOutcome> all =
            internal::combineOutcomes(ranks, mine, "data.csv", 2);
        std::string rows = "rows";
        std::string lines = " lines";
        for (const internal::ShareOutcome& o : all) {
          rows += " " + std::to_string(o.rows);
          lines += " " + std::to_string(o.lines);
        }
        return rows + lines;
      } catch (const FileError& e) {
        return std::string(e.what());
      }
    });
    for (const std::string& s : seen) EXPECT_EQ(s, c.expected);
  }
}

// The ranks' ranges are those one pass over every row in rank order finds (findRanges over
// the rows together): ties of +0 and -0 keep the earliest rank's, NaN never counts, a column
// that is NaN on some ranks takes the others', and a rank without rows adds nothing.
TEST(RankShares, CombinedRangesAreThoseOfEveryRowInRankOrder) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Each rank's rows of 4 columns; rank 2 holds none.
  const std::vector<std::vector<double>> rows = {
      {0.0, kNaN, 1.0, -0.0, 0.0, kNaN, 2.0, 5.0},
      {-0.0, kNaN, 1.0, 0.0, -0.0, 3.0, -2.0, 5.0},
      {},
      {0.5, kNaN, -2.0, -0.0, -0.0, -1.0, kNaN, 7.0},
  };
  constexpr std::size_t kColumns = 4;
  std::vector<double> all;
  for (const std::vector<double>& share : rows) all.insert(all.end(), share.begin(), share.end());
  const FeatureRanges expected =
      findRanges(MatrixView::rowMajor(all.data(), all.size() / kColumns, kColumns));
  const auto found = onRanks<FeatureRanges>(4, [&](Ranks& ranks) {
    const std::vector<double>& mine = rows[static_cast<std::size_t>(ranks.rank())];
    std::vector<RangeFinder> finders(mine.empty() ? 0 : kColumns);
    for (std::size_t i = 0; i < mine.size(); ++i) finders[i % kColumns].add(mine[i]);
    return internal::combineRanges(ranks, finders);
  });
  const auto bits = [](const FeatureRanges& ranges) {
    std::vector<std::uint64_t> out(2 * ranges.size());
    for (std::size_t k = 0; k < ranges.size(); ++k) {
      std::memcpy(&out[2 * k], &ranges[k].minimum, sizeof(double));
      std::memcpy(&out[2 * k + 1], &ranges[k].maximum, sizeof(double));
    }
    return out;
  };
  for (const FeatureRanges& ranges : found) EXPECT_EQ(bits(ranges), bits(expected));
}

// Each metric's sums handed from rank to rank in row order: every rank gets the bits metricsOf
// gives for every row at once (the independent computation here), for any number of ranks, a
// rank without rows, rows added a block at a time, and values so large that the squares are
// summed in units of a power of two (whose choice needs the largest over every rank).
TEST(RankMetrics, EveryRankGetsTheBitsOfEveryRowAtOnce) {
  constexpr std::size_t kRows = 1001;
  for (const double size : {1.0, 1e150}) {
    const Table t = tableOf(kRows, 2);
    std::vector<double> predicted(kRows);
    std::vector<double> targets(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      predicted[i] = size * (t.y[i] + 0.3 * t.x[2 * i]);
      targets[i] = size * t.y[i];
    }
    const Metrics whole = metricsOf(predicted.data(), targets.data(), kRows);
    const auto bits = [](const Metrics& m) {
      const std::vector<double> figures{static_cast<double>(m.rows), m.mse, m.rmse, m.mae, m.r2};
      std::vector<std::uint64_t> out(figures.size());
      std::memcpy(out.data(), figures.data(), figures.size() * sizeof(double));
      return out;
    };
    for (const int size_ : {1, 2, 3, 5}) {
      SCOPED_TRACE(std::to_string(size_) + " ranks, values of " + std::to_string(size));
      const auto p = static_cast<std::size_t>(size_);
      // Rank r's rows [first(r), first(r + 1)); rank 1 holds none where there are three or more.
      const auto first = [&](std::size_t r) {
        return r == 2 && p >= 3 ? kRows / p : r * kRows / p;
      };
      const auto found = onRanks<Metrics>(size_, [&](Ranks& ranks) {
        const auto r = static_cast<std::size_t>(ranks.rank());
        const std::size_t begin = first(r);
        const std::size_t end = r + 1 == p ? kRows : first(r + 1);
        const std::size_t middle = begin + (end - begin) / 3;
        MetricsOfBlocks blocks;
        blocks.add(predicted.data() + begin, targets.data() + begin, middle - begin);
        blocks.add(predicted.data() + middle, targets.data() + middle, end - middle);
        return blocks.metrics(ranks);
      });
      for (const Metrics& m : found) EXPECT_EQ(bits(m), bits(whole));
    }
  }
}

// Past the bound on memory (here LINREG_TEST_METRICS_BYTES=1024: pieces of 16 rows, four of
// them in memory) full pieces go to a temporary file and come back for each pass: metricsOf of
// every row at once (the independent computation) still gives every bit, for rows within a
// piece, at a piece, at the bound, one beyond it and several times beyond, handed over in
// blocks of 7 rows, on one rank and on three, with values so large that the squares are summed
// in units of a power of two.
TEST(MetricsOfBlocksSpill, PiecesInTheFileGiveTheBitsOfEveryRowAtOnce) {
  ASSERT_EQ(setenv("LINREG_TEST_METRICS_BYTES", "1024", 1), 0);
  const auto bits = [](const Metrics& m) {
    const std::vector<double> figures{static_cast<double>(m.rows), m.mse, m.rmse, m.mae, m.r2};
    std::vector<std::uint64_t> out(figures.size());
    std::memcpy(out.data(), figures.data(), figures.size() * sizeof(double));
    return out;
  };
  for (const std::size_t rows : std::vector<std::size_t>{10, 16, 64, 65, 16 * 4 * 3 + 7, 1001}) {
    for (const double size : {1.0, 1e150}) {
      SCOPED_TRACE(std::to_string(rows) + " rows, values of " + std::to_string(size));
      const Table t = tableOf(rows, 2);
      std::vector<double> predicted(rows);
      std::vector<double> targets(rows);
      for (std::size_t i = 0; i < rows; ++i) {
        predicted[i] = size * (t.y[i] + 0.3 * t.x[2 * i]);
        targets[i] = size * t.y[i];
      }
      const Metrics whole = metricsOf(predicted.data(), targets.data(), rows);
      for (const int ranks_ : {1, 3}) {
        SCOPED_TRACE(std::to_string(ranks_) + " ranks");
        const auto p = static_cast<std::size_t>(ranks_);
        const auto found = onRanks<Metrics>(ranks_, [&](Ranks& ranks) {
          const auto r = static_cast<std::size_t>(ranks.rank());
          const std::size_t end = (r + 1) * rows / p;
          MetricsOfBlocks blocks;
          for (std::size_t at = r * rows / p; at < end; at += 7) {
            blocks.add(predicted.data() + at, targets.data() + at,
                       std::min<std::size_t>(7, end - at));
          }
          return blocks.metrics(ranks);
        });
        for (const Metrics& m : found) EXPECT_EQ(bits(m), bits(whole));
      }
    }
  }
  ASSERT_EQ(unsetenv("LINREG_TEST_METRICS_BYTES"), 0);
}

// A temporary file that cannot be made says so, naming the directory, when the rows first
// pass the bound; the rows within it never need one.
TEST(MetricsOfBlocksSpill, AFileThatCannotBeMadeNamesTheDirectory) {
  ASSERT_EQ(setenv("LINREG_TEST_METRICS_BYTES", "1024", 1), 0);
  const char* const before = std::getenv("TMPDIR");
  const std::string kept = before != nullptr ? before : "";
  ASSERT_EQ(setenv("TMPDIR", "/nonexistent-linreg-dir", 1), 0);
  const std::vector<double> values(65, 1.5);
  MetricsOfBlocks blocks;
  blocks.add(values.data(), values.data(), 64);
  EXPECT_EQ(blocks.metrics().rows, 64U);
  try {
    blocks.add(values.data(), values.data(), 1);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot make a temporary file in /nonexistent-linreg-dir for the rows' "
              "predictions and targets: No such file or directory");
  }
  if (before != nullptr) {
    ASSERT_EQ(setenv("TMPDIR", kept.c_str(), 1), 0);
  } else {
    ASSERT_EQ(unsetenv("TMPDIR"), 0);
  }
  ASSERT_EQ(unsetenv("LINREG_TEST_METRICS_BYTES"), 0);
}

}  // namespace
}  // namespace linreg
