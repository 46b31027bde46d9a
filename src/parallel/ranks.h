// The processes of one run (MPI's ranks, or this process alone) as the library sees them: a
// few blocking messages of bytes, and the hand-offs built on them that keep a fit's sums in row
// order whichever process holds the rows. The library never includes MPI: a front end that
// runs under mpirun hands it an implementation of Ranks.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace linreg {

class Ranks {
 public:
  virtual ~Ranks() = default;
  Ranks() = default;
  Ranks(const Ranks&) = delete;
  Ranks& operator=(const Ranks&) = delete;

  [[nodiscard]] virtual int rank() const = 0;
  [[nodiscard]] virtual int size() const = 0;
  virtual void send(int to, const std::string& bytes) = 0;
  [[nodiscard]] virtual std::string receive(int from) = 0;
  /// `bytes` of rank `root`, on every rank.
  virtual void broadcast(int root, std::string& bytes) = 0;
  /// Every rank's `bytes`, in rank order, on every rank.
  [[nodiscard]] virtual std::vector<std::string> gather(const std::string& bytes) = 0;
  /// Sends outgoing[r] to rank r and returns what each rank sent this one, in rank order.
  [[nodiscard]] virtual std::vector<std::string> exchange(
      const std::vector<std::string>& outgoing) = 0;
};

/// This process alone.
class OneProcess final : public Ranks {
 public:
  [[nodiscard]] int rank() const override { return 0; }
  [[nodiscard]] int size() const override { return 1; }
  void send(int to, const std::string& bytes) override;
  [[nodiscard]] std::string receive(int from) override;
  void broadcast(int root, std::string& bytes) override;
  [[nodiscard]] std::vector<std::string> gather(const std::string& bytes) override;
  [[nodiscard]] std::vector<std::string> exchange(
      const std::vector<std::string>& outgoing) override;
};

/// The process-wide one-process ranks.
[[nodiscard]] Ranks& oneProcess();

/// Doubles as bytes and back: the same bits on every rank of one machine's kind.
[[nodiscard]] std::string bytesOf(const std::vector<double>& values);
[[nodiscard]] std::vector<double> doublesOf(const std::string& bytes);

/// A running state handed from rank to rank in rank order: rank r starts from what ranks
/// 0 .. r-1 made of `carried` (rank 0 from `carried` itself), runs local on it, and passes it
/// on; every rank returns the last rank's state.
[[nodiscard]] std::vector<double> inRankOrder(
    Ranks& ranks, std::vector<double> carried,
    const std::function<void(std::vector<double>& state)>& local);

/// inRankOrder for several running states at once, pipelined: rank r runs local(g, state) on
/// group g once ranks 0 .. r-1 have (rank 0 from carried[g]) and hands it on before it takes
/// group g + 1, so that while it adds to g + 1 the next rank adds to g: G groups over P ranks
/// take about G + P - 1 turns of a group, not G · P. local must keep each state's size. Every
/// rank returns the last rank's states, in one broadcast.
[[nodiscard]] std::vector<std::vector<double>> inRankOrderByGroups(
    Ranks& ranks, std::vector<std::vector<double>> carried,
    const std::function<void(std::size_t group, std::vector<double>& state)>& local);

/// Runs step on every rank, then fails on every rank where it failed on any: with the message
/// of the first failing rank in rank order. So no rank goes on to wait for one that stopped.
/// One process: step itself, its exceptions as they are.
void onEveryRank(Ranks& ranks, const std::function<void()>& step);

/// The largest of every rank's value (NaN where any is NaN).
[[nodiscard]] double largestOf(Ranks& ranks, double value);

/// What onEveryRank throws on the ranks a failure elsewhere stops.
class RankFailure : public std::exception {
 public:
  explicit RankFailure(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace linreg
