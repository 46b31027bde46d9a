cmake_minimum_required(VERSION 3.25)
# Fails if an object file built for AVX or AVX-512 defines an external function that
# another object of the same library also defines: the linker keeps one copy of such a
# symbol for the whole program, and could give a processor without those instructions the
# one compiled for them. Data (such as the type information that UBSan emits) holds no
# instructions, and may be shared.
#   cmake -DNM=<nm> "-DOBJECTS=<the library's objects>" -P check_kernel_symbols.cmake
set(avx_objects "")
set(avx512_objects "")
set(other_objects "")
foreach(object IN LISTS OBJECTS)
  if(object MATCHES "_avx\\.cpp\\.o(bj)?$")
    list(APPEND avx_objects "${object}")
  elseif(object MATCHES "_avx512\\.cpp\\.o(bj)?$")
    list(APPEND avx512_objects "${object}")
  else()
    list(APPEND other_objects "${object}")
  endif()
endforeach()
if(avx_objects STREQUAL "" OR other_objects STREQUAL "")
  message(FATAL_ERROR "expected objects built for AVX and others among: ${OBJECTS}")
endif()

# The external functions (global, weak or indirect) that the objects define.
function(defined_symbols out)
  execute_process(COMMAND "${NM}" --defined-only ${ARGN} OUTPUT_VARIABLE text
                  RESULT_VARIABLE status)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "${NM} failed on ${ARGN}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  set(symbols "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]* *([TWi]) (.+)$")
      list(APPEND symbols "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} "${symbols}" PARENT_SCOPE)
endfunction()

defined_symbols(avx_symbols ${avx_objects})
defined_symbols(other_symbols ${other_objects})
set(avx512_symbols "")
if(NOT avx512_objects STREQUAL "")
  defined_symbols(avx512_symbols ${avx512_objects})
endif()

# Fails if any of `symbols` is among `others`.
function(check_apart what symbols others)
  set(shared "")
  foreach(symbol IN LISTS symbols)
    if(symbol IN_LIST others)
      list(APPEND shared "${symbol}")
    endif()
  endforeach()
  if(NOT shared STREQUAL "")
    list(JOIN shared "\n  " text)
    message(FATAL_ERROR "defined both for ${what} and without it:\n  ${text}")
  endif()
  list(LENGTH symbols count)
  message(STATUS "${count} functions built for ${what}, none shared")
endfunction()

check_apart(AVX "${avx_symbols}" "${other_symbols};${avx512_symbols}")
if(NOT avx512_objects STREQUAL "")
  check_apart(AVX-512 "${avx512_symbols}" "${other_symbols};${avx_symbols}")
endif()
