# Sanitizer and fuzzing flags for the whole tree. Applied to every target (libraries,
# tests, fuzz targets, benchmarks) so that instrumented code never calls into
# uninstrumented code of ours.
#
#   KORVEL_SANITIZE  AddressSanitizer + UndefinedBehaviorSanitizer
#   KORVEL_TSAN      ThreadSanitizer (excludes KORVEL_SANITIZE; ./test --tsan)
#   KORVEL_FUZZ      libFuzzer (clang): the code of the tree gets the coverage
#                    instrumentation (-fsanitize=fuzzer-no-link; test code does
#                    not, korvel_test_code), the fuzz targets link the libFuzzer
#                    driver (korvel_add_fuzzer). The ASan tree of ./test takes it
#                    with KORVEL_SANITIZE (scripts/configure-asan).
#
# Sanitized builds keep line-level stacks (-g1), all a report needs. The TSan tree
# (GCC) compiles at -O1: about as fast to run as -O2 under the race checker, and
# GCC's -O0 saves little of its compile time. The ASan tree (clang) compiles at
# -O0: with both sanitizers and the fuzzers' coverage clang spends about two
# fifths of a library file's time optimising, which is the largest part a cold
# run can spare, while its tests spend most of their time waiting on processes,
# sockets and timers. Test code (the test programs and their fixtures,
# korvel_test_code) compiles at -O0 in both: most of its compile time goes into
# generating code for the templates of the test and JSON libraries, which -O0
# cuts by about a third to a half.

if(KORVEL_SANITIZE AND KORVEL_TSAN)
  message(FATAL_ERROR "KORVEL_TSAN and KORVEL_SANITIZE exclude each other; build them in separate folders")
endif()

if(KORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KORVEL_TSAN)
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()

if(KORVEL_SANITIZE)
  add_compile_options(-O0 -g1)
elseif(KORVEL_TSAN)
  add_compile_options(-O1 -g1)
endif()

# GCC collects its own garbage each time its heap grows by a third; the
# sanitized test code of one file here takes up to about 1 GB, so it is left to
# grow to 1 GB first, which saves the time of those collections (CI runs two
# compilers at once on a 24 GB machine).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options("SHELL:--param ggc-min-heapsize=1048576")
endif()

# The sanitized trees link with lld (scripts/install-deps installs it):
# their libraries and programs are large with the sanitizers' data, and lld links
# them in about half the time of the default linker. The release tree keeps the
# default one.
if(KORVEL_SANITIZE OR KORVEL_TSAN OR KORVEL_FUZZ)
  find_program(KORVEL_LLD ld.lld)
  if(KORVEL_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(KORVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KORVEL_FUZZ needs clang: CC=clang CXX=clang++ cmake ...")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
