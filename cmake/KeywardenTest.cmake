# keywarden_test(NAME SOURCES src... [LIBS lib...] [ARGS arg...] [ROOT]
#                [POSTGRES | ONLY_POSTGRES] [CLUSTER DIR]
#                [SHARDS N] [GROUPS SUFFIX FILTER [SUFFIX FILTER ...]] [COST S])
# One GoogleTest binary run as CTest entries (with ARGS on each command
# line). ROOT marks a test that uses the compiled-in package root: each entry
# gets a root of its own (keywarden_root_launcher below), so entries run in
# parallel. POSTGRES (with ROOT) runs every entry a second time as
# NAME_postgres..., with the store on the tests' own PostgreSQL server
# (tests/postgres), which CTest starts before and stops after the tests that
# need it, each entry in a database of its own. ONLY_POSTGRES runs it on
# PostgreSQL only, as NAME (not registered when KEYWARDEN_POSTGRES_TESTS is
# off). CLUSTER names the server (keywarden_pg_cluster below) when it is not
# the shared one.
# Splitting a long binary: each GROUPS pair runs the tests that FILTER (a
# GoogleTest positive pattern list, "A.*:B.C") selects as NAME_SUFFIX; the
# entry NAME runs all others. SHARDS N splits those others into N entries
# NAME_shard0 .. NAME_shardN-1 (GoogleTest's own sharding, test by test).
# An entry that selects no test fails (tests/support/test_main.cpp), so a
# filter that matches nothing is seen. COST (about the seconds an entry
# takes) makes CTest start the long entries first when it has no timings of
# its own yet, as in a fresh build folder. A binary
# whose tests passed except some that were skipped shows as "Skipped" (see
# tests/support/test_main.cpp).
# Every binary also gets J() of tests/support/test_json.h and the random
# passwords and digests of tests/support/test_secret.h, and AsUser() of
# tests/support/as_user.h.
# The tests' PostgreSQL servers. keywarden_pg_cluster(NAME DIR): a server in
# the pg_cluster.sh folder DIR, started by the test NAME_start before the
# first test that needs the fixture NAME, stopped by NAME_stop after the
# last; KEYWARDEN_PG_DIR_NAME is its folder. "postgres" is the one the tests
# share, each in a database of its own; "postgres_own" belongs to the one
# test that stops and freezes its server, so that it runs beside the others.
option(KEYWARDEN_POSTGRES_TESTS "Also run the store and handler tests on PostgreSQL" ON)
set(KEYWARDEN_PG_DIR ${CMAKE_BINARY_DIR}/pg)
set(KEYWARDEN_TEST_DATABASE "host=${KEYWARDEN_PG_DIR}/socket dbname=keywarden user=keywarden")
macro(keywarden_pg_cluster name dir)
  set(KEYWARDEN_PG_DIR_${name} ${dir})
  add_test(NAME ${name}_start COMMAND sh ${CMAKE_SOURCE_DIR}/tests/postgres/pg_cluster.sh start ${dir})
  add_test(NAME ${name}_stop COMMAND sh ${CMAKE_SOURCE_DIR}/tests/postgres/pg_cluster.sh stop ${dir})
  set_tests_properties(${name}_start PROPERTIES FIXTURES_SETUP ${name} TIMEOUT 120)
  set_tests_properties(${name}_stop PROPERTIES FIXTURES_CLEANUP ${name} TIMEOUT 120)
endmacro()
if(KEYWARDEN_POSTGRES_TESTS)
  keywarden_pg_cluster(postgres ${KEYWARDEN_PG_DIR})
  keywarden_pg_cluster(postgres_own ${CMAKE_BINARY_DIR}/pg-own)
endif()

# Own package roots: where this machine lets the tests make private mount
# namespaces (root, as CI runs them), every test that uses the package root
# runs under tests/support/own_root.sh, which mounts a fresh tmpfs over the
# compiled-in root for that test and its children alone (a failed test's
# copy lands in build/roots/NAME); its PostgreSQL runs get a database of
# their own (kw_NAME). Elsewhere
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
# PostgreSQL database (on the server in the folder CLUSTER, by default the
# shared one), and OUT_DATABASE its libpq connection text.
function(keywarden_root_launcher out name)
  cmake_parse_arguments(KR "DATABASE" "CLUSTER" "" ${ARGN})
  if(NOT KR_CLUSTER)
    set(KR_CLUSTER ${KEYWARDEN_PG_DIR})
  endif()
  set(database "host=${KR_CLUSTER}/socket dbname=keywarden user=keywarden")
  if(KEYWARDEN_OWN_ROOTS)
    set(prefix sh ${CMAKE_SOURCE_DIR}/tests/support/own_root.sh ${KEYWARDEN_TARGET_DIR}
      ${CMAKE_BINARY_DIR}/roots/${name})
    if(KR_DATABASE)
      list(APPEND prefix --database ${KR_CLUSTER}/socket kw_${name})
      set(database "host=${KR_CLUSTER}/socket dbname=kw_${name} user=keywarden")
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
  ${CMAKE_SOURCE_DIR}/tests/support/test_json.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_secret.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/as_user.cpp)
target_include_directories(keywarden_test_main PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(keywarden_test_main PUBLIC GTest::gtest GTest::gmock keywarden_base
  PRIVATE OpenSSL::Crypto)

# The entries of a split test. PAIRS is a list SUFFIX VALUE SUFFIX VALUE ...;
# each pair is an entry with the suffix "_SUFFIX" selected by ONE followed by
# VALUE, and the first entry (suffix "-": none) runs the rest, selected by
# REST followed by every VALUE joined with SEP. Without pairs there is one
# entry, suffix "-" and selection "-" (none). Sets OUT_SUFFIXES and
# OUT_SELECTIONS, in the same order.
function(keywarden_test_groups pairs one rest sep out_suffixes out_selections)
  set(suffixes "")
  set(selections "")
  set(values "")
  list(LENGTH pairs words)
  if(words GREATER 0)
    math(EXPR last "${words} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET pairs ${i} suffix)
      list(GET pairs ${j} value)
      list(APPEND suffixes "_${suffix}")
      list(APPEND selections "${one}${value}")
      string(APPEND values "${sep}${value}")
    endforeach()
    string(SUBSTRING "${values}" 1 -1 values)
    list(PREPEND suffixes "-")
    list(PREPEND selections "${rest}${values}")
  else()
    set(suffixes "-")
    set(selections "-")
  endif()
  set(${out_suffixes} "${suffixes}" PARENT_SCOPE)
  set(${out_selections} "${selections}" PARENT_SCOPE)
endfunction()

# Registers one CTest entry NAME running TARGET with ARGS (see keywarden_test).
# STORE is "sqlite" or "postgres"; a PostgreSQL entry gets a database of its
# own on the server in CLUSTER (a pg_cluster.sh folder) whose start fixture
# is FIXTURE.
function(keywarden_gtest_entry name target store root cluster fixture)
  set(launcher "")
  set(database "")
  if(root AND store STREQUAL "postgres")
    keywarden_root_launcher(launcher ${name} DATABASE CLUSTER ${cluster})
    set(database "${launcher_DATABASE}")
  elseif(root)
    keywarden_root_launcher(launcher ${name})
  elseif(store STREQUAL "postgres")
    set(database "host=${cluster}/socket dbname=keywarden user=keywarden")
  endif()
  add_test(NAME ${name} COMMAND ${launcher} $<TARGET_FILE:${target}> ${ARGN})
  set(env "TZ=UTC")
  if(KEYWARDEN_SANITIZE)
    list(APPEND env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1" "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
  if(store STREQUAL "postgres")
    list(APPEND env "KEYWARDEN_TEST_DATABASE=${database}")
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED ${fixture})
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 600
    SKIP_REGULAR_EXPRESSION "keywarden-test: [0-9]+ test\\(s\\) skipped, none failed")
  if(root)
    keywarden_root_test(${name})
  endif()
endfunction()

function(keywarden_test name)
  cmake_parse_arguments(KT "ROOT;POSTGRES;ONLY_POSTGRES" "SHARDS;CLUSTER;COST"
    "SOURCES;LIBS;ARGS;GROUPS" ${ARGN})
  if(KT_ONLY_POSTGRES AND NOT KEYWARDEN_POSTGRES_TESTS)
    return()
  endif()
  add_executable(${name} ${KT_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} keywarden_test_main)
  if(KT_ROOT AND TARGET keywarden_root_support)
    add_dependencies(${name} KOVA.OAUTH)
  endif()
  set(fixture postgres)
  if(KT_CLUSTER)
    set(fixture ${KT_CLUSTER})
  endif()
  set(cluster ${KEYWARDEN_PG_DIR_${fixture}})

  # The entries: each GROUPS pair (SUFFIX FILTER) is NAME_SUFFIX running the
  # tests that FILTER (positive GoogleTest patterns) selects; NAME runs the
  # rest. With SHARDS > 1 each of them is SHARDS entries ..._shardI.
  keywarden_test_groups("${KT_GROUPS}" "--gtest_filter=" "--gtest_filter=-" ":" suffixes filters)
  if(NOT KT_SHARDS)
    set(KT_SHARDS 1)
  endif()
  set(shard_suffixes "")
  if(KT_SHARDS GREATER 1)
    math(EXPR last "${KT_SHARDS} - 1")
    foreach(i RANGE 0 ${last})
      list(APPEND shard_suffixes "_shard${i}")
    endforeach()
  else()
    set(shard_suffixes "-")
  endif()

  set(stores "")
  if(NOT KT_ONLY_POSTGRES)
    list(APPEND stores sqlite)
  endif()
  if(KT_ONLY_POSTGRES OR (KT_POSTGRES AND KEYWARDEN_POSTGRES_TESTS))
    list(APPEND stores postgres)
  endif()
  foreach(store ${stores})
    set(base ${name})
    if(store STREQUAL "postgres" AND NOT KT_ONLY_POSTGRES)
      set(base ${name}_postgres)
    endif()
    foreach(suffix filter IN ZIP_LISTS suffixes filters)
      if(suffix STREQUAL "-")
        set(suffix "")
      endif()
      if(filter STREQUAL "-")
        set(filter "")
      endif()
      set(index 0)
      foreach(shard ${shard_suffixes})
        if(shard STREQUAL "-")
          set(shard "")
        endif()
        set(entry ${base}${suffix}${shard})
        keywarden_gtest_entry(${entry} ${name} ${store} "${KT_ROOT}" ${cluster} ${fixture}
          ${KT_ARGS} ${filter})
        if(KT_COST)
          set_tests_properties(${entry} PROPERTIES COST ${KT_COST})
        endif()
        if(KT_SHARDS GREATER 1)
          get_test_property(${entry} ENVIRONMENT env)
          set_tests_properties(${entry} PROPERTIES ENVIRONMENT
            "${env};GTEST_TOTAL_SHARDS=${KT_SHARDS};GTEST_SHARD_INDEX=${index}")
          math(EXPR index "${index} + 1")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

# keywarden_node_test(NAME FILE file [ENVIRONMENT var=value...] [FIXTURES fixture...]
#                     [TIMEOUT seconds] [GROUPS SUFFIX GROUP [SUFFIX GROUP ...]]
#                     [COST seconds])
# A node --test file run against the compiled-in package root, with a root
# of its own per entry. Each GROUPS pair runs the file's test group GROUP
# (group() of tests/browser/harness.mjs) as NAME_SUFFIX; NAME runs every
# other group. Each entry starts its own server and browser. COST as for
# keywarden_test.
function(keywarden_node_test name)
  cmake_parse_arguments(KN "" "FILE;TIMEOUT;COST" "ENVIRONMENT;FIXTURES;GROUPS" ${ARGN})
  if(NOT KN_TIMEOUT)
    set(KN_TIMEOUT 300)
  endif()
  keywarden_test_groups("${KN_GROUPS}" "KEYWARDEN_TEST_GROUP=" "KEYWARDEN_TEST_EXCEPT=" ","
    suffixes selections)
  set(entries "")
  foreach(suffix ${suffixes})
    if(suffix STREQUAL "-")
      list(APPEND entries ${name})
    else()
      list(APPEND entries ${name}${suffix})
    endif()
  endforeach()
  foreach(entry selection IN ZIP_LISTS entries selections)
    keywarden_root_launcher(launcher ${entry})
    add_test(NAME ${entry}
      COMMAND ${launcher} ${KEYWARDEN_NODE} --test --test-reporter=tap --test-concurrency=1
        ${KN_FILE})
    set(env ${KN_ENVIRONMENT})
    if(NOT selection STREQUAL "-")
      list(APPEND env "${selection}")
    endif()
    set_tests_properties(${entry} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${KN_TIMEOUT})
    if(KN_FIXTURES)
      set_tests_properties(${entry} PROPERTIES FIXTURES_REQUIRED "${KN_FIXTURES}")
    endif()
    if(KN_COST)
      set_tests_properties(${entry} PROPERTIES COST ${KN_COST})
    endif()
    keywarden_root_test(${entry})
  endforeach()
endfunction()
