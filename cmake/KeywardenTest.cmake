# keywarden_test(NAME SOURCES src... [LIBS lib...] [ROOT] [POSTGRES | ONLY_POSTGRES])
# One GoogleTest binary run as one CTest test. ROOT marks a test that uses the
# compiled-in package root: it gets a root of its own (keywarden_root_launcher
# below), so such tests run in parallel. POSTGRES (with ROOT) runs the binary
# a second time as NAME_postgres, with the store on the tests' own PostgreSQL
# server (tests/postgres), which CTest starts before and stops after the
# tests that need it, each run in a database of its own. ONLY_POSTGRES runs it
# on PostgreSQL only, as NAME (not registered when KEYWARDEN_POSTGRES_TESTS is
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

# Own package roots: where this machine lets the tests make private mount
# namespaces (root, as CI runs them), every test that uses the package root
# runs under tests/support/own_root.sh, which binds a fresh folder
# (build/roots/NAME) over the compiled-in root for that test and its children
# alone; its PostgreSQL runs get a database of their own (kw_NAME). Elsewhere
# those tests share the compiled-in root and the database "keywarden" and
# take the lock target_root, one at a time.
execute_process(COMMAND unshare --mount --propagation private true
  RESULT_VARIABLE own_roots_rc OUTPUT_QUIET ERROR_QUIET)
if(own_roots_rc EQUAL 0)
  set(KEYWARDEN_OWN_ROOTS ON)
  message(STATUS "Tests: each test that uses the package root gets its own (mount namespaces)")
else()
  set(KEYWARDEN_OWN_ROOTS OFF)
  message(STATUS "Tests: no mount namespaces here; tests that use the package root run one at a time")
endif()

# Sets OUT to the command prefix that runs test NAME with a root of its own
# (empty without own roots). With DATABASE, the test also gets its own
# PostgreSQL database, and OUT_DATABASE its libpq connection text.
function(keywarden_root_launcher out name)
  cmake_parse_arguments(KR "DATABASE" "" "" ${ARGN})
  set(database "${KEYWARDEN_TEST_DATABASE}")
  if(KEYWARDEN_OWN_ROOTS)
    set(prefix sh ${CMAKE_SOURCE_DIR}/tests/support/own_root.sh ${KEYWARDEN_TARGET_DIR}
      ${CMAKE_BINARY_DIR}/roots/${name})
    if(KR_DATABASE)
      list(APPEND prefix --database ${KEYWARDEN_PG_DIR}/socket kw_${name})
      set(database "host=${KEYWARDEN_PG_DIR}/socket dbname=kw_${name} user=keywarden")
    endif()
  else()
    set(prefix "")
  endif()
  set(${out} ${prefix} PARENT_SCOPE)
  set(${out}_DATABASE "${database}" PARENT_SCOPE)
endfunction()

# What a test that uses the package root needs beside its launcher: the
# shared root's lock when roots cannot be its own.
function(keywarden_root_test name)
  if(NOT KEYWARDEN_OWN_ROOTS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK target_root)
  endif()
endfunction()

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
  set(launcher "")
  set(launcher_DATABASE "${KEYWARDEN_TEST_DATABASE}")
  if(KT_ROOT)
    if(KT_ONLY_POSTGRES)
      keywarden_root_launcher(launcher ${name} DATABASE)
    else()
      keywarden_root_launcher(launcher ${name})
    endif()
  endif()
  add_test(NAME ${name} COMMAND ${launcher} $<TARGET_FILE:${name}>)
  set(env "TZ=UTC")
  if(KEYWARDEN_SANITIZE)
    list(APPEND env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1" "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 600
    SKIP_REGULAR_EXPRESSION "keywarden-test: [0-9]+ test\\(s\\) skipped, none failed")
  if(KT_ROOT)
    keywarden_root_test(${name})
    if(TARGET keywarden_root_support)
      add_dependencies(${name} KOVA.OAUTH)
    endif()
  endif()
  if(KT_ONLY_POSTGRES)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "${env};KEYWARDEN_TEST_DATABASE=${launcher_DATABASE}"
      FIXTURES_REQUIRED postgres)
  endif()
  if(KT_POSTGRES AND KEYWARDEN_POSTGRES_TESTS)
    keywarden_root_launcher(pg_launcher ${name}_postgres DATABASE)
    add_test(NAME ${name}_postgres COMMAND ${pg_launcher} $<TARGET_FILE:${name}>)
    set_tests_properties(${name}_postgres PROPERTIES
      ENVIRONMENT "${env};KEYWARDEN_TEST_DATABASE=${pg_launcher_DATABASE}" TIMEOUT 600
      SKIP_REGULAR_EXPRESSION "keywarden-test: [0-9]+ test\\(s\\) skipped, none failed"
      FIXTURES_REQUIRED postgres)
    keywarden_root_test(${name}_postgres)
  endif()
endfunction()
