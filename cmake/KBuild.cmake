# Build helpers shared by every area of the tree.

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release)
endif()

add_compile_options(-Wall -Wextra)
if(K_WERROR)
  add_compile_options(-Werror)
endif()

if(K_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(K_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "libFuzzer targets need clang (use the fuzz preset)")
  endif()
  # Libraries get coverage instrumentation; only the fuzz executables link the driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Test programs and their helpers (everything under tests/) are compiled for
# build speed: they spend their time waiting on the programs they drive and
# on the product libraries, which keep the build type's flags. Release tests
# take -O0 without debug information; sanitized tests take -O0 (ASan and
# UBSan stay fully on; the asan preset's line tables remain for reports).
set(K_TEST_COMPILE_OPTIONS "")
if(K_SANITIZE)
  set(K_TEST_COMPILE_OPTIONS -O0)
elseif(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(K_TEST_COMPILE_OPTIONS -O0 -g0)
endif()

# k_add_subdirs_if_present(dir...): add each directory that holds a CMakeLists.txt.
macro(k_add_subdirs_if_present)
  foreach(_kdir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_kdir}/CMakeLists.txt)
      add_subdirectory(${_kdir})
    endif()
  endforeach()
endmacro()

# k_add_gtest(name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [ENV k=v])
# LABELS label every test of the calling directory.
# One GoogleTest program; every test case becomes its own CTest test.
function(k_add_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY K_TEST_PCH_TARGETS ${name})
  target_compile_definitions(${name} PRIVATE K_SOURCE_DIR="${PROJECT_SOURCE_DIR}" K_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # The discovery script flattens list-valued properties, so labels go on
  # the test directory (every test program has a directory of its own area)
  # and the environment takes one variable. An empty value must not reach
  # the property list: it would make the next property's name a value.
  # A program given a long time-out drives the built programs: its tests
  # start first, so that on few cores the run does not end waiting on them.
  set(props TIMEOUT ${A_TIMEOUT} COST ${A_TIMEOUT})
  if(A_LABELS)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${A_LABELS})
  endif()
  list(LENGTH A_ENV env_count)
  if(env_count GREATER 1)
    message(FATAL_ERROR "k_add_gtest(${name}): ENV takes one variable")
  elseif(env_count EQUAL 1)
    list(APPEND props ENVIRONMENT ${A_ENV})
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# Precompiled headers for the test programs (tests/pch). A precompiled header
# is only used by a compile with the same code generation flags: programs
# without Qt build as position-independent executables (-fPIE) while Qt asks
# -fPIC of its users, and Qt's module macros change what its headers declare.
# Qt Test stays out: it defines its users' build directory as a macro, which
# differs from one test directory to the next.
# So there are three shared headers, each compiled once by a program of its
# own (k_test_pch, k_test_pch_qt, k_test_pch_gui), and every test program
# reuses the one its flags match; a program that matches none compiles the
# plain header for itself. Called at the end of tests/ once every test
# program and what it links exist.
option(K_TEST_PCH "Precompile the headers every test program includes" ON)

# _k_test_qt_modules(out target): the Qt modules whose compile flags reach
# target (what it links and what those pass on to their users).
function(_k_test_qt_modules out target)
  set(mods "")
  set(seen "")
  get_target_property(todo ${target} LINK_LIBRARIES)
  if(NOT todo)
    set(todo "")
  endif()
  while(todo)
    list(POP_FRONT todo lib)
    # $<LINK_ONLY:...> is a static library's private dependency: linked,
    # but its compile flags stay with the library.
    if(lib MATCHES "^\\$<" OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    if(lib MATCHES "^Qt6::(.+)$")
      list(APPEND mods ${CMAKE_MATCH_1})
    elseif(TARGET ${lib})
      get_target_property(next ${lib} INTERFACE_LINK_LIBRARIES)
      if(next)
        list(APPEND todo ${next})
      endif()
    endif()
  endwhile()
  set(${out} ${mods} PARENT_SCOPE)
endfunction()

function(k_test_pch_apply)
  get_property(targets GLOBAL PROPERTY K_TEST_PCH_TARGETS)
  if(NOT K_TEST_PCH OR NOT targets)
    return()
  endif()
  set(dir ${PROJECT_SOURCE_DIR}/tests/pch)
  # Imported targets are seen only in the directory that found them.
  find_package(GTest REQUIRED)
  set(any_qt OFF)
  set(any_gui OFF)
  foreach(t ${targets})
    _k_test_qt_modules(mods ${t})
    set(mods_${t} ${mods})
    if(mods)
      set(any_qt ON)
    endif()
    if("Widgets" IN_LIST mods)
      set(any_gui ON)
    endif()
  endforeach()
  if(any_qt)
    find_package(Qt6 REQUIRED COMPONENTS Core)
  endif()
  if(any_gui)
    find_package(Qt6 REQUIRED COMPONENTS Widgets)
  endif()
  add_executable(k_test_pch EXCLUDE_FROM_ALL ${dir}/pch_main.cpp)
  target_link_libraries(k_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(k_test_pch PRIVATE ${dir}/test_pch.h)
  set(have_qt OFF)
  if(TARGET Qt6::Core)
    set(have_qt ON)
    add_executable(k_test_pch_qt EXCLUDE_FROM_ALL ${dir}/pch_main.cpp)
    target_link_libraries(k_test_pch_qt PRIVATE GTest::gtest GTest::gmock Qt6::Core)
    target_precompile_headers(k_test_pch_qt PRIVATE ${dir}/test_pch_qt.h)
  endif()
  set(have_gui OFF)
  if(TARGET Qt6::Widgets)
    set(have_gui ON)
    add_executable(k_test_pch_gui EXCLUDE_FROM_ALL ${dir}/pch_main.cpp)
    target_link_libraries(k_test_pch_gui PRIVATE GTest::gtest GTest::gmock Qt6::Widgets)
    target_precompile_headers(k_test_pch_gui PRIVATE ${dir}/test_pch_gui.h)
  endif()
  foreach(t ${targets})
    set(mods ${mods_${t}})
    if(NOT mods)
      target_precompile_headers(${t} REUSE_FROM k_test_pch)
    elseif(have_gui AND "Widgets" IN_LIST mods)
      target_precompile_headers(${t} REUSE_FROM k_test_pch_gui)
    elseif(have_qt AND NOT "Widgets" IN_LIST mods AND NOT "Gui" IN_LIST mods AND NOT "Test" IN_LIST mods)
      target_precompile_headers(${t} REUSE_FROM k_test_pch_qt)
    else()
      target_precompile_headers(${t} PRIVATE ${dir}/test_pch.h)
    endif()
  endforeach()
endfunction()

# k_add_product_target(name area...): a target that builds every library and
# program defined under the given areas (the directories that were added).
function(_k_dir_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _k_dir_targets(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(k_add_product_target name)
  add_custom_target(${name})
  get_property(added DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(area ${ARGN})
    if(NOT ${PROJECT_SOURCE_DIR}/${area} IN_LIST added)
      continue()
    endif()
    _k_dir_targets(found ${PROJECT_SOURCE_DIR}/${area})
    foreach(t ${found})
      get_target_property(type ${t} TYPE)
      get_target_property(excluded ${t} EXCLUDE_FROM_ALL)
      if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$" AND NOT excluded)
        add_dependencies(${name} ${t})
      endif()
    endforeach()
  endforeach()
endfunction()

# k_add_benchmark(name SOURCES ... [LIBS ...]): a Google Benchmark program (not run by CTest).
function(k_add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark benchmark::benchmark_main ${A_LIBS})
endfunction()

# k_add_fuzzer(name SOURCES ... [LIBS ...] [CORPUS dir] [SECONDS n])
# A libFuzzer target plus a CTest smoke run over its seed corpus.
function(k_add_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS $ENV{K_FUZZ_SECONDS})
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 5)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  set(args -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 ${work})
  if(A_CORPUS)
    list(APPEND args ${A_CORPUS})
  endif()
  # The working corpus lives in the build tree; the seed corpus in the source tree is only read.
  add_test(NAME ${name}
    COMMAND sh -c "mkdir -p \"$1\" && shift && exec \"$@\"" sh ${work} $<TARGET_FILE:${name}> ${args})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS fuzz)
  # fuzz_all (fuzz/CMakeLists.txt) builds every fuzz target and only what
  # they link, which is all the fuzz preset needs.
  set_property(GLOBAL APPEND PROPERTY K_FUZZ_TARGETS ${name})
endfunction()
