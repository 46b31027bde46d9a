/*
 * Supplies the one-process Ranks and the collective steps built on any Ranks. The hand-off
 * functions pass a running state up the ranks as raw bytes, then broadcast the last rank's result
 * so that all return the same values. onEveryRank and largestOf instead gather one string from
 * each rank and draw the same conclusion everywhere. All of these are collective: every rank has
 * to make the same calls in the same order, or a blocking message waits for a partner that never
 * comes.
 */
#include "parallel/ranks.h"

#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

namespace linreg {

namespace {

[[noreturn]] void noOtherRank(const char* what) {
  throw std::logic_error(std::string(what) + ": there is no other rank in one process");
}

}  // namespace

void OneProcess::send(int /*to*/, const std::string& /*bytes*/) { noOtherRank("send"); }

std::string OneProcess::receive(int /*from*/) { noOtherRank("receive"); }

// The only rank is the root, so `bytes` already holds the result.
void OneProcess::broadcast(int /*root*/, std::string& /*bytes*/) {}

std::vector<std::string> OneProcess::gather(const std::string& bytes) { return {bytes}; }

std::vector<std::string> OneProcess::exchange(const std::vector<std::string>& outgoing) {
  return outgoing;
}

Ranks& oneProcess() {
  static OneProcess alone;
  return alone;
}

std::string bytesOf(const std::vector<double>& values) {
  std::string bytes(values.size() * sizeof(double), '\0');
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

std::vector<double> doublesOf(const std::string& bytes) {
  if (bytes.size() % sizeof(double) != 0) {
    throw std::invalid_argument("doublesOf: " + std::to_string(bytes.size()) +
                                " bytes are not a whole number of doubles");
  }
  std::vector<double> values(bytes.size() / sizeof(double));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

std::vector<double> inRankOrder(Ranks& ranks, std::vector<double> carried,
                                const std::function<void(std::vector<double>& state)>& local) {
  const int r = ranks.rank();
  const int last = ranks.size() - 1;
  // Only rank 0 uses the caller's `carried`; the others replace it with their predecessor's state.
  if (r > 0) carried = doublesOf(ranks.receive(r - 1));
  local(carried);
  if (r < last) ranks.send(r + 1, bytesOf(carried));
  if (last == 0) return carried;
  std::string bytes = r == last ? bytesOf(carried) : std::string();
  ranks.broadcast(last, bytes);
  return doublesOf(bytes);
}

std::vector<std::vector<double>> inRankOrderByGroups(
    Ranks& ranks, std::vector<std::vector<double>> carried,
    const std::function<void(std::size_t group, std::vector<double>& state)>& local) {
  const int r = ranks.rank();
  const int last = ranks.size() - 1;
  // Sizes are noted before any work because the final broadcast is one flat run of doubles, which
  // each rank cuts up by its own sizes. So all ranks must pass groups of the same shapes.
  std::vector<std::size_t> sizes(carried.size());
  for (std::size_t g = 0; g < carried.size(); ++g) sizes[g] = carried[g].size();
  for (std::size_t g = 0; g < carried.size(); ++g) {
    if (r > 0) carried[g] = doublesOf(ranks.receive(r - 1));
    local(g, carried[g]);
    if (carried[g].size() != sizes[g]) {
      throw std::logic_error("inRankOrderByGroups: a state changed its size");
    }
    if (r < last) ranks.send(r + 1, bytesOf(carried[g]));
  }
  if (last == 0) return carried;
  std::vector<double> all;
  if (r == last) {
    for (const std::vector<double>& state : carried)
      all.insert(all.end(), state.begin(), state.end());
  }
  std::string bytes = bytesOf(all);
  ranks.broadcast(last, bytes);
  all = doublesOf(bytes);
  std::size_t at = 0;
  for (std::size_t g = 0; g < carried.size(); ++g) {
    // With sizes 2 and 3 the groups start at 0 and 2 and need 5 values in all.
    if (all.size() < at + sizes[g]) {
      throw std::invalid_argument("inRankOrderByGroups: the last rank sent too few values");
    }
    const auto first = all.begin() + static_cast<std::ptrdiff_t>(at);
    carried[g].assign(first, first + static_cast<std::ptrdiff_t>(sizes[g]));
    at += sizes[g];
  }
  return carried;
}

void onEveryRank(Ranks& ranks, const std::function<void()>& step) {
  if (ranks.size() == 1) return step();
  // A failure is 'f' and its message, success nothing.
  std::string status;
  try {
    step();
  } catch (const std::bad_alloc&) {
    // The leading 'f' keeps the status non-empty even when the exception's message is empty.
    status = "fout of memory";
  } catch (const std::exception& e) {
    status = std::string("f") + e.what();
  }
  // A rank whose step failed still joins this gather, so the others are not left waiting.
  for (const std::string& other : ranks.gather(status)) {
    if (!other.empty()) throw RankFailure(other.substr(1));
  }
}

double largestOf(Ranks& ranks, double value) {
  double most = value;
  for (const std::string& other : ranks.gather(bytesOf({value}))) {
    const double v = doublesOf(other).at(0);
    // Once `most` is NaN no later number compares greater, so NaN stays to the end.
    if (std::isnan(v) || v > most) most = v;
  }
  return most;
}

}  // namespace linreg
