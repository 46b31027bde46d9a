#include "distributed/mpi_ranks.h"

#include <mpi.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace linreg {

namespace {

/// A message's length as MPI counts it: messages here are a fit's small factors and sums.
int countOf(std::size_t bytes) {
  if (bytes > static_cast<std::size_t>(INT_MAX)) {
    throw std::length_error("a message of " + std::to_string(bytes) +
                            " bytes is longer than MPI sends at once");
  }
  return static_cast<int>(bytes);
}

/// Where each of `counts` starts, one after another; throws where they pass INT_MAX.
std::vector<int> offsetsOf(const std::vector<int>& counts) {
  std::vector<int> offsets(counts.size());
  std::size_t at = 0;
  for (std::size_t r = 0; r < counts.size(); ++r) {
    offsets[r] = countOf(at);
    at += static_cast<std::size_t>(counts[r]);
  }
  static_cast<void>(countOf(at));
  return offsets;
}

/// The pieces of `all`, counts[r] bytes from offsets[r].
std::vector<std::string> split(const std::string& all, const std::vector<int>& counts,
                               const std::vector<int>& offsets) {
  std::vector<std::string> parts;
  for (std::size_t r = 0; r < counts.size(); ++r) {
    parts.push_back(
        all.substr(static_cast<std::size_t>(offsets[r]), static_cast<std::size_t>(counts[r])));
  }
  return parts;
}

std::size_t total(const std::vector<int>& counts) {
  std::size_t sum = 0;
  for (const int c : counts) sum += static_cast<std::size_t>(c);
  return sum;
}

/// onEveryRank for a step of the exchange, its failure named as one.
void everyRankOrNone(Ranks& ranks, const std::function<void()>& step) {
  try {
    onEveryRank(ranks, step);
  } catch (const RankFailure& e) {
    throw RankFailure(std::string("moving rows between ranks: ") + e.what());
  }
}

/// Where Open MPI's launcher put every rank on this machine, the ranks need no network: their
/// messages go through its own shared-memory transport (ob1 over vader) rather than UCX, and
/// the search of the machine's PCI devices for network cards is skipped, and so is the probe
/// of X displays for GPUs (seconds where no terminal is attached). Starting UCX and those
/// searches are most of a rank's start-up. A choice already in the environment stays.
void preferOneMachineTransport() {
  const char* local = std::getenv("OMPI_COMM_WORLD_LOCAL_SIZE");
  const char* world = std::getenv("OMPI_COMM_WORLD_SIZE");
  if (local == nullptr || world == nullptr || std::strcmp(local, world) != 0) return;
  (void)setenv("OMPI_MCA_pml", "ob1", 0);
  (void)setenv("HWLOC_COMPONENTS", "-gl,-pci,-linuxio", 0);
}

}  // namespace

bool launchedByMpi() {
  const std::array<const char*, 4> names{"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK",
                                         "PMI_SIZE"};
  return std::any_of(names.begin(), names.end(),
                     [](const char* name) { return std::getenv(name) != nullptr; });
}

MpiRanks::MpiRanks(int& argc, char**& argv) {
  preferOneMachineTransport();
  // Only this thread calls MPI; the thread teams never do.
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
}

MpiRanks::~MpiRanks() { MPI_Finalize(); }

void MpiRanks::send(int to, const std::string& bytes) {
  MPI_Send(bytes.data(), countOf(bytes.size()), MPI_BYTE, to, 0, MPI_COMM_WORLD);
}

std::string MpiRanks::receive(int from) {
  MPI_Status status;
  MPI_Probe(from, 0, MPI_COMM_WORLD, &status);
  int count = 0;
  MPI_Get_count(&status, MPI_BYTE, &count);
  std::string bytes(static_cast<std::size_t>(count), '\0');
  MPI_Recv(bytes.data(), count, MPI_BYTE, from, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  return bytes;
}

void MpiRanks::broadcast(int root, std::string& bytes) {
  int count = rank_ == root ? countOf(bytes.size()) : 0;
  MPI_Bcast(&count, 1, MPI_INT, root, MPI_COMM_WORLD);
  bytes.resize(static_cast<std::size_t>(count));
  MPI_Bcast(bytes.data(), count, MPI_BYTE, root, MPI_COMM_WORLD);
}

std::vector<std::string> MpiRanks::gather(const std::string& bytes) {
  int count = countOf(bytes.size());
  std::vector<int> counts(static_cast<std::size_t>(size_));
  MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  const std::vector<int> offsets = offsetsOf(counts);
  std::string all(total(counts), '\0');
  MPI_Allgatherv(bytes.data(), count, MPI_BYTE, all.data(), counts.data(), offsets.data(), MPI_BYTE,
                 MPI_COMM_WORLD);
  return split(all, counts, offsets);
}

std::vector<std::string> MpiRanks::exchange(const std::vector<std::string>& outgoing) {
  if (outgoing.size() != static_cast<std::size_t>(size_)) {
    throw std::invalid_argument("exchange: " + std::to_string(outgoing.size()) + " messages for " +
                                std::to_string(size_) + " ranks");
  }
  // The messages can be large (rows for another rank's leaves): a rank whose buffers cannot
  // be had says so before the others wait for its bytes, and every rank stops with it.
  std::vector<int> sendCounts(outgoing.size(), 0);
  std::string out;
  everyRankOrNone(*this, [&] {
    for (std::size_t r = 0; r < outgoing.size(); ++r) {
      sendCounts[r] = countOf(outgoing[r].size());
      out += outgoing[r];
    }
  });
  std::vector<int> receiveCounts(outgoing.size());
  MPI_Alltoall(sendCounts.data(), 1, MPI_INT, receiveCounts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  std::vector<int> sendOffsets;
  std::vector<int> receiveOffsets;
  std::string in;
  std::vector<std::string> parts(outgoing.size());
  everyRankOrNone(*this, [&] {
    sendOffsets = offsetsOf(sendCounts);
    receiveOffsets = offsetsOf(receiveCounts);
    in.assign(total(receiveCounts), '\0');
    for (std::size_t r = 0; r < parts.size(); ++r) {
      parts[r].resize(static_cast<std::size_t>(receiveCounts[r]));
    }
  });
  MPI_Alltoallv(out.data(), sendCounts.data(), sendOffsets.data(), MPI_BYTE, in.data(),
                receiveCounts.data(), receiveOffsets.data(), MPI_BYTE, MPI_COMM_WORLD);
  for (std::size_t r = 0; r < parts.size(); ++r) {
    std::memcpy(parts[r].data(), in.data() + receiveOffsets[r], parts[r].size());
  }
  return parts;
}

}  // namespace linreg
