# kestrune_module(<name> SOURCES ... DEPS ...): one static library per src/ folder.
function(kestrune_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kestrune_${name} STATIC ${M_SOURCES})
  target_include_directories(kestrune_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kestrune_${name} PUBLIC ${M_DEPS})
endfunction()

# kestrune_test(<name> LABELS ... SOURCES ... DEPS ...): one GoogleTest executable whose
# cases CTest discovers, labelled by the real peer (or module) they need.
function(kestrune_test name)
  cmake_parse_arguments(T "" "" "LABELS;SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()
