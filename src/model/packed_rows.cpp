// The kernels themselves are in packed_kernels.h; this file makes the copy they read and
// chooses which instruction set's kernels run.
#include "model/packed_rows.h"

#include <algorithm>
#include <limits>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "model/packed_kernels.h"
#include "parallel/thread_team.h"

namespace linreg {

namespace kernels {

/// The baseline of every build: SSE2 on x86-64, NEON on AArch64.
struct Portable {
  using Vector = Pair;
  using Narrower = void;
  static constexpr std::size_t kTileVectors = 8;
};

}  // namespace kernels

namespace {

bool avxAvailable() {
#if defined(LINREG_AVX_KERNELS)
  // Also checks that the operating system saves the wider registers.
  static const bool available = static_cast<bool>(__builtin_cpu_supports("avx"));
  return available;
#else
  return false;
#endif
}

/// The doubles of the copy by rows: m * n, or none.
std::size_t rowCopySize(RowCopy rowCopy, std::size_t packedDoubles, std::size_t m, std::size_t n) {
  const std::size_t size = m * n;
  switch (rowCopy) {
    case RowCopy::always:
      return size;
    case RowCopy::never:
      return 0;
    case RowCopy::ifSmall:
      break;
  }
  return (packedDoubles + size) * sizeof(double) <= kRowCopyLimit ? size : 0;
}

}  // namespace

PageArray::PageArray(std::size_t size) : size_(size) {
  constexpr std::size_t kCacheLine = 64;
  if (size > (std::numeric_limits<std::size_t>::max() - kCacheLine) / sizeof(double)) {
    throw std::bad_alloc();  // more bytes than a size_t counts
  }
  const std::size_t bytes = std::max<std::size_t>(size, 1) * sizeof(double);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Smaller arrays take a cache line's alignment, and no huge page is spent on them.
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t alignment = bytes >= 2 * kHugePage ? kHugePage : kCacheLine;
  void* p = nullptr;
  if (posix_memalign(&p, alignment, bytes) != 0) throw std::bad_alloc();
  values_.reset(static_cast<double*>(p));
  // Only advice, and only for the huge pages the array fills: its last part stays on the
  // usual pages, so it takes no more memory than its size. Where huge pages are off or run
  // out, all of it does.
  if (alignment == kHugePage) (void)madvise(p, bytes - bytes % kHugePage, MADV_HUGEPAGE);
#else
  const std::size_t allocated = (bytes + kCacheLine - 1) / kCacheLine * kCacheLine;
  values_.reset(static_cast<double*>(std::aligned_alloc(kCacheLine, allocated)));
  if (!values_) throw std::bad_alloc();
#endif
}

PackedRows::PackedRows(std::size_t m, std::size_t n, Kernels kernels, RowCopy rowCopy)
    : m_(m),
      n_(n),
      // A cache line between blocks, so that no two blocks lie a power of two apart: the
      // residuals written for one block would otherwise alias the loads of another.
      stride_(n_ * kBlockRows + 8),
      values_(blocks() * stride_),
      targets_(blocks() * kBlockRows, 0.0),
      rowValues_(rowCopySize(rowCopy, values_.size() + targets_.size(), m_, n_)),
      avx_(kernels == Kernels::fastest && avxAvailable()) {}

PackedRows::PackedRows(const FeatureMatrix& X, const TargetVector& Y, Kernels kernels,
                       RowCopy rowCopy)
    : PackedRows(X.size(), X.empty() ? 0 : X[0].size(), kernels, rowCopy) {
  copyBlocks(X, Y, 0, blocks());
}

PackedRows::PackedRows(const FeatureMatrix& X, const TargetVector& Y, ThreadTeam& team,
                       std::size_t chunkBlocks)
    : PackedRows(X.size(), X.empty() ? 0 : X[0].size(), Kernels::fastest, RowCopy::ifSmall) {
  const std::size_t chunk = std::max<std::size_t>(chunkBlocks, 1);
  team.run([&](int t) {
    for (std::size_t c0 = 0; c0 < blocks(); c0 += chunk) {
      const Share share = team.shareOf(std::min(blocks(), c0 + chunk) - c0, t);
      copyBlocks(X, Y, c0 + share.begin, c0 + share.end);
    }
  });
}

void PackedRows::copyBlocks(const FeatureMatrix& X, const TargetVector& Y, std::size_t b0,
                            std::size_t b1) {
  for (std::size_t b = b0; b < b1; ++b) {
    double* block = values_.data() + b * stride_;
    const std::size_t j0 = b * kBlockRows;
    const std::size_t rows = std::min(kBlockRows, m_ - j0);
    // The gap after the block, and all of a last block that its rows do not fill.
    std::fill(block + (rows == kBlockRows ? n_ * kBlockRows : 0), block + stride_, 0.0);
    for (std::size_t r = 0; r < rows; ++r) {
      const FeatureRow& x = X[j0 + r];
      for (std::size_t k = 0; k < n_; ++k) block[k * kBlockRows + r] = x[k];
      targets_[j0 + r] = Y[j0 + r];
      if (hasRowCopy()) std::copy(x.begin(), x.end(), &rowValues_[(j0 + r) * n_]);
    }
  }
}

void computeResiduals(const PackedRows& P, const double* weights, double bias, std::size_t b0,
                      std::size_t b1, double* e) {
#if defined(LINREG_AVX_KERNELS)
  if (P.usesAvx()) return kernels::avxResiduals(P.view(), weights, bias, b0, b1, e);
#endif
  kernels::residuals<kernels::Portable>(P.view(), weights, bias, b0, b1, e);
}

void addFeatureTerms(const PackedRows& P, const double* e, std::size_t k0, std::size_t k1,
                     std::size_t b0, std::size_t b1, double* dW, double* dB) {
#if defined(LINREG_AVX_KERNELS)
  if (P.usesAvx()) {
    if (P.hasRowCopy()) return kernels::avxFeatureTerms(P.rowView(), e, k0, k1, b0, b1, dW, dB);
    return kernels::avxFeatureTerms(P.view(), e, k0, k1, b0, b1, dW, dB);
  }
#endif
  if (P.hasRowCopy()) {
    return kernels::featureTerms<kernels::Portable>(P.rowView(), e, k0, k1, b0, b1, dW, dB);
  }
  kernels::featureTerms<kernels::Portable>(P.view(), e, k0, k1, b0, b1, dW, dB);
}

double sumOfSquaresInOrder(const double* e, std::size_t m) {
  double sum = 0.0;
  for (std::size_t j = 0; j < m; ++j) sum = sum + e[j] * e[j];
  return sum;
}

}  // namespace linreg
