# keywarden_test(NAME SOURCES src... [LIBS lib...] [ROOT])
# One GoogleTest binary run as one CTest test. ROOT marks a test that uses the
# compiled-in package root; such tests never run at the same time. A binary
# whose tests passed except some that were skipped shows as "Skipped" (see
# tests/support/test_main.cpp).
# Every binary also gets J() of tests/support/test_json.h.
add_library(keywarden_test_main STATIC ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/test_json.cpp)
target_include_directories(keywarden_test_main PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(keywarden_test_main PUBLIC GTest::gtest GTest::gmock keywarden_base)

function(keywarden_test name)
  cmake_parse_arguments(KT "ROOT" "" "SOURCES;LIBS" ${ARGN})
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
endfunction()
