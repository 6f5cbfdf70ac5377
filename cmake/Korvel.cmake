# Helpers shared by every folder.
#
# korvel_library(NAME [SHARED|STATIC] DIR <dir> [SUBDIRS ...] [LIBS ...] [TEST_LIBS ...])
#   Builds every *.cpp directly in <dir>, and directly in each of its SUBDIRS
#   (folder names below <dir>), into library NAME (sources are globbed so adding a
#   file needs no CMake edit). If <dir>/tests holds *_test.cpp files they
#   form the executable NAME_tests, registered with CTest; <dir>/tests/support/*.cpp
#   form the library NAME_test_support, which other folders' tests may link. If <dir>/fuzz holds
#   *.cpp files, each becomes a fuzz target (see korvel_add_fuzzer).
#
# Include paths are rooted at the repository, so code includes
# "Platform/Dispatch/Queue.h", "Earlink/Transport/NorqEap.h" and so on.

function(korvel_library name)
  cmake_parse_arguments(K "SHARED;STATIC" "DIR" "SUBDIRS;LIBS;TEST_LIBS" ${ARGN})
  if(NOT K_DIR)
    set(K_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${K_DIR}/*.cpp)
  foreach(sub ${K_SUBDIRS})
    file(GLOB sub_srcs CONFIGURE_DEPENDS ${K_DIR}/${sub}/*.cpp)
    list(APPEND srcs ${sub_srcs})
  endforeach()
  set(kind STATIC)
  if(K_SHARED)
    set(kind SHARED)
  endif()
  if(srcs)
    add_library(${name} ${kind} ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${K_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${K_LIBS})
  endif()

  if(KORVEL_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${K_DIR}/tests/*_test.cpp)
    file(GLOB test_support CONFIGURE_DEPENDS ${K_DIR}/tests/support/*.cpp)
    # Test support with sources becomes a library of its own, NAME_test_support,
    # so that the tests of a layer above can use the same fixtures (they include
    # "support/..." as this folder's tests do).
    if(test_support)
      add_library(${name}_test_support STATIC ${test_support})
      target_include_directories(${name}_test_support PUBLIC ${K_DIR}/tests)
      target_link_libraries(${name}_test_support PUBLIC ${name} ${K_TEST_LIBS} GTest::gmock GTest::gtest)
    endif()
    if(tests)
      add_executable(${name}_tests ${tests})
      target_include_directories(${name}_tests PRIVATE ${K_DIR}/tests)
      target_link_libraries(${name}_tests PRIVATE ${name} ${K_TEST_LIBS} GTest::gmock GTest::gtest_main)
      if(test_support)
        target_link_libraries(${name}_tests PRIVATE ${name}_test_support)
      endif()
      # ctest lists each rebuilt test program's tests before it runs any; a
      # sanitizer build on a loaded machine can take longer to list them than
      # the 5 s CMake allows by default, and ctest then runs nothing at all.
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                           PROPERTIES TIMEOUT 120 LABELS ${name})
    endif()
  endif()

  file(GLOB fuzzers CONFIGURE_DEPENDS ${K_DIR}/fuzz/*.cpp)
  foreach(f ${fuzzers})
    get_filename_component(fname ${f} NAME_WE)
    korvel_add_fuzzer(${fname} ${f} ${name} ${K_TEST_LIBS})
  endforeach()
endfunction()

# korvel_add_fuzzer(NAME SOURCE LIBS...)
#   With KORVEL_FUZZ (clang) the target links libFuzzer and lands in <build>/fuzz/,
#   where scripts/fuzz-all finds it (the libraries carry the coverage instrumentation,
#   cmake/Instrumentation.cmake). Otherwise it links a small driver that replays
#   every file of <source dir>/corpus/<NAME>/ once, and the replay is a CTest test,
#   so the seed inputs run in every build.
function(korvel_add_fuzzer fname source)
  get_filename_component(fdir ${source} DIRECTORY)
  if(KORVEL_FUZZ)
    add_executable(${fname} ${source})
    target_compile_options(${fname} PRIVATE -fsanitize=fuzzer)
    target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${fname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  else()
    add_executable(${fname} ${source} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    if(KORVEL_TESTS)
      add_test(NAME ${fname}.replay COMMAND ${fname} ${fdir}/corpus/${fname})
    endif()
  endif()
  target_link_libraries(${fname} PRIVATE ${ARGN})
endfunction()

# korvel_test_support(NAME DIR <dir> [LIBS ...])
#   A static library of test helpers built from every *.cpp in <dir>, linked by
#   the tests of several folders (name it in their TEST_LIBS). Nothing is built
#   without KORVEL_TESTS.
function(korvel_test_support name)
  cmake_parse_arguments(K "" "DIR" "LIBS" ${ARGN})
  if(NOT KORVEL_TESTS)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${K_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${K_LIBS})
endfunction()

# The fake update server (cpp-httplib on 127.0.0.1) and test-time signing keys,
# for the tests of the HTTP client, the updater and the server client. It lives
# with the server client's tests but does not need that library.
if(KORVEL_TESTS AND EXISTS ${PROJECT_SOURCE_DIR}/Cloudkeeper/tests/support/FakeUpdateServer)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  korvel_test_support(FakeUpdateServer DIR ${PROJECT_SOURCE_DIR}/Cloudkeeper/tests/support/FakeUpdateServer
                      LIBS PkgConfig::HTTPLIB OpenSSL::Crypto Threads::Threads PlatformTestSupport)
endif()
