# Build helpers shared by every component.

# Project code is built with warnings as errors; sanitizers when asked.
set(KORMINE_WARNINGS -Wall -Wextra -Werror)
# GCC 12 at -O3 takes libstdc++'s inlined copies into small containers for
# accesses out of bounds (-Warray-bounds in std::copy's memcpy and memmove
# of a few bytes, 75 of them in the tests): in a Release build that warning
# stays a warning, so that the benchmarks' build with the tests completes.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KORMINE_WARNINGS $<$<CONFIG:Release>:-Wno-error=array-bounds>)
endif()
if(KORMINE_FUZZ)
  # libFuzzer: every library is instrumented for coverage; only the fuzz
  # programs link the fuzzer's own main.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KORMINE_FUZZ needs clang (Debian packages clang and libclang-rt-14-dev): "
                        "configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(KORMINE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(KORMINE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# A missing dependency stops the configuration with the Debian package that
# provides it, instead of a compile error later; scripts/install-deps installs
# every package in scripts/deps/*.txt.
#
# kormine_find_package(<Package> DEBIAN "<deb> [<deb>...]" [find_package arguments...])
macro(kormine_find_package name)
  cmake_parse_arguments(KFP "" "DEBIAN" "" ${ARGN})
  find_package(${name} QUIET ${KFP_UNPARSED_ARGUMENTS})
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR "${name} not found: install the Debian package(s) ${KFP_DEBIAN} "
                        "(scripts/install-deps installs what the build needs)")
  endif()
endmacro()

# kormine_find_header(<var> <header> DEBIAN <deb> [PATH_SUFFIXES ...]): <var> is
# the include directory that holds <header>.
function(kormine_find_header var header)
  cmake_parse_arguments(A "" "DEBIAN" "PATH_SUFFIXES" ${ARGN})
  find_path(${var} ${header} PATH_SUFFIXES ${A_PATH_SUFFIXES})
  if(NOT ${var})
    message(FATAL_ERROR "${header} not found: install the Debian package ${A_DEBIAN} "
                        "(scripts/install-deps installs what the build needs)")
  endif()
endfunction()

# kormine_find_library(<var> <name> DEBIAN <deb>): <var> is the path of the
# library lib<name>.
function(kormine_find_library var name)
  cmake_parse_arguments(A "" "DEBIAN" "" ${ARGN})
  find_library(${var} NAMES ${name})
  if(NOT ${var})
    message(FATAL_ERROR "lib${name} not found: install the Debian package ${A_DEBIAN} "
                        "(scripts/install-deps installs what the build needs)")
  endif()
endfunction()

# kormine_library(<target> [SHARED|INTERFACE|STATIC|MODULE] SOURCES ... [PUBLIC_INCLUDE dir] [LIBS ...])
# A target named after its deliverable: libfoo builds libfoo.so.
function(kormine_library name)
  cmake_parse_arguments(A "SHARED;STATIC;MODULE;INTERFACE" "PUBLIC_INCLUDE" "SOURCES;LIBS" ${ARGN})
  if(NOT A_PUBLIC_INCLUDE)
    set(A_PUBLIC_INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(A_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${A_PUBLIC_INCLUDE})
    if(A_LIBS)
      target_link_libraries(${name} INTERFACE ${A_LIBS})
    endif()
    return()
  endif()
  set(kind SHARED)
  if(A_STATIC)
    set(kind STATIC)
  elseif(A_MODULE)
    set(kind MODULE)
  endif()
  add_library(${name} ${kind} ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${A_PUBLIC_INCLUDE})
  target_compile_options(${name} PRIVATE ${KORMINE_WARNINGS})
  if(name MATCHES "^lib")
    set_target_properties(${name} PROPERTIES PREFIX "")
  endif()
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
endfunction()

# kormine_program(<target> SOURCES ... [LIBS ...])
function(kormine_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${KORMINE_WARNINGS})
  if(A_LIBS)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
  endif()
endfunction()

# kormine_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [ENVIRONMENT ...] [SERIAL] [PROCESSORS n])
# One GoogleTest executable; every test case becomes its own CTest test and so
# its own process, which the shared test main gives a fresh TOLVANE_ROOT.
# A case that calls GTEST_SKIP (for example when not root) is reported as skipped.
# PROCESSORS: the cases carry traffic through processes of their own (packet
# module hosts, peers in namespaces) and count as n of ctest's -j slots, so a
# small machine runs fewer of them beside each other.
function(kormine_test name)
  cmake_parse_arguments(A "SERIAL" "PROCESSORS" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT KORMINE_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${KORMINE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} kormine_testmain)
  set(props SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" TIMEOUT 300)
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(A_PROCESSORS)
    list(APPEND props PROCESSORS ${A_PROCESSORS})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${props})
  # scripts/test also runs every binary once as a whole (see kormine_write_test_list).
  set(serial 0)
  if(A_SERIAL)
    set(serial 1)
  endif()
  set(weight 1)
  if(A_PROCESSORS)
    set(weight ${A_PROCESSORS})
  endif()
  string(REPLACE ";" "\\;" env "${A_ENVIRONMENT}")
  set_property(GLOBAL APPEND PROPERTY KORMINE_TEST_BINARIES
               "${name}\t$<TARGET_FILE:${name}>\t${serial}\t${weight}\t${env}")
endfunction()

# Writes <build>/test-binaries.txt: one line per test binary (name, program,
# 1 when its cases must run alone, the slots it counts for, environment as
# "NAME=value" items joined by ";"), for the run of each binary as a whole.
function(kormine_write_test_list)
  get_property(lines GLOBAL PROPERTY KORMINE_TEST_BINARIES)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test-binaries.txt CONTENT "${text}\n")
endfunction()

# kormine_dictionaries(<target> NAME <module> STAMP <stamp> COUNT <n> SOURCE_DIR <dir> [LANGUAGES <lang>...])
# Builds <module>.eng.lng and <module>.rus.lng (or those of LANGUAGES) with lngbuild from
# <dir>/<module>.<lang>.txt into <build>/etc/, where agentEtcDir() of the programs in
# <build>/bin finds them; <target> (built by default) stands for them all.
function(kormine_dictionaries target)
  cmake_parse_arguments(A "" "NAME;STAMP;COUNT;SOURCE_DIR" "LANGUAGES" ${ARGN})
  if(NOT A_LANGUAGES)
    set(A_LANGUAGES eng rus)
  endif()
  set(outputs)
  foreach(lang IN LISTS A_LANGUAGES)
    set(in ${A_SOURCE_DIR}/${A_NAME}.${lang}.txt)
    set(out ${CMAKE_BINARY_DIR}/etc/${A_NAME}.${lang}.lng)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/etc
      COMMAND lngbuild --stamp ${A_STAMP} --count ${A_COUNT} ${in} ${out}
      DEPENDS lngbuild ${in}
      COMMENT "Building ${A_NAME}.${lang}.lng")
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()

# Adds every immediate subdirectory of <dir> that has a CMakeLists.txt.
function(kormine_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${child})
      add_subdirectory(${child} ${CMAKE_BINARY_DIR}/${rel})
    endif()
  endforeach()
endfunction()

# kormine_fuzz(<name> SOURCES ... [LIBS ...] CORPUS <dir> [DICT <file>])
# A libFuzzer target over one parser of outside input, built only with
# KORMINE_FUZZ. CORPUS is the seed directory beside the target (checked in);
# scripts/fuzz runs every target from its seeds for a fixed time.
function(kormine_fuzz name)
  cmake_parse_arguments(A "" "CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT KORMINE_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${KORMINE_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # The C++ sanitizer runtime too: C targets link C++ libraries of the product.
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
  if(A_LIBS)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
  endif()
  get_filename_component(corpus ${A_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(line "${name}\t$<TARGET_FILE:${name}>\t${corpus}")
  if(A_DICT)
    get_filename_component(dict ${A_DICT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(line "${line}\t${dict}")
  endif()
  set_property(GLOBAL APPEND PROPERTY KORMINE_FUZZ_TARGETS "${line}")
endfunction()

# Writes <build>/fuzz-targets.txt: one line per target (name, program, corpus[, dictionary]).
function(kormine_write_fuzz_list)
  get_property(lines GLOBAL PROPERTY KORMINE_FUZZ_TARGETS)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${text}\n")
endfunction()

# The targets defined in <dir> and below it.
function(kormine_targets_below out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    kormine_targets_below(more ${child})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# A program's compile definitions that give it a path in the source or build
# tree (NAME="${CMAKE_SOURCE_DIR}/..." or NAME="$<TARGET_FILE:...>") put where the tree stands into every one of its
# sources, so that a clone elsewhere (CI's) compiles them all anew instead of
# taking them from ccache. Each such definition becomes NAME=kormine_path("NAME")
# (tests/support/include/kormine_paths.h, included first), answered by one
# small generated source of the program's own that holds the paths.
# Called once, after every target is defined.
function(kormine_relocate_path_definitions)
  kormine_targets_below(targets ${CMAKE_SOURCE_DIR})
  set(header ${CMAKE_SOURCE_DIR}/tests/support/include/kormine_paths.h)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    if(NOT definitions)
      continue()
    endif()
    set(kept)
    set(rows)
    foreach(definition IN LISTS definitions)
      set(name "")
      if(definition MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"([^\"]*)\"$")
        set(name ${CMAKE_MATCH_1})
        set(value ${CMAKE_MATCH_2})
        string(FIND "${value}" "${CMAKE_SOURCE_DIR}/" in_source)
        string(FIND "${value}" "${CMAKE_BINARY_DIR}/" in_build)
        string(FIND "${value}" "$<" generated)
        if(NOT in_source EQUAL 0 AND NOT in_build EQUAL 0 AND NOT generated EQUAL 0)
          set(name "")  # a path of the machine's own, the same in every clone
        endif()
      endif()
      if(name)
        list(APPEND kept "${name}=kormine_path(\"${name}\")")
        string(APPEND rows "    {\"${name}\", \"${value}\"},\n")
      else()
        list(APPEND kept "${definition}")
      endif()
    endforeach()
    if(NOT rows)
      continue()
    endif()
    set_target_properties(${target} PROPERTIES COMPILE_DEFINITIONS "${kept}")
    set(source ${CMAKE_BINARY_DIR}/generated/paths/${target}_paths.c)
    file(GENERATE OUTPUT ${source} CONTENT
"/* Generated by cmake/Kormine.cmake: the paths ${target} is given. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include \"kormine_paths.h\"

static const struct { const char* name; const char* path; } kPaths[] = {
${rows}};

const char* kormine_path(const char* name) {
    for (size_t i = 0; i < sizeof kPaths / sizeof kPaths[0]; ++i)
        if (strcmp(kPaths[i].name, name) == 0) return kPaths[i].path;
    fprintf(stderr, \"kormine_path: no path named %s\\n\", name);
    abort();
}
")
    target_sources(${target} PRIVATE ${source})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/include)
    target_compile_options(${target} PRIVATE "SHELL:-include ${header}")
  endforeach()
endfunction()
