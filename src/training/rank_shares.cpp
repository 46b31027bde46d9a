// An outcome travels as three 64-bit integers (rows, lines, failed line), a byte for whether it
// failed, then the failure's text; ranges as doubles, each column's minimum then maximum.
#include "training/rank_shares.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "io/file_error.h"

namespace linreg::internal {

namespace {

/// begin + (end - begin) * part / parts, with no product that could overflow.
std::uint64_t nominal(std::uint64_t begin, std::uint64_t end, int part, int parts) {
  const std::uint64_t span = end - begin;
  const auto k = static_cast<std::uint64_t>(part);
  const auto p = static_cast<std::uint64_t>(parts);
  return begin + span / p * k + span % p * k / p;
}

/// The first line start at or after `at` (in (begin, end)): `at` itself where the byte before
/// it ends a line, else the byte after the next line end; `end` where there is none.
std::uint64_t lineStartFrom(const OffsetInput& in, std::uint64_t at, std::uint64_t end) {
  constexpr std::size_t kStep = std::size_t{4} << 10;
  std::vector<char> text(kStep);
  for (std::uint64_t from = at - 1; from < end;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, end - from));
    const std::size_t got = in.readAt(from, text.data(), want);
    if (got == 0) break;
    const void* newline = std::memchr(text.data(), '\n', got);
    if (newline != nullptr) {
      return from + static_cast<std::uint64_t>(static_cast<const char*>(newline) - text.data()) + 1;
    }
    from += got;
  }
  return end;
}

std::uint64_t shareStart(const OffsetInput& in, std::uint64_t begin, std::uint64_t end, int rank,
                         int ranks) {
  if (rank == 0) return begin;
  if (rank == ranks) return end;
  const std::uint64_t at = nominal(begin, end, rank, ranks);
  return at >= end ? end : lineStartFrom(in, at, end);
}

void putInteger(std::string& bytes, std::int64_t value) {
  std::array<char, sizeof value> raw{};
  std::memcpy(raw.data(), &value, sizeof value);
  bytes.append(raw.data(), raw.size());
}

std::int64_t takeInteger(const std::string& bytes, std::size_t& at) {
  std::int64_t value = 0;
  if (bytes.size() < at + sizeof value)
    throw std::invalid_argument("a rank's outcome is cut short");
  std::memcpy(&value, bytes.data() + at, sizeof value);
  at += sizeof value;
  return value;
}

std::string encode(const ShareOutcome& outcome) {
  std::string bytes;
  putInteger(bytes, static_cast<std::int64_t>(outcome.rows));
  putInteger(bytes, outcome.lines);
  putInteger(bytes, outcome.failedLine);
  bytes += outcome.failed ? '1' : '0';
  return bytes + outcome.failure;
}

ShareOutcome decode(const std::string& bytes) {
  ShareOutcome outcome;
  std::size_t at = 0;
  outcome.rows = static_cast<std::uint64_t>(takeInteger(bytes, at));
  outcome.lines = static_cast<long>(takeInteger(bytes, at));
  outcome.failedLine = static_cast<long>(takeInteger(bytes, at));
  if (bytes.size() <= at) throw std::invalid_argument("a rank's outcome is cut short");
  outcome.failed = bytes[at] == '1';
  outcome.failure = bytes.substr(at + 1);
  return outcome;
}

}  // namespace

ByteShare shareOf(const OffsetInput& in, std::uint64_t begin, std::uint64_t end, int rank,
                  int ranks) {
  if (ranks < 1 || rank < 0 || rank >= ranks || end < begin) {
    throw std::invalid_argument("shareOf: share " + std::to_string(rank) + " of " +
                                std::to_string(ranks) + " of bytes [" + std::to_string(begin) +
                                ", " + std::to_string(end) + ")");
  }
  return {shareStart(in, begin, end, rank, ranks), shareStart(in, begin, end, rank + 1, ranks)};
}

std::vector<ShareOutcome> combineOutcomes(Ranks& ranks, const ShareOutcome& mine,
                                          const std::string& source, long before) {
  std::vector<ShareOutcome> all;
  for (const std::string& bytes : ranks.gather(encode(mine))) all.push_back(decode(bytes));
  long lines = before;
  for (const ShareOutcome& share : all) {
    if (share.failed) {
      throw FileError(source, share.failedLine == 0 ? 0 : lines + share.failedLine, share.failure);
    }
    lines += share.lines;
  }
  return all;
}

FeatureRanges combineRanges(Ranks& ranks, const std::vector<RangeFinder>& mine) {
  std::vector<double> ends;
  for (const RangeFinder& finder : mine) {
    ends.push_back(finder.range().minimum);
    ends.push_back(finder.range().maximum);
  }
  std::vector<RangeFinder> finders;
  for (const std::string& bytes : ranks.gather(bytesOf(ends))) {
    const std::vector<double> theirs = doublesOf(bytes);
    if (theirs.empty()) continue;  // a rank without rows
    if (finders.empty()) finders.resize(theirs.size() / 2);
    if (theirs.size() != 2 * finders.size()) {
      throw std::invalid_argument("combineRanges: the ranks' rows have different widths");
    }
    for (std::size_t k = 0; k < finders.size(); ++k) {
      finders[k].add(theirs[2 * k]);
      finders[k].add(theirs[2 * k + 1]);
    }
  }
  FeatureRanges ranges;
  for (const RangeFinder& finder : finders) ranges.push_back(finder.range());
  return ranges;
}

}  // namespace linreg::internal
