# Registers the unit tests with CTest one suite at a time: run after each link of the unit-test
# binary (cmake -P), it lists the binary's tests and writes OUTPUT, which CTest includes. A suite
# runs as `karvo_unit --gtest_filter=Suite.*`, as it runs by hand: one process per suite instead of
# one per test, whose start (the sanitizers' set-up and a leak check at the end) would cost more
# than most tests.
#
#   cmake -D BINARY=... -D OUTPUT=... -D FAKES=... -P unit_suites.cmake
execute_process(COMMAND "${BINARY}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

set(content "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite's line ("Suite." and perhaps a comment) starts at the margin; its tests are indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test([==[${suite}]==] [==[${BINARY}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES LABELS unit "
      "ENVIRONMENT [==[KARVO_TEST_FAKES=${FAKES}]==])\n")
  endif()
endforeach()
if(content STREQUAL "")
  message(FATAL_ERROR "${BINARY} lists no tests")
endif()
file(WRITE "${OUTPUT}" "${content}")
