# Builds tests/subproject, which embeds the library with add_subdirectory, in BUILD with the
# compiler and flags of this build (ARGS, separated by "|"), then checks that it installs
# nothing and that its program prints the demonstration's prediction line (EXPECTED's last).
# Afresh every time, in a folder of its own: a cache left from an earlier run would hide what
# the options default to, and two runs of the suite at once must not share one.
string(REPLACE "|" ";" args "${ARGS}")
string(RANDOM LENGTH 12 run)
set(BUILD "${BUILD}-${run}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BUILD}" ${args}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring the embedding project failed:\n${out}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the embedding project failed:\n${out}")
endif()

set(prefix "${BUILD}/prefix")
file(REMOVE_RECURSE "${prefix}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(GLOB_RECURSE installed LIST_DIRECTORIES true "${prefix}/*")
if(NOT status EQUAL 0 OR installed)
  message(FATAL_ERROR "embedded, the library installed ${installed}:\n${out}")
endif()

if(NOT RUN)
  file(REMOVE_RECURSE "${BUILD}")
  return()
endif()
execute_process(COMMAND "${BUILD}/embedder" RESULT_VARIABLE status OUTPUT_VARIABLE out)
file(STRINGS "${EXPECTED}" lines)
list(GET lines -1 last)
if(NOT status EQUAL 0 OR NOT out STREQUAL "${last}\n")
  message(FATAL_ERROR "the embedding program exited with ${status} and printed:\n${out}")
endif()
file(REMOVE_RECURSE "${BUILD}")
