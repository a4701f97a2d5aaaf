# The heavy common headers (standard library, fmt, nlohmann-json, GoogleTest)
# are parsed once per build into two precompiled headers that every module and
# test program reuses. The holder targets link what the modules link, so the
# compile definitions the headers see match everywhere.
option(BRENWICK_PCH "Reuse precompiled common headers across targets" ON)
function(brenwick_precompiled_headers)
  if(NOT BRENWICK_PCH)
    return()
  endif()
  set(dir ${CMAKE_SOURCE_DIR}/cmake/pch)
  add_library(brenwick_pch OBJECT ${dir}/empty.cpp)
  target_link_libraries(brenwick_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json PkgConfig::RE2 PkgConfig::UTF8PROC Threads::Threads)
  target_precompile_headers(brenwick_pch PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${dir}/common.hpp>)
  if(BUILD_TESTING)
    add_library(brenwick_test_pch OBJECT ${dir}/empty.cpp)
    target_link_libraries(brenwick_test_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json PkgConfig::RE2 PkgConfig::UTF8PROC
      GTest::gtest GTest::gmock Threads::Threads)
    target_compile_options(brenwick_test_pch PRIVATE ${BRENWICK_TEST_COMPILE_OPTIONS})
    target_precompile_headers(brenwick_test_pch PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${dir}/tests.hpp>)
  endif()
endfunction()

# brenwick_module(<name> [DEPS <module>...] [LIBS <target>...])
# Builds every .cpp below the calling folder into the static library
# brenwick_<name>. Headers are included as "<name>/<file>.hpp" from src/.
function(brenwick_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS M_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  set(deps "")
  foreach(d IN LISTS M_DEPS)
    list(APPEND deps brenwick_${d})
  endforeach()
  if(srcs)
    add_library(brenwick_${name} STATIC ${srcs})
    target_include_directories(brenwick_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(brenwick_${name} PRIVATE -Wall -Wextra $<$<BOOL:${BRENWICK_WERROR}>:-Werror>)
    target_link_libraries(brenwick_${name} PUBLIC ${deps} ${M_LIBS})
    if(TARGET brenwick_pch)
      target_precompile_headers(brenwick_${name} REUSE_FROM brenwick_pch)
    endif()
  else()
    add_library(brenwick_${name} INTERFACE)
    target_include_directories(brenwick_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(brenwick_${name} INTERFACE ${deps} ${M_LIBS})
  endif()
endfunction()

# brenwick_tests(<module> [SHARDS <n>] [DEPS <module>...] [LIBS <target>...])
# Builds every .cpp in the calling tests/ folder into <module>_tests and
# registers it with CTest. Sources under drivers/ are left out: they are
# programs of their own that the tests start. SHARDS splits a long suite into
# n CTest entries (GoogleTest's own sharding), so that `ctest -j` can run its
# parts side by side instead of waiting on one long program.
function(brenwick_tests name)
  cmake_parse_arguments(T "" "SHARDS" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # Helper programs that tests start (each with its own main) live in drivers/.
  list(FILTER srcs EXCLUDE REGEX "/drivers/")
  set(deps "")
  foreach(d IN LISTS T_DEPS)
    list(APPEND deps brenwick_${d})
  endforeach()
  if(NOT srcs)
    message(STATUS "tests/${name}: no test sources yet")
    return()
  endif()
  # Every test program keeps its state, temporary files and tmux sockets in
  # a private folder of its own.
  add_executable(${name}_tests ${srcs} ${CMAKE_SOURCE_DIR}/tests/support/private_state_dir.cpp)
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name}_tests PRIVATE -Wall -Wextra $<$<BOOL:${BRENWICK_WERROR}>:-Werror>
    ${BRENWICK_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name}_tests PRIVATE ${deps} ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name}_tests PRIVATE
    BRENWICK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    BRENWICK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(TARGET brenwick_test_pch)
    target_precompile_headers(${name}_tests REUSE_FROM brenwick_test_pch)
  endif()
  if(NOT T_SHARDS OR T_SHARDS LESS 2)
    add_test(NAME ${name}_tests COMMAND ${name}_tests WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name}_tests PROPERTIES TIMEOUT 900)
    return()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}_tests_${i} COMMAND ${name}_tests WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name}_tests_${i} PROPERTIES TIMEOUT 900
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()
