// The ranks' hand-offs and the exact solver spread over ranks, each rank a thread of this
// process (mailboxes in memory, as MPI's ordered point-to-point messages): the same bits as one
// copy, and every rank failing together.
#include "parallel/ranks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "design/packed_rows.h"
#include "parallel/thread_team.h"
#include "solvers/exact_solver.h"
#include "solvers/rank_leaves.h"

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

}  // namespace
}  // namespace linreg
