# Project-wide compile settings and small helpers used by every folder.

add_library(tessory_warnings INTERFACE)
target_compile_options(tessory_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
if(TESSORY_WERROR)
  target_compile_options(tessory_warnings INTERFACE -Werror)
endif()

# lld links a program in about a third of the default linker's time, which
# counts for the hundred-odd test programs, above all in sanitized builds.
option(TESSORY_LLD "Link with lld when the compiler can use it" ON)
if(TESSORY_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld TESSORY_HAVE_LLD)
  if(TESSORY_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(TESSORY_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(TESSORY_SANITIZED=1)
endif()
if(TESSORY_TSAN)
  if(TESSORY_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer cannot share a build")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(TESSORY_SANITIZED=1 TESSORY_TSAN=1)
endif()

# Source and shared folders, for tests that read fixtures.
set(TESSORY_SHARED_DIR ${CMAKE_SOURCE_DIR}/../shared CACHE PATH "Folder with shared fixtures and tools")
set(TESSORY_SOURCE_DIR ${CMAKE_SOURCE_DIR})
# APFS fixture images unpacked at build time (tools/apfs-fixtures), with images.list beside them.
set(TESSORY_APFS_FIXTURES_DIR ${CMAKE_BINARY_DIR}/fixtures/apfs)
# Large benchmark images, made only on demand (target apfs_large_images), never committed.
set(TESSORY_APFS_LARGE_DIR ${CMAKE_BINARY_DIR}/fixtures/apfs-large)

# OFF leaves the test programs out of the default build: a build that only
# makes and tests the package (CI's normal build; the sanitized build compiles
# and runs them) skips half its compiling. A test program asked for by name
# is still built.
option(TESSORY_TEST_PROGRAMS "Build the GoogleTest programs with everything else" ON)
# Every test program runs in a home and XDG folders of its own, made before
# main() and removed at its end, so that no test touches the files of the user
# who runs it and test runs of two build trees never meet there.
add_library(tessory_test_home OBJECT EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/platform/tests/PrivateHome.cpp)
target_link_libraries(tessory_test_home PRIVATE tessory_warnings)
function(tessory_test_program name)
  if(NOT TESSORY_TEST_PROGRAMS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  target_link_libraries(${name} PRIVATE tessory_test_home)
endfunction()

# tessory_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l] [ENV K=V ...] [PROPERTIES P V ...])
# One GoogleTest program per call; every test case is registered with CTest.
# The label tsan also puts the program into the target tsan_tests, all that a
# ThreadSanitizer build builds.
function(tessory_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tessory_test_program(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads tessory_warnings)
  # Test programs drive the optimised libraries; optimising their own code
  # doubles their compile time and saves nothing worth having.
  target_compile_options(${name} PRIVATE -O0)
  target_compile_definitions(${name} PRIVATE
      TESSORY_SHARED_DIR="${TESSORY_SHARED_DIR}"
      TESSORY_SOURCE_DIR="${TESSORY_SOURCE_DIR}"
      TESSORY_BINARY_DIR="${CMAKE_BINARY_DIR}"
      TESSORY_APFS_FIXTURES_DIR="${TESSORY_APFS_FIXTURES_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(props "")
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if("tsan" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY TESSORY_TSAN_TARGETS ${name})
  endif()
  list(APPEND props ${T_PROPERTIES})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# Fuzz builds (clang, -DTESSORY_FUZZ=ON): everything is instrumented for coverage
# and checked by ASan/UBSan; each target links libFuzzer's driver.
if(TESSORY_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# tessory_add_fuzzer(NAME SOURCES a.cpp LIBS lib1 [CORPUS dir...] [SEEDS_TARGET target])
# Programs land in build/fuzz; scripts/fuzz runs each for a bounded time, seeded
# from the CORPUS folders (source folders, such as the inputs kept from past
# findings, or a build folder that SEEDS_TARGET fills).
function(tessory_add_fuzzer name)
  cmake_parse_arguments(F "" "SEEDS_TARGET" "SOURCES;LIBS;CORPUS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} tessory_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(F_SEEDS_TARGET)
    add_dependencies(${name} ${F_SEEDS_TARGET})
  endif()
  if(F_CORPUS)
    list(JOIN F_CORPUS "\n" corpus_lines)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus "${corpus_lines}\n")
  endif()
endfunction()
