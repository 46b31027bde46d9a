# Runs the program as a user would and compares its standard output byte for
# byte, once plainly and once with arguments, environment variables and
# standard input that it must ignore.
#   cmake -DPROGRAM=<path> -DEXPECTED=<file> -P check_program.cmake
file(READ "${EXPECTED}" expected)

function(check_run label)
  execute_process(${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "${label}: exit status ${status}, expected 0\n${err}")
  endif()
  if(NOT out STREQUAL expected)
    message(FATAL_ERROR "${label}: standard output differs.\n--- got ---\n${out}--- expected ---\n${expected}")
  endif()
  if(NOT err STREQUAL "")
    message(FATAL_ERROR "${label}: unexpected standard error:\n${err}")
  endif()
endfunction()

check_run("plain run" COMMAND "${PROGRAM}")
check_run("run with arguments, environment and input"
          COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=de_DE.UTF-8 ITERATIONS=5 LEARNING_RATE=1
                  "${PROGRAM}" --iterations 5 data.csv -
          INPUT_FILE "${EXPECTED}")
