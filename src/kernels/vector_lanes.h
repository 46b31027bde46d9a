// The vectors every kernel file computes with, one instruction set's tag at a time. Each
// helper is inlined into the kernels of the file whose tag it is instantiated with, so no
// instantiation is shared between two files.
#pragma once

#include <cstddef>
#include <cstring>

namespace linreg::kernels {

/// GCC's and Clang's vector extension: plain IEEE arithmetic in each lane.
using Pair = double __attribute__((vector_size(16)));
using Quad = double __attribute__((vector_size(32)));
using Octet = double __attribute__((vector_size(64)));

template <class Isa>
using VectorOf = typename Isa::Vector;

template <class Isa>
constexpr std::size_t kLanes = sizeof(VectorOf<Isa>) / sizeof(double);

template <class Isa>
[[gnu::always_inline]] inline VectorOf<Isa> load(const double* p) {
  VectorOf<Isa> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class Isa>
[[gnu::always_inline]] inline void store(double* p, VectorOf<Isa> v) {
  std::memcpy(p, &v, sizeof v);
}

template <class Isa>
[[gnu::always_inline]] inline VectorOf<Isa> splat(double x) {
  if constexpr (kLanes<Isa> == 2) {
    return VectorOf<Isa>{x, x};
  } else if constexpr (kLanes<Isa> == 4) {
    return VectorOf<Isa>{x, x, x, x};
  } else {
    return VectorOf<Isa>{x, x, x, x, x, x, x, x};
  }
}

}  // namespace linreg::kernels
