# Helpers that every engine, sound-engine and game folder uses to declare its
# targets. Engine libraries are OBJECT libraries so that their static
# initialisers (symbol constants, registrations, the memory system) always
# reach the programs and tests that use them; a final binary links the whole
# closure of its engine libraries directly.

set(ZYR_LIBS_DIR ${PROJECT_SOURCE_DIR}/src/engine/libs)
set(ZYR_SRC_DIR ${PROJECT_SOURCE_DIR}/src)

# Leak-checker options of tests that open the system's GL driver: its allocations kept for the life of the
# process are suppressed, and the checker does not track the driver's dynamic thread-local blocks. The driver
# loads and unloads modules with thread-local storage (more so with a warm shader cache), and the tracked blocks
# of an unloaded module send the checker's own thread to a stale address, aborting a run whose tests all passed.
set(ZYR_GL_LSAN_OPTIONS "suppressions=${PROJECT_SOURCE_DIR}/src/engine/libs/gs/platform/mesa_leaks.supp:intercept_tls_get_addr=0")

# Source paths in error records (__FILE__) are written relative to the project root, whether the compiler sees
# them absolute or, through ccache's base_dir, relative to the build folder.
file(RELATIVE_PATH ZYR_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
string(REGEX REPLACE "/$" "" ZYR_SOURCE_FROM_BUILD "${ZYR_SOURCE_FROM_BUILD}")
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
if(ZYR_SOURCE_FROM_BUILD)
  add_compile_options(-fmacro-prefix-map=${ZYR_SOURCE_FROM_BUILD}/=)
endif()

set(ZYR_WARNINGS -Wall -Wextra)
if(ZYR_WERROR)
  list(APPEND ZYR_WARNINGS -Werror)
endif()

if(ZYR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(ZYR_ASAN=1)
endif()

# ThreadSanitizer builds check the lock-free code; they cannot share a binary with AddressSanitizer.
if(ZYR_TSAN)
  if(ZYR_SANITIZE OR ZYR_BUILD_FUZZ)
    message(FATAL_ERROR "ZYR_TSAN cannot be combined with ZYR_SANITIZE or ZYR_BUILD_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(ZYR_TSAN=1)
endif()

# Fuzzing builds (clang only) instrument every engine library for coverage. Tests and programs are never fuzzed,
# so their own sources go without the coverage hooks, which would only make them slower to compile and link.
set(ZYR_LIBRARY_OPTIONS "")
if(ZYR_BUILD_FUZZ)
  set(ZYR_FUZZ_TARGET_LIST ${CMAKE_BINARY_DIR}/fuzz_targets.txt)
  file(WRITE ${ZYR_FUZZ_TARGET_LIST} "")
  # Undefined behaviour stops the run like any other finding instead of printing and going on.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  set(ZYR_LIBRARY_OPTIONS -fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(ZYR_ASAN=1)
endif()

# The linker: ZYR_LINKER names one for -fuse-ld= (mold, lld, gold, bfd); left empty, mold is taken when installed,
# else lld under clang, else the compiler's default. Every binary links the object files of all the engine
# libraries it uses, so linking is a large share of a build, and mold and lld link many times faster than bfd.
set(ZYR_LINKER "" CACHE STRING "Linker passed as -fuse-ld= (empty: mold if installed, else lld under clang)")
set(zyrLinker "${ZYR_LINKER}")
if(NOT zyrLinker)
  find_program(ZYR_MOLD_PROGRAM ld.mold)
  find_program(ZYR_LLD_PROGRAM ld.lld)
  if(ZYR_MOLD_PROGRAM)
    set(zyrLinker mold)
  elseif(ZYR_LLD_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(zyrLinker lld)
  endif()
endif()
if(zyrLinker)
  add_link_options(-fuse-ld=${zyrLinker})
endif()

# Tests, fuzzers and benchmarks link a memory configuration of their own with
# small engine heaps; programs keep the full-size default of the memory system.
add_library(zyr_small_heaps_config OBJECT ${ZYR_LIBS_DIR}/containers/testing/small_heaps_config.cpp)
target_compile_options(zyr_small_heaps_config PRIVATE ${ZYR_WARNINGS})
target_include_directories(zyr_small_heaps_config PRIVATE ${CMAKE_BINARY_DIR}/include_roots/zyr_containers
                           ${CMAKE_BINARY_DIR}/include_roots/zyr_memory ${CMAKE_BINARY_DIR}/include_roots/zyr_base)

# Every library sees only its own include root and those of the libraries it
# depends on, so an include of a library above it does not compile. A root is a
# folder in the build tree that holds a link to the library's source folder
# under the name its headers are included by ("os/...", "game/qorvale/..."),
# without the folders of other libraries that sit inside it (zyr_make_include_roots
# builds them once every library is declared).
set(ZYR_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include_roots)

# Unity builds (ZYR_UNITY, or ZYR_UNITY_TESTS for test code alone): a library's or a test binary's sources are
# compiled in batches of ZYR_UNITY_BATCH_SIZE (ZYR_UNITY_TEST_BATCH_SIZE for test code),
# one translation unit each, so the headers they share are parsed, and the inline code they share is generated,
# once a batch instead of once a file. Files whose internal names clash with another file's (helpers in anonymous
# namespaces, file-local constants) are compiled alone: those named in cmake/unity_skip.txt and, for one build
# folder only, in <build>/unity_skip.txt (test.sh adds there the files of a batch that failed to compile).
set(ZYR_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per translation unit in a unity build")
# Test code is mostly the same test-framework templates instantiated file after file, so larger batches pay more.
set(ZYR_UNITY_TEST_BATCH_SIZE 16 CACHE STRING "Sources per translation unit of test code in a unity build")
set(ZYR_UNITY_SKIP_LISTS ${PROJECT_SOURCE_DIR}/cmake/unity_skip.txt ${CMAKE_BINARY_DIR}/unity_skip.txt)
set(ZYR_UNITY_SKIPPED "")
if(ZYR_UNITY OR ZYR_UNITY_TESTS)
  foreach(list IN LISTS ZYR_UNITY_SKIP_LISTS)
    if(EXISTS ${list})
      set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
      file(STRINGS ${list} lines REGEX "^[^#]")
      foreach(line IN LISTS lines)
        string(STRIP "${line}" line)
        if(line)
          list(APPEND ZYR_UNITY_SKIPPED ${PROJECT_SOURCE_DIR}/${line})
        endif()
      endforeach()
    endif()
  endforeach()
endif()

# zyr_unity(<target> [TEST_CODE]): compiles <target>'s sources in unity batches when ZYR_UNITY is on, or, for test
# code (tests, benchmarks), when ZYR_UNITY_TESTS is on.
function(zyr_unity target)
  cmake_parse_arguments(ARG "TEST_CODE" "" "" ${ARGN})
  if(NOT ZYR_UNITY AND NOT (ARG_TEST_CODE AND ZYR_UNITY_TESTS))
    return()
  endif()
  # A batch is fixed by the sources' places in the target's list, so a file taken out leaves a gap, and the other
  # batches keep their files; a source in no group is compiled alone.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # g++ takes a source included into a batch for a header and warns of each class there whose base lies in an
  # anonymous namespace (a test fixture with its tests), which is sound in a source of its own.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  set(batchSize ${ZYR_UNITY_BATCH_SIZE})
  if(ARG_TEST_CODE)
    set(batchSize ${ZYR_UNITY_TEST_BATCH_SIZE})
  endif()
  get_target_property(sources ${target} SOURCES)
  set(index 0)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(path MATCHES "\\.(cpp|cc|cxx)$" AND NOT path IN_LIST ZYR_UNITY_SKIPPED)
      math(EXPR batch "${index} / ${batchSize}")
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP batch${batch})
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()

# zyr_library(<name> SOURCES <files...> [DEPS <engine libs...>] [EXTERNAL <system libs...>])
function(zyr_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;EXTERNAL" ${ARGN})
  set(root ${ZYR_INCLUDE_ROOTS}/${name})
  if(ARG_SOURCES)
    add_library(${name} OBJECT ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${ZYR_WARNINGS} ${ZYR_LIBRARY_OPTIONS})
    target_include_directories(${name} PUBLIC ${root})
    zyr_unity(${name})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_EXTERNAL})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_EXTERNAL})
  endif()
  set_property(GLOBAL PROPERTY ZYR_DEPS_${name} "${ARG_DEPS}")
  set_property(GLOBAL APPEND PROPERTY ZYR_LIBRARIES ${name})
  set_property(GLOBAL APPEND PROPERTY ZYR_LIBRARY_FOLDERS ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL PROPERTY ZYR_FOLDER_${name} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# Makes <dest> show <folder> without the folders of other libraries inside it:
# a link to the folder when none sits inside, else a folder of links to its entries.
function(zyr_mirror_folder folder dest)
  get_property(libraryFolders GLOBAL PROPERTY ZYR_LIBRARY_FOLDERS)
  set(holdsLibrary FALSE)
  foreach(other IN LISTS libraryFolders)
    string(FIND "${other}" "${folder}/" at)
    if(at EQUAL 0)
      set(holdsLibrary TRUE)
    endif()
  endforeach()
  # A link left by an earlier configuration is replaced; links are removed, never followed.
  if(IS_SYMLINK ${dest})
    file(REMOVE ${dest})
  endif()
  if(NOT holdsLibrary)
    file(CREATE_LINK ${folder} ${dest} SYMBOLIC)
    return()
  endif()
  file(MAKE_DIRECTORY ${dest})
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${folder}/*)
  foreach(entry IN LISTS entries)
    if(NOT entry IN_LIST libraryFolders)
      get_filename_component(leaf ${entry} NAME)
      zyr_mirror_folder(${entry} ${dest}/${leaf})
    endif()
  endforeach()
endfunction()

# Builds the include root of every declared library; called once, after the last one.
function(zyr_make_include_roots)
  get_property(libraries GLOBAL PROPERTY ZYR_LIBRARIES)
  foreach(name IN LISTS libraries)
    get_property(folder GLOBAL PROPERTY ZYR_FOLDER_${name})
    # Engine libraries are included by their folder under src/engine/libs, the rest by their path under src.
    file(RELATIVE_PATH includedAs ${ZYR_LIBS_DIR} ${folder})
    if(includedAs MATCHES "^\\.\\.")
      file(RELATIVE_PATH includedAs ${ZYR_SRC_DIR} ${folder})
    endif()
    get_filename_component(parent ${ZYR_INCLUDE_ROOTS}/${name}/${includedAs} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    zyr_mirror_folder(${folder} ${ZYR_INCLUDE_ROOTS}/${name}/${includedAs})
  endforeach()
endfunction()

# The include flags a source compiled against <lib> gets: the roots of its whole closure.
function(zyr_include_flags out lib)
  zyr_closure(libs ${lib})
  set(flags "")
  foreach(each IN LISTS libs)
    list(APPEND flags -I${ZYR_INCLUDE_ROOTS}/${each})
  endforeach()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

# zyr_layering_probe(<test name> <lib> <header> FOUND|NOT_FOUND): a CTest test that
# compiles a file including <header> with <lib>'s include roots alone and expects
# the header to be found, or to be missing (an include of a library above <lib>).
function(zyr_layering_probe test lib header expect)
  if(NOT ZYR_BUILD_TESTS)
    return()
  endif()
  set(probe ${CMAKE_BINARY_DIR}/layering_probes/${test}.cpp)
  file(CONFIGURE OUTPUT ${probe} CONTENT "#include \"${header}\"\n")
  zyr_include_flags(flags ${lib})
  add_test(NAME ${test} COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only ${flags} ${probe})
  if(expect STREQUAL "NOT_FOUND")
    string(REPLACE "." "\\." pattern "${header}")
    set_tests_properties(${test} PROPERTIES PASS_REGULAR_EXPRESSION
                         "${pattern}'?:? (No such file or directory|file not found)")
  endif()
endfunction()

# Collects <libs> and every engine library they depend on, in link order.
function(zyr_closure out)
  set(result "")
  set(pending ${ARGN})
  while(pending)
    list(POP_FRONT pending lib)
    if(NOT lib IN_LIST result)
      list(APPEND result ${lib})
      get_property(deps GLOBAL PROPERTY ZYR_DEPS_${lib})
      list(APPEND pending ${deps})
    endif()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# zyr_link(<target> <engine libs...>): links the whole closure directly.
function(zyr_link target)
  zyr_closure(libs ${ARGN})
  target_link_libraries(${target} PRIVATE ${libs})
endfunction()

# zyr_program(<name> SOURCES <files...> LIBS <engine libs...>)
function(zyr_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;EXTERNAL" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZYR_WARNINGS})
  zyr_link(${name} ${ARG_LIBS})
  target_link_libraries(${name} PRIVATE ${ARG_EXTERNAL})
endfunction()

# Test sources share one precompiled header of GoogleTest, GoogleMock and the standard headers they use
# most: it is compiled once, by zyr_test_pch, and every test binary reuses it (the compile flags of test
# binaries are the same, so one header serves them all). ZYR_TEST_PCH=OFF compiles each source alone.
function(zyr_test_pch_host)
  if(TARGET zyr_test_pch)
    return()
  endif()
  add_executable(zyr_test_pch ${PROJECT_SOURCE_DIR}/tools/test_pch/pch_host.cpp)
  target_compile_options(zyr_test_pch PRIVATE ${ZYR_WARNINGS})
  target_link_libraries(zyr_test_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(zyr_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
    <fstream> <functional> <limits> <map> <memory> <random> <set> <sstream> <string> <thread> <utility>
    <vector>)
  zyr_pch_launcher(zyr_test_pch)
endfunction()

# ccache caches sources compiled with a precompiled header only when told to overlook what it cannot see
# through one (macros defined in it, __TIME__ and the like), so targets using one call ccache that way.
function(zyr_pch_launcher target)
  if(ZYR_CCACHE)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
                          "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros;${ZYR_CCACHE}")
  endif()
endfunction()

# zyr_test(<name> SOURCES <files...> LIBS <engine libs...> [LONG <gtest patterns...>]): a GoogleTest
# binary registered with CTest. The tests that match a LONG pattern (whole scenes, matches, soaks) run as a second
# CTest test, <name>_long, with the CTest label "long", which ./test.sh leaves out (tools/long_tests.sh runs them);
# <name> runs the others. A binary that is long as a whole gets the label itself:
# set_tests_properties(<name> PROPERTIES LABELS long).
function(zyr_test name)
  if(NOT ZYR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;EXTERNAL;LONG" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZYR_WARNINGS})
  zyr_unity(${name} TEST_CODE)
  if(ZYR_TEST_PCH)
    zyr_test_pch_host()
    target_precompile_headers(${name} REUSE_FROM zyr_test_pch)
    zyr_pch_launcher(${name})
    # g++ 12 reports its own std::string code as out of bounds (array-bounds, stringop-*) at -O2 once that code
    # comes from a precompiled header; the clang build keeps these checks on the tests.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
                             -Wno-restrict)
    endif()
  endif()
  zyr_link(${name} ${ARG_LIBS})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main zyr_small_heaps_config
                        ${ARG_EXTERNAL})
  if(ARG_LONG)
    list(JOIN ARG_LONG ":" longPatterns)
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 --gtest_filter=-${longPatterns})
    add_test(NAME ${name}_long COMMAND ${name} --gtest_brief=1 --gtest_filter=${longPatterns})
    set_tests_properties(${name}_long PROPERTIES TIMEOUT 1800 LABELS long)
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# zyr_bench(<name> SOURCES <files...> LIBS <engine libs...>): a Google Benchmark binary.
function(zyr_bench name)
  if(NOT ZYR_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;EXTERNAL" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZYR_WARNINGS})
  zyr_unity(${name} TEST_CODE)
  zyr_link(${name} ${ARG_LIBS})
  target_link_libraries(${name} PRIVATE benchmark::benchmark benchmark::benchmark_main zyr_small_heaps_config
                        ${ARG_EXTERNAL})
endfunction()

# zyr_fuzzer(<name> SOURCES <files...> LIBS <engine libs...> CORPUS <folder>):
# a libFuzzer target. The test build gets <name>_replay, which runs the target
# over its corpus as a CTest test; with ZYR_BUILD_FUZZ (clang) the real fuzzer
# <name> is built instead and replays the corpus itself (-runs=0), so the
# target's sources are compiled and linked once.
function(zyr_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS;EXTERNAL" ${ARGN})
  if(ZYR_BUILD_TESTS AND NOT ZYR_BUILD_FUZZ)
    # The replaying main is compiled once and linked into every target's replay binary.
    if(NOT TARGET zyr_fuzz_replay_main)
      add_library(zyr_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/tools/fuzz/replay_main.cpp)
      target_compile_options(zyr_fuzz_replay_main PRIVATE ${ZYR_WARNINGS})
    endif()
    add_executable(${name}_replay ${ARG_SOURCES})
    target_compile_options(${name}_replay PRIVATE ${ZYR_WARNINGS})
    zyr_link(${name}_replay ${ARG_LIBS})
    target_link_libraries(${name}_replay PRIVATE zyr_fuzz_replay_main zyr_small_heaps_config ${ARG_EXTERNAL})
    add_test(NAME ${name}_corpus COMMAND ${name}_replay ${ARG_CORPUS})
  endif()
  if(ZYR_BUILD_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    zyr_link(${name} ${ARG_LIBS})
    target_link_libraries(${name} PRIVATE zyr_small_heaps_config ${ARG_EXTERNAL})
    # One line per target, "<name> <corpus folder>", for test.sh's short fuzzing runs.
    file(APPEND ${ZYR_FUZZ_TARGET_LIST} "${name} ${ARG_CORPUS}\n")
    if(ZYR_BUILD_TESTS)
      # Runs every input of the corpus once, without mutating; the corpus folder is only read.
      add_test(NAME ${name}_corpus COMMAND ${name} -runs=0 ${ARG_CORPUS})
    endif()
  endif()
endfunction()
