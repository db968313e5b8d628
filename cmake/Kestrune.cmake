# The standard library and {fmt}, which take most of a small module unit's compile, parsed once
# into a header the modules share. In the sanitized test build only: optimised, GCC 12 reports its
# own library's inlined code read from a precompiled header as if it were the project's.
set(KESTRUNE_MODULE_PCH_HEADERS
    <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <set> <sstream> <stdexcept> <string> <string_view> <thread> <vector>
    <fmt/format.h>)
if(KESTRUNE_SANITIZE)
  add_library(kestrune_module_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/module_pch.cpp)
  target_link_libraries(kestrune_module_pch PRIVATE fmt::fmt)
  target_precompile_headers(kestrune_module_pch PRIVATE ${KESTRUNE_MODULE_PCH_HEADERS})
endif()

# kestrune_module(<name> DEPS ... [PCH <header>...] [NO_PCH]): one static library of the *.cpp
# files in the calling folder, its units starting from the modules' shared header; PCH gives the
# module a header of its own with those headers too, NO_PCH none (Qt has its users built otherwise).
# A folder without sources yet gives an interface library, so later modules can link it already.
function(kestrune_module name)
  cmake_parse_arguments(M "NO_PCH" "" "DEPS;PCH" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(kestrune_${name} STATIC ${sources})
    target_include_directories(kestrune_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kestrune_${name} PUBLIC ${M_DEPS})
    if(KESTRUNE_SANITIZE AND M_PCH)
      target_precompile_headers(kestrune_${name} PRIVATE ${KESTRUNE_MODULE_PCH_HEADERS} ${M_PCH})
    elseif(KESTRUNE_SANITIZE AND NOT M_NO_PCH)
      target_precompile_headers(kestrune_${name} REUSE_FROM kestrune_module_pch)
    endif()
  else()
    add_library(kestrune_${name} INTERFACE)
    target_include_directories(kestrune_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kestrune_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# What the tests that start the built agent (AGENT below) hold one at a time. Empty: they run side
# by side, each agent with a station, bus and run folder of its own (its single-instance lock lies
# in the bus folder's parent).
set(KESTRUNE_AGENT_TEST_LOCK)

# kestrune_test(<name> LABELS ... SOURCES ... DEPS ... [LOCKS ...] [AGENT] [SERIAL] [TIMEOUT <s>]
# [COST <n>]): one GoogleTest executable whose cases CTest discovers, labelled by the real peer (or
# module) they need. LOCKS names what its cases must not share with other tests at once; AGENT says
# its cases start the built agent (see KESTRUNE_AGENT_TEST_LOCK). SERIAL runs each case alone (a
# run that loads the machine); TIMEOUT bounds each case, past the test preset's default of 300 s;
# COST ranks a long program's cases first, so a parallel run does not end on them one at a time
# (CTest's own record of last times holds only after a first run).
function(kestrune_test name)
  cmake_parse_arguments(T "AGENT;SERIAL" "TIMEOUT;COST" "LABELS;SOURCES;DEPS;LOCKS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE -fPIC)
  target_precompile_headers(${name} REUSE_FROM kestrune_test_pch)
  # The labels reach the discovered tests through CMake's discovery script, whose list expansions
  # each drop one level of escaping: seven backslashes keep "a;b" two labels, not one or "a" alone.
  string(REPLACE ";" "\\\\\\\\\\\\\\;" labels "${T_LABELS}")
  if(T_AGENT)
    list(APPEND T_LOCKS ${KESTRUNE_AGENT_TEST_LOCK})
  endif()
  set(locks)
  if(T_LOCKS)
    # The locks reach the discovery inside a list, one expansion more: one backslash more.
    string(REPLACE ";" "\\\\\\\\\\\\\\\\;" locks "${T_LOCKS}")
    set(locks RESOURCE_LOCK "${locks}")
  endif()
  set(extra)
  if(T_SERIAL)
    list(APPEND extra RUN_SERIAL TRUE)
  endif()
  if(T_TIMEOUT)
    list(APPEND extra TIMEOUT ${T_TIMEOUT})
  endif()
  if(T_COST)
    list(APPEND extra COST ${T_COST})
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${labels}" ${locks} ${extra}
                       DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST)
endfunction()

# kestrune_add_subfolders(<glob>): adds every folder matching the glob once it has a
# CMakeLists.txt, so a new test, peer or benchmark folder needs no edit elsewhere.
function(kestrune_add_subfolders pattern)
  file(GLOB dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${pattern})
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
