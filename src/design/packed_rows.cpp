// The copy the kernels read (kernels/), made and scaled here; the kernels bound to it when it
// is made run every pass over it.
#include "design/packed_rows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__unix__)
#include <unistd.h>
#endif

#include "common/tuning.h"
#include "parallel/thread_team.h"

namespace linreg {

namespace {

/// Bytes for `size` doubles (at least one); throws std::bad_alloc beyond a size_t.
std::size_t bytesFor(std::size_t size) {
  if (size > (std::numeric_limits<std::size_t>::max() - 2 * tuning::kHugePage) / sizeof(double)) {
    throw std::bad_alloc();
  }
  return std::max<std::size_t>(size, 1) * sizeof(double);
}

/// Whether an array of `bytes` is worth huge pages: from two of them, so that advising a
/// small array never maps it more memory than it uses.
bool wantsHugePages(std::size_t bytes) { return bytes >= 2 * tuning::kHugePage; }

/// Doubles in a page of memory, as the system maps it (one where that is unknown).
std::size_t pageDoubles() {
#if defined(__unix__)
  const long bytes = sysconf(_SC_PAGESIZE);
  if (bytes > 0) return std::max<std::size_t>(static_cast<std::size_t>(bytes) / sizeof(double), 1);
#endif
  return 1;
}

/// The first cache line boundary at or after `p`.
double* alignedIn(void* p) {
  const std::uintptr_t line = tuning::kCacheLine;
  const std::uintptr_t past = reinterpret_cast<std::uintptr_t>(p) % line;
  return reinterpret_cast<double*>(static_cast<char*>(p) + (past == 0 ? 0 : line - past));
}

}  // namespace

#if defined(__linux__) && defined(MREMAP_MAYMOVE) && defined(MREMAP_FIXED)

// A large array is a mapping of its own, aligned to a huge page, a whole number of them long
// and advised whole, so it stays one area of the address space however it grows; growing
// moves its page tables (mremap), never its values. A small one is the allocator's. The allocator's
// realloc cannot do that once advice has split a mapping in several areas: it copies instead, and
// the old and new copies are then resident together.

namespace {

std::size_t mappedBytes(std::size_t size) {
  const std::size_t bytes = bytesFor(size);
  if (!wantsHugePages(bytes)) return bytes;
  return (bytes + tuning::kHugePage - 1) / tuning::kHugePage * tuning::kHugePage;
}

/// `bytes` at a huge page boundary, or null: [start, start + bytes) of a larger mapping, the
/// rest of which is given back. `reserveOnly`: address space with no memory behind it, for
/// mremap to move an array onto.
void* mapAligned(std::size_t bytes, bool reserveOnly) {
  const std::size_t span = bytes + tuning::kHugePage;
  void* p = mmap(nullptr, span, reserveOnly ? PROT_NONE : PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | (reserveOnly ? MAP_NORESERVE : 0), -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* const begin = static_cast<char*>(p);
  const std::uintptr_t past = reinterpret_cast<std::uintptr_t>(begin) % tuning::kHugePage;
  char* const start = begin + (past == 0 ? 0 : tuning::kHugePage - past);
  if (start != begin) (void)munmap(begin, static_cast<std::size_t>(start - begin));
  char* const end = start + bytes;
  if (end != begin + span) (void)munmap(end, static_cast<std::size_t>(begin + span - end));
  return start;
}

void adviseHugePages(void* p, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  // Only advice: where huge pages are off or run out, the usual pages serve.
  if (wantsHugePages(bytes)) (void)madvise(p, bytes, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

/// The pages of the last large array freed, kept for the next one: a design made again, as
/// each fit from Python makes one, then pays neither for mapping them nor for the system's
/// clearing them. One array's worth at most.
struct KeptPages {
  std::mutex lock;
  void* base = nullptr;
  std::size_t bytes = 0;
};

KeptPages& keptPages() {
  static KeptPages kept;
  return kept;
}

}  // namespace

PageArray::PageArray(std::size_t size) : size_(size) {
  const std::size_t bytes = mappedBytes(size);
  // A small array comes from the allocator, which hands the same memory to the next fit
  // without the system's mapping and clearing it anew.
  if (!wantsHugePages(bytes)) {
    takeFromHeap(size);
    return;
  }
  mapped_ = true;
  {
    KeptPages& kept = keptPages();
    const std::lock_guard<std::mutex> locked(kept.lock);
    base_ = std::exchange(kept.base, nullptr);
    bytes_ = std::exchange(kept.bytes, 0);
  }
  if (base_ != nullptr) {
    values_ = static_cast<double*>(base_);
    try {
      remap(bytes);
    } catch (const std::bad_alloc&) {
      (void)munmap(base_, bytes_);
      throw;
    }
    return;
  }
  void* p = mapAligned(bytes, false);
  if (p == nullptr) throw std::bad_alloc();
  base_ = p;
  bytes_ = bytes;
  values_ = static_cast<double*>(p);
  adviseHugePages(base_, bytes_);
}

PageArray::~PageArray() {
  if (!mapped_) {
    std::free(base_);
    return;
  }
  void* freed = base_;
  std::size_t freedBytes = bytes_;
  if (wantsHugePages(bytes_)) {
    KeptPages& kept = keptPages();
    const std::lock_guard<std::mutex> locked(kept.lock);
    std::swap(freed, kept.base);
    std::swap(freedBytes, kept.bytes);
  }
  if (freed != nullptr) (void)munmap(freed, freedBytes);
}

void PageArray::grow(std::size_t size, bool hugePages) {
  if (size <= size_) return;
  const std::size_t bytes = mappedBytes(size);
  if (!mapped_ && !wantsHugePages(bytes)) {
    growInHeap(size);
  } else if (!mapped_) {
    // Onto a mapping of its own once large: the small array's values copied this once.
    void* p = mapAligned(bytes, false);
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, values_, size_ * sizeof(double));
    std::free(base_);
    base_ = p;
    bytes_ = bytes;
    values_ = static_cast<double*>(p);
    mapped_ = true;
    huge_ = hugePages;
    if (huge_) adviseHugePages(base_, bytes_);
  } else if (bytes > bytes_) {
    remap(bytes);
  }
  size_ = size;
}

void PageArray::release(std::size_t from, std::size_t to) {
  if (!mapped_ || to > size_ || from >= to) return;
  // A mapping of its own starts on a page boundary (a huge one where it is large).
  const std::size_t page = tuning::kHugePage;
  const std::size_t begin = (from * sizeof(double) + page - 1) / page * page;
  const std::size_t end = to * sizeof(double) / page * page;
  if (begin < end) (void)madvise(static_cast<char*>(base_) + begin, end - begin, MADV_DONTNEED);
}

void PageArray::remap(std::size_t bytes) {
  if (bytes == bytes_) return;
  // In place where it shrinks, or where the address space after the array is free and that
  // keeps it aligned; else moved onto a reservation of the new size, at a huge page boundary
  // where it wants them.
  const bool huge = wantsHugePages(bytes);
  void* p = huge && !wantsHugePages(bytes_) ? MAP_FAILED : mremap(base_, bytes_, bytes, 0);
  if (p == MAP_FAILED) {
    void* target = huge ? mapAligned(bytes, true) : nullptr;
    if (huge && target == nullptr) throw std::bad_alloc();
    p = huge ? mremap(base_, bytes_, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, target)
             : mremap(base_, bytes_, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
      if (huge) (void)munmap(target, bytes);
      throw std::bad_alloc();
    }
  }
  base_ = p;
  bytes_ = bytes;
  values_ = static_cast<double*>(p);
  if (huge_) adviseHugePages(base_, bytes_);
}

#else

// Elsewhere the allocator's realloc grows the array, which may copy it.

PageArray::PageArray(std::size_t size) : size_(size) { takeFromHeap(size); }

PageArray::~PageArray() { std::free(base_); }

void PageArray::grow(std::size_t size, bool /*hugePages*/) {
  if (size <= size_) return;
  growInHeap(size);
  size_ = size;
}

void PageArray::release(std::size_t /*from*/, std::size_t /*to*/) {}

#endif

void PageArray::populate(std::size_t from, std::size_t count) {
  if (from >= size_) return;
  count = std::min(count, size_ - from);
  if (count == 0) return;
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // Faulting the pages in one call spares a trap a page. Older kernels refuse the advice
  // (EINVAL), checked here at run time: their pages are then touched one by one.
  if (mapped_) {
    const std::uintptr_t page = pageDoubles() * sizeof(double);
    char* const first = reinterpret_cast<char*>(values_ + from);
    char* const begin = first - reinterpret_cast<std::uintptr_t>(first) % page;
    const auto bytes =
        static_cast<std::size_t>(reinterpret_cast<char*>(values_ + from + count) - begin);
    if (madvise(begin, bytes, MADV_POPULATE_WRITE) == 0) return;
  }
#endif
  // A zero a page, and in the last: the system maps and clears the whole page.
  const std::size_t step = pageDoubles();
  for (std::size_t j = from; j < from + count; j += step) values_[j] = 0.0;
  values_[from + count - 1] = 0.0;
}

void PageArray::release(ThreadTeam& team) {
#if defined(__linux__) && defined(MREMAP_MAYMOVE) && defined(MREMAP_FIXED)
  if (!mapped_ || huge_) return;
  // Dropping pages takes the address space's lock only to read, so the shares are freed side
  // by side; the mapping, empty then, is unmapped at once.
  const std::size_t page = pageDoubles() * sizeof(double);
  const std::size_t pages = bytes_ / page;
  team.run([&](int member) {
    const Share share = team.shareOf(pages, member);
    if (share.end > share.begin) {
      (void)madvise(static_cast<char*>(base_) + share.begin * page,
                    (share.end - share.begin) * page, MADV_DONTNEED);
    }
  });
  (void)munmap(base_, bytes_);
  base_ = nullptr;
  bytes_ = 0;
  mapped_ = false;
  values_ = nullptr;
  size_ = 0;
#else
  (void)team;
#endif
}

void PageArray::takeFromHeap(std::size_t size) {
  base_ = std::malloc(bytesFor(size) + tuning::kCacheLine);
  if (base_ == nullptr) throw std::bad_alloc();
  values_ = alignedIn(base_);
}

void PageArray::growInHeap(std::size_t size) {
  const auto offset =
      static_cast<std::size_t>(reinterpret_cast<char*>(values_) - static_cast<char*>(base_));
  void* raw = std::realloc(base_, bytesFor(size) + tuning::kCacheLine);
  if (raw == nullptr) throw std::bad_alloc();
  base_ = raw;
  values_ = alignedIn(base_);
  // The allocator keeps the bytes from its own start: where the boundary lies elsewhere in
  // the new block, the values move to it.
  char* kept = static_cast<char*>(base_) + offset;
  if (kept != reinterpret_cast<char*>(values_)) std::memmove(values_, kept, size_ * sizeof(double));
}

PackedRows::PackedRows(std::size_t m, std::size_t n, std::size_t k, bool weighted, bool intercept,
                       kernels::Choice kernels)
    : m_(m),
      n_(n),
      // A cache line between blocks, so that no two blocks lie a power of two apart: the
      // residuals written for one block would otherwise alias the loads of another.
      stride_(n_ * kBlockRows + tuning::kCacheLine / sizeof(double)),
      values_(blocks() * stride_),
      targets_(k),
      intercepts_(weighted && intercept ? blocks() * kBlockRows : 0, 0.0),
      weighted_(weighted),
      intercept_(intercept),
      weightSum_(static_cast<double>(m)),
      kernels_(&kernels::tableFor(kernels)) {
  // Each column made in its place and left unwritten: a copy writes every row's target (fill)
  // or every entry (of a part of a copy), and one from a copy of another would write its
  // pages twice.
  for (internal::TargetColumn& t : targets_) t.resize(blocks() * kBlockRows);
  pointAtTargets();
}

void PackedRows::pointAtTargets() {
  targetColumns_.clear();
  for (const internal::TargetColumn& t : targets_) targetColumns_.push_back(t.data());
}

namespace internal {

/// Where the targets are so large that their squares, summed over the rows, could overflow,
/// their largest then lies within 2^480 (and m below 2^30 keeps every sum of squares below
/// 2^990). Dividing by a power of two is exact, and a fit is linear in the targets, so its
/// parameters come back whole.
double targetScaleFor(double largest) {
  constexpr int kLargestExponent = 480;
  if (!std::isfinite(largest) || !(largest > std::ldexp(1.0, kLargestExponent))) return 1.0;
  return std::ldexp(1.0, std::ilogb(largest) - kLargestExponent + 1);
}

std::uint64_t appendedBytes(std::uint64_t rows, std::size_t features, std::size_t targets,
                            bool weighted) {
  const std::uint64_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  const std::uint64_t stride = features * kBlockRows + tuning::kCacheLine / sizeof(double);
  const std::uint64_t perBlock = stride + (targets + (weighted ? 1 : 0)) * kBlockRows;
  return blocks * perBlock * sizeof(double);
}

}  // namespace internal

using internal::targetScaleFor;

/// Where the rows come from: a matrix of rows or a view, the targets, the weights, and the
/// scaling.
struct PackedRows::Source {
  const FeatureMatrix* matrix = nullptr;  // else sparse, else view
  const SparseView* sparse = nullptr;
  MatrixView view{nullptr, 0, 0, 0, 0};
  const TargetVector* targetVector = nullptr;  // else targets
  MatrixView targets{nullptr, 0, 0, 0, 0};
  VectorView weights{nullptr, 0};                  // empty: unweighted
  const std::vector<std::size_t>* rows = nullptr;  // the rows copied; null: all
  std::vector<ColumnScale> scales;                 // empty: the values as they are
  std::vector<double> factors;                     // the scales' one formula, for the kernels
  std::vector<double> shifts;
  std::vector<double> spans;
  double shrink = 1.0;  // what the targets are multiplied by: 1 / targetScale

  Source(const FeatureMatrix& X, const TargetVector& Y) : matrix(&X), targetVector(&Y) {}
  Source(const MatrixView& X, const MatrixView& Y, const FeatureRanges* r, const Packing& packing)
      : view(X), targets(Y), weights(packing.weights), rows(packing.rows) {
    if (r != nullptr) scales = std::vector<ColumnScale>(r->begin(), r->end());
    for (const ColumnScale& s : scales) {
      factors.push_back(s.factor());
      shifts.push_back(s.shift());
      spans.push_back(s.span());
    }
  }
  Source(const SparseView& X, const MatrixView& Y, const FeatureRanges* r, const Packing& packing)
      : Source(MatrixView(nullptr, 0, 0, 0, 0), Y, r, packing) {
    sparse = &X;
  }

  /// The source row of copied row j.
  [[nodiscard]] std::size_t index(std::size_t j) const { return rows != nullptr ? (*rows)[j] : j; }
  [[nodiscard]] const double* row(std::size_t j) const {
    return matrix != nullptr ? (*matrix)[index(j)].data() : view.row(index(j));
  }
  [[nodiscard]] std::ptrdiff_t step() const {
    return matrix != nullptr || sparse != nullptr ? 1 : view.columnStride();
  }
  [[nodiscard]] double weight(std::size_t j) const { return weights[index(j)]; }
  [[nodiscard]] double rawTarget(std::size_t j, std::size_t t) const {
    return targetVector != nullptr ? (*targetVector)[index(j)] : targets(index(j), t);
  }
  [[nodiscard]] double target(std::size_t j, std::size_t t) const {
    return rawTarget(j, t) * shrink;
  }
};

void PackedRows::fill(Source& source, ThreadTeam* team, std::size_t chunkBlocks) {
  finishRows(&source, team);
  source.shrink = 1.0 / targetScale_;
  for (internal::TargetColumn& t : targets_) {
    std::fill(t.begin() + static_cast<std::ptrdiff_t>(m_), t.end(), 0.0);
  }
  if (team == nullptr) return copyBlocks(source, 0, blocks());
  copyShared(source, *team, chunkBlocks);
}

std::pair<double, bool> PackedRows::largestTarget(const Source* source, std::size_t j0,
                                                  std::size_t j1) const {
  double largest = 0.0;
  double zeros = 0.0;  // y * 0 is a zero for every finite y, NaN for the rest
  for (std::size_t t = 0; t < targets_.size(); ++t) {
    for (std::size_t j = j0; j < j1; ++j) {
      const double y = source != nullptr ? source->rawTarget(j, t) : targets_[t][j];
      const double c =
          weighted_ ? std::sqrt(source != nullptr ? source->weight(j) : intercepts_[j]) : 1.0;
      largest = std::max(largest, std::fabs(c * y));
      zeros = zeros + y * 0.0;
    }
  }
  return {largest, zeros == 0.0};
}

void PackedRows::finishRows(const Source* source, ThreadTeam* team) {
  // A maximum (NaN passed over) is the same whichever rows each member takes.
  double largest = 0.0;
  if (team == nullptr || team->size() == 1) {
    std::tie(largest, targetsFinite_) = largestTarget(source, 0, m_);
  } else {
    std::vector<std::pair<double, bool>> shares(static_cast<std::size_t>(team->size()));
    team->run([&](int t) {
      const Share rows = team->shareOf(m_, t);
      shares[static_cast<std::size_t>(t)] = largestTarget(source, rows.begin, rows.end);
    });
    targetsFinite_ = true;
    for (const auto& [most, finite] : shares) {
      largest = std::max(largest, most);
      targetsFinite_ = targetsFinite_ && finite;
    }
  }
  targetScale_ = targetScaleFor(largest);
  if (!weighted_) return;
  // From the copy's own weights (those appended) or the source's, in row order.
  const auto weightOf = [&](std::size_t j) {
    return source != nullptr ? source->weight(j) : intercepts_[j];
  };
  weightSum_ = 0.0;
  logWeightSum_ = 0.0;
  for (std::size_t j = 0; j < m_; ++j) {
    weightSum_ = weightSum_ + weightOf(j);
    logWeightSum_ = logWeightSum_ + std::log(weightOf(j));
  }
}

PackedRows::PackedRows(const FeatureMatrix& X, const TargetVector& Y, kernels::Choice kernels)
    : PackedRows(X.size(), X.empty() ? 0 : X[0].size(), 1, false, true, kernels) {
  Source source(X, Y);
  fill(source, nullptr, 0);
}

PackedRows::PackedRows(const FeatureMatrix& X, const TargetVector& Y, ThreadTeam& team,
                       std::size_t chunkBlocks)
    : PackedRows(X.size(), X.empty() ? 0 : X[0].size(), 1, false, true, kernels::Choice::fastest) {
  Source source(X, Y);
  fill(source, &team, chunkBlocks);
}

PackedRows::PackedRows(const MatrixView& X, const MatrixView& Y, const FeatureRanges* ranges,
                       const Packing& packing, ThreadTeam& team, std::size_t chunkBlocks,
                       kernels::Choice kernels)
    : PackedRows(packing.rows != nullptr ? packing.rows->size() : X.rows(), X.columns(),
                 Y.columns(), packing.weights.size() > 0, packing.intercept, kernels) {
  Source source(X, Y, ranges, packing);
  fill(source, &team, chunkBlocks);
}

PackedRows::PackedRows(const SparseView& X, const MatrixView& Y, const FeatureRanges* ranges,
                       const Packing& packing, ThreadTeam& team, std::size_t chunkBlocks,
                       kernels::Choice kernels)
    : PackedRows(packing.rows != nullptr ? packing.rows->size() : X.rows(), X.columns(),
                 Y.columns(), packing.weights.size() > 0, packing.intercept, kernels) {
  Source source(X, Y, ranges, packing);
  fill(source, &team, chunkBlocks);
}

namespace {

/// The rows of blocks [b0, b1) of `whole`; throws unless they are some of its blocks.
std::size_t rowsOfBlocks(const PackedRows& whole, std::size_t b0, std::size_t b1) {
  if (!(b0 < b1 && b1 <= whole.blocks())) {
    throw std::invalid_argument("PackedRows: blocks [" + std::to_string(b0) + ", " +
                                std::to_string(b1) + ") of a copy of " +
                                std::to_string(whole.blocks()));
  }
  return whole.rowsIn(b0, b1);
}

}  // namespace

PackedRows::PackedRows(const PackedRows& whole, std::size_t b0, std::size_t b1)
    : PackedRows(rowsOfBlocks(whole, b0, b1), whole.n_, whole.targets_.size(), whole.weighted_,
                 whole.intercept_, kernels::Choice::portable) {
  kernels_ = whole.kernels_;
  targetScale_ = whole.targetScale_;
  weightSum_ = whole.weightSum_;
  logWeightSum_ = whole.logWeightSum_;
  const auto first = static_cast<std::ptrdiff_t>(b0 * kBlockRows);
  const auto last = static_cast<std::ptrdiff_t>(b0 * kBlockRows + blocks() * kBlockRows);
  std::copy(whole.values_.data() + b0 * stride_, whole.values_.data() + b1 * stride_,
            values_.data());
  for (std::size_t t = 0; t < targets_.size(); ++t) {
    std::copy(whole.targets_[t].begin() + first, whole.targets_[t].begin() + last,
              targets_[t].begin());
  }
  if (!intercepts_.empty()) {
    std::copy(whole.intercepts_.begin() + first, whole.intercepts_.begin() + last,
              intercepts_.begin());
  }
}

PackedRows::PackedRows(std::size_t n, std::size_t targets, bool weighted, bool intercept)
    : PackedRows(0, n, targets, weighted, intercept, kernels::Choice::fastest) {
  // While rows are appended, the weights wait in the intercepts' place, row by row.
  intercepts_.clear();
}

void PackedRows::appendRow(const double* x, const double* y, double weight) {
  if (weighted_ && weight == 0.0) return;
  const std::size_t r = m_ % kBlockRows;
  if (r == 0) {
    // A new block, cleared whole (gap and padding): rows fill it as they come. Room for
    // twice as many blocks at a time, so that appending stays linear.
    const std::size_t b = blocks();
    if ((b + 1) * stride_ > values_.size()) values_.grow(std::max<std::size_t>(2 * b, 1) * stride_);
    std::fill(values_.data() + b * stride_, values_.data() + (b + 1) * stride_, 0.0);
    for (internal::TargetColumn& t : targets_) t.resize(t.size() + kBlockRows, 0.0);
  }
  double* block = values_.data() + (m_ / kBlockRows) * stride_;
  for (std::size_t k = 0; k < n_; ++k) block[k * kBlockRows + r] = x[k];
  for (std::size_t t = 0; t < targets_.size(); ++t) targets_[t][m_] = y[t];
  if (weighted_) intercepts_.push_back(weight);
  ++m_;
}

void PackedRows::restartAppending() {
  // Blocks are cleared as they begin, so what the last batch left beyond them is never read.
  m_ = 0;
  for (internal::TargetColumn& t : targets_) t.clear();
  intercepts_.clear();
  weightSum_ = 0.0;
  logWeightSum_ = 0.0;
  targetScale_ = 1.0;
  pointAtTargets();
}

void PackedRows::reserveRows(std::size_t rows, ThreadTeam& team) {
  const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  if (blocks * stride_ <= values_.size()) return;
  // Small pages: the team populates them at once, and on a host that takes back freed
  // memory, fresh huge pages cost a third of a run in the kernel's clearing them.
  values_.grow(blocks * stride_, false);
  for (internal::TargetColumn& t : targets_) t.reserve(blocks * kBlockRows);
  if (weighted_) intercepts_.reserve(rows);
  // Blocks not yet begun are cleared when they are, so populating them changes nothing.
  const std::size_t from = this->blocks() * stride_;
  const std::size_t room = values_.size() - from;
  const std::size_t step = pageDoubles();
  team.run([&](int member) {
    const Share share = team.shareOf((room + step - 1) / step, member);
    values_.populate(from + share.begin * step, (share.end - share.begin) * step);
  });
}

void PackedRows::releasePages(ThreadTeam& team) {
  values_.release(team);
  if (values_.size() == 0) m_ = 0;
}

void PackedRows::scaleAppended(const FeatureRanges& ranges, ThreadTeam* team) {
  weightSum_ = static_cast<double>(m_);
  finishRows(nullptr, team);
  scaleRows(ranges, team);
}

void PackedRows::scaleAppended(const FeatureRanges& ranges, double targetScale, ThreadTeam* team) {
  weightSum_ = static_cast<double>(m_);
  finishRows(nullptr, nullptr);
  targetScale_ = targetScale;
  scaleRows(ranges, team);
}

void PackedRows::scaleRows(const FeatureRanges& ranges, ThreadTeam* team) {
  std::vector<double> roots;
  if (weighted_) {
    roots.resize(m_);
    for (std::size_t j = 0; j < m_; ++j) roots[j] = std::sqrt(intercepts_[j]);
  }
  for (internal::TargetColumn& y : targets_) {
    for (std::size_t j = 0; j < m_; ++j) {
      if (targetScale_ != 1.0) y[j] = y[j] / targetScale_;
      if (weighted_) y[j] = roots[j] * y[j];
    }
  }
  const std::vector<ColumnScale> scales(ranges.begin(), ranges.end());
  if (team == nullptr || team->size() == 1) {
    scaleBlocks(scales, roots, 0, blocks());
  } else {
    team->run([&](int member) {
      const Share share = team->shareOf(blocks(), member);
      scaleBlocks(scales, roots, share.begin, share.end);
    });
  }
  intercepts_.clear();
  if (weighted_ && intercept_) {
    intercepts_.assign(blocks() * kBlockRows, 0.0);
    std::copy(roots.begin(), roots.end(), intercepts_.begin());
  }
  pointAtTargets();
}

void PackedRows::scaleBlocks(const std::vector<ColumnScale>& scales,
                             const std::vector<double>& roots, std::size_t b0, std::size_t b1) {
  for (std::size_t b = b0; b < b1; ++b) {
    double* const block = values_.data() + b * stride_;
    const std::size_t j0 = b * kBlockRows;
    const std::size_t rows = std::min(kBlockRows, m_ - j0);
    for (std::size_t k = 0; k < n_; ++k) {
      double* const column = block + k * kBlockRows;
      // A column's case decided once for the block's rows: the same formula as for one value.
      scales[k](column, 1, rows, column);
      if (!weighted_) continue;
      for (std::size_t r = 0; r < rows; ++r) column[r] = roots[j0 + r] * column[r];
    }
  }
}

bool PackedRows::allFinite() const {
  // The gaps and padding hold zeros, so the whole array can be read.
  const double* const end = values_.data() + blocks() * stride_;
  const auto finite = [](double v) { return std::isfinite(v); };
  return std::all_of(values_.data(), end, finite) &&
         std::all_of(targets_.begin(), targets_.end(),
                     [&](const internal::TargetColumn& t) {
                       return std::all_of(t.begin(), t.end(), finite);
                     }) &&
         std::all_of(intercepts_.begin(), intercepts_.end(), finite);
}

void PackedRows::copyShared(const Source& source, ThreadTeam& team, std::size_t chunkBlocks) {
  const std::size_t chunk = std::max<std::size_t>(chunkBlocks, 1);
  team.run([&](int t) {
    for (std::size_t c0 = 0; c0 < blocks(); c0 += chunk) {
      const Share share = team.shareOf(std::min(blocks(), c0 + chunk) - c0, t);
      copyBlocks(source, c0 + share.begin, c0 + share.end);
    }
  });
}

void PackedRows::copyBlocks(const Source& source, std::size_t b0, std::size_t b1) {
  const std::ptrdiff_t step = source.step();
  // A sparse row is written out dense, here, just before it is copied.
  std::optional<SparseRows> sparse;
  std::vector<double> dense;
  if (source.sparse != nullptr) {
    sparse.emplace(*source.sparse);
    dense.resize(n_);
  }
  // Every row of a plain view, its values side by side and scaled, unweighted: whole blocks
  // by the kernels, each value by the same formula.
  const bool plain = source.matrix == nullptr && !sparse && source.rows == nullptr && !weighted_ &&
                     !source.scales.empty() && source.view.columnStride() == 1;
  const kernels::PackView view{source.view.row(0),    source.view.rowStride(), n_,
                               source.factors.data(), source.shifts.data(),    source.spans.data()};
  for (std::size_t b = b0; b < b1; ++b) {
    double* block = values_.data() + b * stride_;
    const std::size_t j0 = b * kBlockRows;
    const std::size_t rows = std::min(kBlockRows, m_ - j0);
    // The gap after the block, and all of a last block that its rows do not fill.
    std::fill(block + (rows == kBlockRows ? n_ * kBlockRows : 0), block + stride_, 0.0);
    if (plain && rows == kBlockRows) {
      kernels_->packBlock(view, j0, block);
      copyTargets(source, j0, rows, nullptr);
      continue;
    }
    if (!sparse) {
      copyColumns(source, j0, rows, block);
      continue;
    }
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t j = j0 + r;
      sparse->row(source.index(j), dense.data());
      copyRow(source, dense.data(), step, j, block + r);
    }
  }
}

void PackedRows::copyColumns(const Source& source, std::size_t j0, std::size_t rows,
                             double* block) {
  // A column of the block at a time, its scaling's case decided once for its rows; each
  // value, target and intercept entry as copyRow makes it.
  const std::ptrdiff_t step = source.step();
  std::array<const double*, kBlockRows> x{};
  std::array<double, kBlockRows> c{};
  for (std::size_t r = 0; r < rows; ++r) {
    x[r] = source.row(j0 + r);
    c[r] = weighted_ ? std::sqrt(source.weight(j0 + r)) : 1.0;
  }
  std::array<double, kBlockRows> raw{};
  for (std::size_t k = 0; k < n_; ++k) {
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(k) * step;
    double* const column = block + k * kBlockRows;
    for (std::size_t r = 0; r < rows; ++r) raw[r] = x[r][at];
    if (source.scales.empty()) {
      std::copy(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(rows), column);
    } else {
      source.scales[k](raw.data(), 1, rows, column);
    }
    if (weighted_) {
      for (std::size_t r = 0; r < rows; ++r) column[r] = c[r] * column[r];
    }
  }
  copyTargets(source, j0, rows, c.data());
}

void PackedRows::copyTargets(const Source& source, std::size_t j0, std::size_t rows,
                             const double* c) {
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t j = j0 + r;
    for (std::size_t t = 0; t < targets_.size(); ++t) {
      targets_[t][j] = weighted_ ? c[r] * source.target(j, t) : source.target(j, t);
    }
    if (!intercepts_.empty()) intercepts_[j] = c[r];
  }
}

void PackedRows::copyRow(const Source& source, const double* x, std::ptrdiff_t step, std::size_t j,
                         double* at) {
  // A weighted row, its target and its intercept entry are multiplied by sqrt(w).
  const double c = weighted_ ? std::sqrt(source.weight(j)) : 1.0;
  for (std::size_t k = 0; k < n_; ++k) {
    const double raw = x[static_cast<std::ptrdiff_t>(k) * step];
    const double v = source.scales.empty() ? raw : source.scales[k](raw);
    at[k * kBlockRows] = weighted_ ? c * v : v;
  }
  for (std::size_t t = 0; t < targets_.size(); ++t) {
    targets_[t][j] = weighted_ ? c * source.target(j, t) : source.target(j, t);
  }
  if (!intercepts_.empty()) intercepts_[j] = c;
}

void computeResiduals(const PackedRows& P, const double* weights, double bias, std::size_t b0,
                      std::size_t b1, double* e, std::size_t t) {
  P.kernels().residuals(P.view(t), weights, bias, b0, b1, e);
}

void computeResidualsAndTerms(const PackedRows& P, const double* weights, double bias,
                              std::size_t b0, std::size_t b1, double* e, double* dW, double* dB,
                              std::size_t t) {
  P.kernels().residualsAndTerms(P.view(t), weights, bias, b0, b1, e, dW, dB);
}

void addFeatureTerms(const PackedRows& P, const double* e, std::size_t k0, std::size_t k1,
                     std::size_t b0, std::size_t b1, double* dW, double* dB, double* squares) {
  P.kernels().featureTerms(P.view(), e, k0, k1, b0, b1, dW, dB, squares);
}

double addSquaresInOrder(const double* e, std::size_t count, double sum) {
  for (std::size_t j = 0; j < count; ++j) sum = sum + e[j] * e[j];
  return sum;
}

}  // namespace linreg
