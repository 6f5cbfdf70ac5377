# Helpers shared by every folder.
#
# korvel_library(NAME [SHARED|STATIC] [CASE_PROCESSES] [GUI] DIR <dir> [SUBDIRS ...] [LIBS ...] [TEST_LIBS ...])
#   Builds every *.cpp directly in <dir>, and directly in each of its SUBDIRS
#   (folder names below <dir>), into library NAME (sources are globbed so adding a
#   file needs no CMake edit). If <dir>/tests holds *_test.cpp files they
#   form the executable NAME_tests, one CTest test (CASE_PROCESSES: a test per case,
#   see below); <dir>/tests/support/*.cpp
#   form the library NAME_test_support, which other folders' tests may link. If <dir>/fuzz holds
#   *.cpp files, each becomes a fuzz target (see korvel_add_fuzzer).
#
#   GUI: the library runs Qt's widgets or the web engine. The race checker leaves
#   such libraries out (neither toolkit is built with it, so its reports from
#   inside them say nothing about our code, and the web engine's own processes do
#   not start under it); the test programs of every other library are written to
#   the list the TSan run of ./test takes (korvel_write_race_checked_list). The
#   GUI libraries and their folders are listed too (korvel_write_gui_list).
#
#   A library is shared unless STATIC is given, so that a process holds one copy
#   of each library of ours however many of our shared libraries link it.
#
#   Every library NAME also has a static twin NAME_static (built only when a
#   program links it): the same objects in an archive, whose link interface is
#   NAME's with each library of ours replaced by its twin, and the twins of the
#   libraries named SHARED linked whole (they hold static registrations that
#   nothing names). A program that links twins holds one copy of every
#   library of ours in its own file and loads none of our shared libraries (the
#   device service, for its resident memory).
#
# Include paths are rooted at the repository, so code includes
# "Platform/Dispatch/Queue.h", "Earlink/Transport/NorqEap.h" and so on.

# A test program that starts a web engine (the page's tests, and the system tests
# that run the application) counts as this many of ctest's parallel jobs: each
# engine starts processes of its own (a zygote, a renderer, the network service)
# and its first page load is busy for several seconds of processor time. ./test
# runs twice as many tests at a time as there are cores, so on 2 cores one such
# program runs at a time, beside one other test, and on 8 cores five do.
set(KORVEL_WEB_ENGINE_PROCESSORS 3)

# This folder, for the sources the helpers add (a small tree that includes this
# file from elsewhere, cmake/tests/, finds them too).
set(_korvel_cmake_dir ${CMAKE_CURRENT_LIST_DIR})

function(korvel_library name)
  cmake_parse_arguments(K "SHARED;STATIC;CASE_PROCESSES;GUI" "DIR" "SUBDIRS;LIBS;TEST_LIBS" ${ARGN})
  if(NOT K_DIR)
    set(K_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(K_GUI)
    set_property(GLOBAL APPEND PROPERTY KORVEL_GUI_LIBRARIES "${name} ${K_DIR}")
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${K_DIR}/*.cpp)
  foreach(sub ${K_SUBDIRS})
    file(GLOB sub_srcs CONFIGURE_DEPENDS ${K_DIR}/${sub}/*.cpp)
    list(APPEND srcs ${sub_srcs})
  endforeach()
  # Our libraries are shared unless asked otherwise: a static library linked into
  # two shared libraries of ours (or into one and the program) would put two copies
  # of its code and state into one process.
  set(kind SHARED)
  if(K_STATIC)
    set(kind STATIC)
  endif()
  if(srcs)
    add_library(${name} ${kind} ${srcs})
    # Named SHARED: the twin is linked whole (see below), for its static registrations.
    set_target_properties(${name} PROPERTIES KORVEL_TWIN_WHOLE ${K_SHARED})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${K_LIBS})
    # Every function and object in a section of its own, so that a program linking
    # the twin with --gc-sections keeps only what it reaches. Sanitizer builds,
    # where memory is not measured, keep their objects (and compiler cache) as
    # they are.
    if(NOT KORVEL_SANITIZE AND NOT KORVEL_TSAN AND NOT KORVEL_FUZZ)
      target_compile_options(${name} PRIVATE -ffunction-sections -fdata-sections)
    endif()
    _korvel_precompiled_headers(${name} library)
    _korvel_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${K_LIBS})
  endif()
  if(srcs)
    add_library(${name}_static STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${name}>)
  else()
    add_library(${name}_static INTERFACE)
  endif()
  # Folders may add links to NAME after this call: the twin's interface is copied
  # once the whole tree is read (a deferred call's arguments are expanded when it
  # runs, so the name goes in as text).
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _korvel_static_twin_interface [[${name}]])")

  if(KORVEL_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${K_DIR}/tests/*_test.cpp)
    file(GLOB test_support CONFIGURE_DEPENDS ${K_DIR}/tests/support/*.cpp)
    # Test support with sources becomes a library of its own, NAME_test_support,
    # so that the tests of a layer above can use the same fixtures (they include
    # "support/..." as this folder's tests do).
    if(test_support)
      add_library(${name}_test_support STATIC ${test_support})
      korvel_test_code(${name}_test_support)
      target_include_directories(${name}_test_support PUBLIC ${K_DIR}/tests)
      target_link_libraries(${name}_test_support PUBLIC ${name} ${K_TEST_LIBS} GTest::gmock GTest::gtest)
    endif()
    if(tests)
      add_executable(${name}_tests ${tests})
      korvel_test_code(${name}_tests)
      target_include_directories(${name}_tests PRIVATE ${K_DIR}/tests)
      target_link_libraries(${name}_tests PRIVATE ${name} ${K_TEST_LIBS} GTest::gmock GTest::gtest_main)
      if(test_support)
        target_link_libraries(${name}_tests PRIVATE ${name}_test_support)
      endif()
      # The program is one CTest test: its cases run one after another in one
      # process. A sanitized process spends about a quarter of a second of
      # processor starting and ending (the loader, the sanitizers' globals, the
      # leak check at exit), more than most cases take, so a process per case
      # made the test runs several times slower on a small machine. One case:
      # GTEST_FILTER=Suite.Case ctest -R NAME_tests (or the program's
      # --gtest_filter). gtest reports skipped cases in the output and passes.
      #
      # CASE_PROCESSES: each case is a CTest test of its own, in a process of its
      # own, for tests that fork and go on running in the child, which the race
      # checker allows only in a process that has started no thread yet. ctest
      # lists the cases of each rebuilt program before it runs any (allowed 120 s:
      # a sanitized build on a loaded machine can take longer than CMake's 5 s).
      if(K_CASE_PROCESSES)
        gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                             PROPERTIES TIMEOUT 120 LABELS ${name})
      else()
        add_test(NAME ${name}_tests COMMAND ${name}_tests)
        set_tests_properties(${name}_tests PROPERTIES TIMEOUT 900 LABELS ${name})
      endif()
      if(NOT K_GUI)
        set_property(GLOBAL APPEND PROPERTY KORVEL_RACE_CHECKED ${name})
      endif()
    endif()
  endif()

  # Fuzz targets (and their seed replays, which are tests) are built with the tests
  # or for fuzzing. They link the test libraries; a fuzz tree builds no tests, so
  # there they link only those the whole tree defines (not the test fixtures),
  # chosen once every folder has been read.
  if(KORVEL_TESTS OR KORVEL_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${K_DIR}/fuzz/*.cpp)
    foreach(f ${fuzzers})
      get_filename_component(fname ${f} NAME_WE)
      if(KORVEL_TESTS)
        korvel_add_fuzzer(${fname} ${f} ${name} ${K_TEST_LIBS})
      else()
        korvel_add_fuzzer(${fname} ${f} ${name})
        cmake_language(EVAL CODE
          "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _korvel_link_defined [[${fname}]] ${K_TEST_LIBS})")
      endif()
    endforeach()
  endif()
endfunction()

# korvel_write_race_checked_list()
#   Writes <build>/race-checked-tests.txt: a line per library that has tests and is
#   not named GUI, "LABEL TARGET" (its tests' CTest label and its test program).
#   ./test --tsan builds those programs in the TSan tree and runs the tests with
#   those labels, so a library's tests join the race checker where the library is
#   defined. Called once every folder has been read.
function(korvel_write_race_checked_list)
  get_property(names GLOBAL PROPERTY KORVEL_RACE_CHECKED)
  list(SORT names)
  set(text "# The test programs the race checker runs (./test --tsan): label, target.\n")
  foreach(name IN LISTS names)
    string(APPEND text "${name} ${name}_tests\n")
  endforeach()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/race-checked-tests.txt CONTENT "${text}")
endfunction()

# korvel_write_gui_list()
#   Writes <build>/gui-libraries.txt: a line per library named GUI, "NAME FOLDER"
#   (the folder of its sources, tests and programs). scripts/check-compile-alone
#   counts the files it checked there. Called once every folder has been read.
function(korvel_write_gui_list)
  get_property(entries GLOBAL PROPERTY KORVEL_GUI_LIBRARIES)
  list(SORT entries)
  set(text "# The libraries named GUI (korvel_library): name, folder.\n")
  foreach(entry IN LISTS entries)
    string(APPEND text "${entry}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/gui-libraries.txt CONTENT "${text}")
endfunction()

# Links `target` with each of the libraries named after it that the tree defines.
function(_korvel_link_defined target)
  foreach(lib IN LISTS ARGN)
    if(TARGET ${lib})
      target_link_libraries(${target} PRIVATE ${lib})
    endif()
  endforeach()
endfunction()

# The link interface of NAME_static (see korvel_library): NAME's links with each
# library of ours that has a twin replaced by it, shared ones linked whole; NAME's
# include folders, definitions and options.
function(_korvel_static_twin_interface name)
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(links ${name} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(links ${name} LINK_LIBRARIES)
  endif()
  set(mapped)
  foreach(item IN LISTS links)
    if(item AND TARGET ${item}_static)
      get_target_property(item_whole ${item} KORVEL_TWIN_WHOLE)
      if(item_whole)
        list(APPEND mapped "$<LINK_LIBRARY:WHOLE_ARCHIVE,${item}_static>")
      else()
        list(APPEND mapped ${item}_static)
      endif()
    elseif(item)
      list(APPEND mapped ${item})
    endif()
  endforeach()
  set_property(TARGET ${name}_static PROPERTY INTERFACE_LINK_LIBRARIES ${mapped})
  foreach(p INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS)
    get_target_property(value ${name} ${p})
    if(value)
      set_property(TARGET ${name}_static PROPERTY ${p} ${value})
    endif()
  endforeach()
endfunction()

# korvel_add_fuzzer(NAME SOURCE LIBS...)
#   With KORVEL_FUZZ (clang) the target links libFuzzer and lands in <build>/fuzz/,
#   where scripts/fuzz-all finds it (the libraries carry the coverage instrumentation,
#   cmake/Instrumentation.cmake). Otherwise it links a small driver that replays
#   every file of <source dir>/corpus/<NAME>/ once. With the tests, the replay is a
#   CTest test (NAME.replay), so the seed inputs run in every build: with libFuzzer
#   the target itself replays them (-runs=0: every seed once, and the empty input,
#   no fuzzing).
function(korvel_add_fuzzer fname source)
  get_filename_component(fdir ${source} DIRECTORY)
  if(KORVEL_FUZZ)
    add_executable(${fname} ${source})
    target_compile_options(${fname} PRIVATE -fsanitize=fuzzer)
    target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${fname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  else()
    # The replay driver is compiled once for all fuzz targets (it includes only
    # standard headers, so no target's flags change it).
    if(NOT TARGET KorvelFuzzReplayMain)
      add_library(KorvelFuzzReplayMain OBJECT ${_korvel_cmake_dir}/fuzz_replay_main.cpp)
    endif()
    add_executable(${fname} ${source} $<TARGET_OBJECTS:KorvelFuzzReplayMain>)
    _korvel_precompiled_headers(${fname} library)
  endif()
  if(KORVEL_TESTS)
    korvel_fuzz_replay(${fname} ${fdir})
  endif()
  target_link_libraries(${fname} PRIVATE ${ARGN})
endfunction()

# korvel_fuzz_replay(NAME DIR)
#   The CTest test NAME.replay: the fuzz target NAME runs every file of
#   DIR/corpus/NAME/ once, and the empty input.
function(korvel_fuzz_replay fname fdir)
  if(KORVEL_FUZZ)
    add_test(NAME ${fname}.replay COMMAND ${fname} -runs=0 ${fdir}/corpus/${fname})
  else()
    add_test(NAME ${fname}.replay COMMAND ${fname} ${fdir}/corpus/${fname})
  endif()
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
  korvel_test_code(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${K_LIBS})
endfunction()

# korvel_test_code(TARGET)
#   TARGET is test code: in the sanitized trees it compiles without optimisation
#   (see Instrumentation.cmake), after the tree's own level, and without the fuzzers'
#   coverage instrumentation (no fuzz target runs it).
#   Its sources compile in batches (_korvel_unity), with the tree's precompiled
#   test headers (_korvel_precompiled_headers).
function(korvel_test_code target)
  if(KORVEL_SANITIZE OR KORVEL_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(KORVEL_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  _korvel_unity(${target})
  _korvel_precompiled_headers(${target} test)
endfunction()

# _korvel_unity(TARGET)
#   TARGET's sources compile in batches of KORVEL_UNITY_BATCH files (a unity build):
#   the inline and template code of the headers they share (the JSON library's
#   above all, which the sanitizers make costly to generate) is compiled once per
#   batch rather than once per file. A file that cannot share a batch (it defines
#   a name that another file of the target defines too, in an anonymous namespace
#   or as static) is named in its folder's CMakeLists.txt with
#   set_source_files_properties(FILE PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON).
#   KORVEL_UNITY=OFF compiles file by file.
function(_korvel_unity target)
  if(KORVEL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KORVEL_UNITY_BATCH})
    # GCC takes a batched file for a header and warns when one of its classes has
    # a member of a type from its own anonymous namespace; in one translation unit
    # that is no fault.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# _korvel_precompiled_headers(TARGET library|test)
#   Most of a file's compile time here goes into the headers of the JSON and test
#   libraries and the standard library, which nearly every file includes (through
#   Platform/Archive/Archive.h, the root of the message and error types, and
#   gtest). They are compiled once per tree and kind: the target KorvelPch_library
#   holds them for the libraries, KorvelPch_test (with gtest) for the test code,
#   and every library or test target reuses the one of its kind (REUSE_FROM),
#   whose flags it shares (-fPIC, the tree's optimisation; test code adds -O0).
#   GCC checks a reused header against the file's flags and, when they differ,
#   compiles the headers as usual (-Winvalid-pch says so). Clang refuses a file
#   whose definitions differ from the header's, so with clang (the ASan tree) each
#   library of several files precompiles the headers for itself, and the
#   single-file fuzz targets take none. KORVEL_PCH=OFF turns them off.
set(_korvel_pch_std <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
                    <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
                    <set> <sstream> <string> <string_view> <thread> <unordered_map> <utility> <vector>)
function(_korvel_precompiled_headers target kind)
  if(NOT KORVEL_PCH)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    get_target_property(type ${target} TYPE)
    get_target_property(sources ${target} SOURCES)
    list(LENGTH sources count)
    if(NOT type STREQUAL "EXECUTABLE" AND count GREATER 2)
      target_precompile_headers(${target} PRIVATE ${_korvel_pch_std} <nlohmann/json.hpp>)
      if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        # The header's time stamp out of the file, so that ccache can reuse it.
        target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
      endif()
    endif()
    return()
  endif()
  set(host KorvelPch_${kind})
  if(NOT TARGET ${host})
    add_library(${host} OBJECT ${_korvel_cmake_dir}/pch_host.cpp)
    target_link_libraries(${host} PRIVATE nlohmann_json::nlohmann_json)
    set(headers ${_korvel_pch_std} <nlohmann/json.hpp>)
    if(kind STREQUAL "test")
      target_link_libraries(${host} PRIVATE GTest::gtest)
      list(APPEND headers <gtest/gtest.h>)
      if(KORVEL_SANITIZE OR KORVEL_TSAN)
        target_compile_options(${host} PRIVATE -O0)
      endif()
    elseif(NOT KORVEL_SANITIZE AND NOT KORVEL_TSAN AND NOT KORVEL_FUZZ)
      target_compile_options(${host} PRIVATE -ffunction-sections -fdata-sections)
    endif()
    target_precompile_headers(${host} PRIVATE ${headers})
  endif()
  # Executables compile with -fPIE, libraries and the header with -fPIC; GCC takes
  # a header only with the same choice, so executables that take it are compiled
  # -fPIC (the later flag wins), which a position-independent executable links as well.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
  # Test code that does not link gtest (a fixture library) still takes its header.
  if(kind STREQUAL "test")
    target_compile_definitions(${target} PRIVATE GTEST_HAS_PTHREAD=1)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

# korvel_check_link_names()
#   Fails the configuration when a target of the tree links a plain name that is
#   no target: CMake would hand such a name to the linker as a system library, so
#   a misspelt or missing library of ours would surface only at link time, or
#   not at all. Names with "::" are checked by CMake itself; system libraries
#   linked by name are listed here.
function(korvel_check_link_names)
  set(system_libraries ${CMAKE_DL_LIBS})
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      set(links)
      foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        if(property STREQUAL "LINK_LIBRARIES" AND type STREQUAL "INTERFACE_LIBRARY")
          continue()
        endif()
        get_target_property(items ${target} ${property})
        if(items)
          list(APPEND links ${items})
        endif()
      endforeach()
      foreach(item IN LISTS links)
        if(item MATCHES "^(-|/|\\$<|::@)" OR item MATCHES "::" OR TARGET ${item} OR item IN_LIST system_libraries)
          continue()
        endif()
        message(FATAL_ERROR "${target} links \"${item}\", which is no target of this tree")
      endforeach()
    endforeach()
  endwhile()
endfunction()
