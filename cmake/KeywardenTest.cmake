# keywarden_test(NAME SOURCES src... [LIBS lib...] [ROOT] [POSTGRES | ONLY_POSTGRES])
# One GoogleTest binary run as one CTest test. ROOT marks a test that uses the
# compiled-in package root; such tests never run at the same time. POSTGRES
# (with ROOT) runs the binary a second time as NAME_postgres, with the store
# on the tests' own PostgreSQL server (tests/postgres), which CTest starts
# before and stops after the tests that need it. ONLY_POSTGRES runs it on
# PostgreSQL only, as NAME (not registered when KEYWARDEN_POSTGRES_TESTS is
# off). A binary
# whose tests passed except some that were skipped shows as "Skipped" (see
# tests/support/test_main.cpp).
# Every binary also gets J() of tests/support/test_json.h.
# The tests' PostgreSQL server: started by the test postgres_start before the
# first test that needs it, stopped by postgres_stop after the last.
option(KEYWARDEN_POSTGRES_TESTS "Also run the store and handler tests on PostgreSQL" ON)
set(KEYWARDEN_PG_DIR ${CMAKE_BINARY_DIR}/pg)
set(KEYWARDEN_TEST_DATABASE "host=${KEYWARDEN_PG_DIR}/socket dbname=keywarden user=keywarden")
if(KEYWARDEN_POSTGRES_TESTS)
  add_test(NAME postgres_start
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/postgres/pg_cluster.sh start ${KEYWARDEN_PG_DIR})
  add_test(NAME postgres_stop
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/postgres/pg_cluster.sh stop ${KEYWARDEN_PG_DIR})
  set_tests_properties(postgres_start PROPERTIES FIXTURES_SETUP postgres TIMEOUT 120)
  set_tests_properties(postgres_stop PROPERTIES FIXTURES_CLEANUP postgres TIMEOUT 120)
endif()

add_library(keywarden_test_main STATIC ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/test_json.cpp)
target_include_directories(keywarden_test_main PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(keywarden_test_main PUBLIC GTest::gtest GTest::gmock keywarden_base)

function(keywarden_test name)
  cmake_parse_arguments(KT "ROOT;POSTGRES;ONLY_POSTGRES" "" "SOURCES;LIBS" ${ARGN})
  if(KT_ONLY_POSTGRES AND NOT KEYWARDEN_POSTGRES_TESTS)
    return()
  endif()
  add_executable(${name} ${KT_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} keywarden_test_main)
  add_test(NAME ${name} COMMAND ${name})
  set(env "TZ=UTC")
  if(KEYWARDEN_SANITIZE)
    list(APPEND env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1" "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 600
    SKIP_REGULAR_EXPRESSION "keywarden-test: [0-9]+ test\\(s\\) skipped, none failed")
  if(KT_ROOT)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK target_root)
    if(TARGET keywarden_root_support)
      add_dependencies(${name} KOVA.OAUTH)
    endif()
  endif()
  if(KT_ONLY_POSTGRES)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "${env};KEYWARDEN_TEST_DATABASE=${KEYWARDEN_TEST_DATABASE}"
      FIXTURES_REQUIRED postgres)
  endif()
  if(KT_POSTGRES AND KEYWARDEN_POSTGRES_TESTS)
    add_test(NAME ${name}_postgres COMMAND ${name})
    set_tests_properties(${name}_postgres PROPERTIES
      ENVIRONMENT "${env};KEYWARDEN_TEST_DATABASE=${KEYWARDEN_TEST_DATABASE}" TIMEOUT 600
      SKIP_REGULAR_EXPRESSION "keywarden-test: [0-9]+ test\\(s\\) skipped, none failed"
      RESOURCE_LOCK target_root FIXTURES_REQUIRED postgres)
  endif()
endfunction()
