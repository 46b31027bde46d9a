# What the compiler builds for, asked of the compiler itself: with only CMAKE_CXX_COMPILER
# set, CMAKE_SYSTEM_PROCESSOR still names the host's processor.
include(CheckCXXSourceCompiles)

# Sets <name> to whether <source> compiles with the build's flags and <flags...>. The result
# is cached under a key of the compiler and its flags, so that a cache reused with another
# compiler or target asks again instead of keeping a stale answer.
function(linreg_target_check name source)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  list(JOIN ARGN " " extra)
  string(SHA1 key "${CMAKE_CXX_COMPILER}|${CMAKE_CXX_COMPILER_TARGET}|${CMAKE_SYSROOT}|\
${CMAKE_CXX_FLAGS}|${CMAKE_CXX_FLAGS_${config}}|${extra}|${source}")
  string(SUBSTRING "${key}" 0 16 key)
  # Compiling answers the question; linking would need the target's libraries too.
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  if(CMAKE_BUILD_TYPE)
    set(CMAKE_TRY_COMPILE_CONFIGURATION "${CMAKE_BUILD_TYPE}")
  endif()
  set(CMAKE_REQUIRED_FLAGS "${extra}")
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("${source}" ${name}_${key})
  set(${name} "${${name}_${key}}" PARENT_SCOPE)
endfunction()

# x87 arithmetic rounds to 80 bits and again on every store, wherever the compiler spills:
# the bits would depend on register allocation. <float.h> is the compiler's own.
linreg_target_check(LINREG_FLT_EVAL_METHOD_0 [[
#include <float.h>
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "floating point evaluated with excess precision"
#endif
int linreg_probe() { return 0; }
]])
if(NOT LINREG_FLT_EVAL_METHOD_0)
  message(FATAL_ERROR
    "${CMAKE_CXX_COMPILER} evaluates floating point with excess precision here "
    "(FLT_EVAL_METHOD is not 0: x87 arithmetic), which would silently give other bits; "
    "add -msse2 -mfpmath=sse to CMAKE_CXX_FLAGS, or build for x86-64.")
endif()

linreg_target_check(LINREG_AVX_KERNELS [[
#if !defined(__x86_64__)
#error "not an x86-64 target"
#endif
#include <immintrin.h>
__m256d linreg_probe(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }
int linreg_probe_cpu() { return __builtin_cpu_supports("avx"); }
]] -mavx)
linreg_target_check(LINREG_AVX512_KERNELS [[
#if !defined(__x86_64__)
#error "not an x86-64 target"
#endif
#include <immintrin.h>
__m512d linreg_probe(__m512d a, __m512d b) { return _mm512_div_pd(a, b); }
int linreg_probe_cpu() { return __builtin_cpu_supports("avx512f"); }
]] -mavx512f)
if(LINREG_AVX_KERNELS AND LINREG_AVX512_KERNELS)
  message(STATUS "linear_regression: x86-64 target, AVX kernels (and AVX-512 prediction) "
                 "chosen at run time")
elseif(LINREG_AVX_KERNELS)
  message(STATUS "linear_regression: x86-64 target, AVX kernels chosen at run time")
else()
  message(STATUS "linear_regression: portable kernels only (not an x86-64 target)")
endif()
