# suite_module(<name> [DEPS libs...] [TEST_DEPS libs...] [EXCLUDE files...]
#              [SUBDIRS folders...])
#
# Turns the current folder into one static library <name> built from every
# *.cc in it that is not a test (*_test.cc) or benchmark (*_benchmark.cc), and
# one GoogleTest executable <name>_test from every *_test.cc, registered with
# CTest. Folders add files without touching their CMakeLists.txt. The sources
# of every folder named under SUBDIRS (relative to the current one, without a
# CMakeLists.txt of their own) join the same library, test and benchmark, so
# code in those folders may refer to each other in both directions.
function(suite_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE;SUBDIRS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  foreach(subdir ${ARG_SUBDIRS})
    file(GLOB sub_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${subdir}/*.cc)
    list(APPEND all_sources ${sub_sources})
  endforeach()
  set(lib_sources "")
  set(test_sources "")
  set(bench_sources "")
  foreach(src ${all_sources})
    get_filename_component(fname ${src} NAME)
    if(fname IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    if(fname MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    elseif(fname MATCHES "_benchmark\\.cc$")
      list(APPEND bench_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(test_sources)
    suite_add_test(${name}_test SOURCES ${test_sources} LIBS ${name} ${ARG_TEST_DEPS})
  endif()
  # The benchmark library supplies main(), so a module may have several
  # benchmark files.
  if(bench_sources AND TARGET benchmark::benchmark_main)
    add_executable(${name}_benchmark ${bench_sources})
    target_link_libraries(${name}_benchmark PRIVATE ${name} ${ARG_TEST_DEPS}
                          benchmark::benchmark_main)
  endif()
endfunction()

# suite_add_test(<name> SOURCES files... LIBS libs...)
#
# One GoogleTest executable whose test cases CTest lists when the tests run.
# Every test may use Mesa's CPU Vulkan device as its GPU.
function(suite_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # Tests that read committed files find the source tree here (__FILE__ may
  # be relative when the compiler cache rewrites paths).
  target_compile_definitions(${name} PRIVATE SUITE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             SUITE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "CORVANE_ALLOW_CPU_GPU=1"
               TIMEOUT 600)
endfunction()
