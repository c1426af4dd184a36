# One static library per area of the engine: every .cpp below SRC_DIR, headers
# under a shared include root. Keeping areas apart means a half-written file in
# one area does not stop the others from building.
#
# OWN_UNIT names sources (relative to the area's folder) that a unity build
# compiles on their own: their file-local names (anonymous-namespace constants
# and helpers) clash with another source's in the same target. A new source
# whose file-local name clashes with one already there goes on this list too.
function(kestal_own_units dir)
  foreach(f IN LISTS ARGN)
    set_source_files_properties(${dir}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Precompiled headers (-DKESTAL_PRECOMPILE_HEADERS=ON, as CI's cold trees build):
# the standard, fmt and GoogleTest headers that nearly every unit includes are
# parsed once per tree rather than once per unit. The engine's libraries share
# one (kestal_pch_lib), the test programs another (kestal_pch_test). GCC takes a
# precompiled header only where the unit's macro definitions and code model
# (-fPIC for the libraries, -fPIE for the programs) are those it was made with,
# so each user is given the compile settings of every package any of them
# reads (fmt, date, hiredis, libpq, SQLite, GoogleTest); they change nothing
# for a unit that does not include that package's headers. A unit that cannot
# take the precompiled header still compiles, with a -Winvalid-pch warning.
# The engine's widely used headers stay out, but for the two below: with them
# in, the libraries and several test programs took longer to build, not less.
set(_kestal_pch_headers <algorithm> <array> <atomic> <chrono> <cstdint> <expected> <functional> <limits>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <utility> <variant> <vector>
  <fmt/format.h> <kestal/model/error.hpp> <kestal/common/clock.hpp>)
set(_kestal_pch_packages fmt::fmt date::date date::date-tz PkgConfig::HIREDIS PostgreSQL::PostgreSQL
  SQLite::SQLite3)

function(_kestal_pch_flags target)
  foreach(_p IN LISTS _kestal_pch_packages ARGN)
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:${_p},INTERFACE_COMPILE_DEFINITIONS>)
    target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:${_p},INTERFACE_COMPILE_OPTIONS>)
    target_include_directories(${target} SYSTEM PRIVATE $<TARGET_PROPERTY:${_p},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
endfunction()

function(_kestal_use_pch target donor)
  if(NOT KESTAL_PRECOMPILE_HEADERS)
    return()
  endif()
  if(NOT TARGET ${donor})
    set(_stub ${CMAKE_BINARY_DIR}/${donor}.cpp)
    file(CONFIGURE OUTPUT ${_stub} CONTENT "// Carries the precompiled header ${donor}.\n")
    add_library(${donor} OBJECT ${_stub})
    target_include_directories(${donor} PRIVATE ${CMAKE_SOURCE_DIR}/core/include)
    _kestal_pch_flags(${donor} ${ARGN})
    if(donor STREQUAL "kestal_pch_test")
      target_precompile_headers(${donor} PRIVATE <gtest/gtest.h> <thread> ${_kestal_pch_headers})
      # Compiled as the test programs are.
      set_target_properties(${donor} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${donor} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE} ${KESTAL_TEST_COMPILE_OPTIONS})
    else()
      target_precompile_headers(${donor} PRIVATE ${_kestal_pch_headers})
    endif()
  endif()
  _kestal_pch_flags(${target} ${ARGN})
  target_precompile_headers(${target} REUSE_FROM ${donor})
endfunction()

function(kestal_area name)
  cmake_parse_arguments(A "" "SRC_DIR;INCLUDE_DIR" "DEPS;OWN_UNIT" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${A_SRC_DIR}/*.cpp")
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${A_INCLUDE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    kestal_own_units(${A_SRC_DIR} ${A_OWN_UNIT})
    _kestal_use_pch(${name} kestal_pch_lib)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${A_INCLUDE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# One GoogleTest binary per test folder, registered with CTest; every case is
# labelled with its binary, so `ctest -L test_db` runs one binary's cases.
function(kestal_test_area name dir)
  cmake_parse_arguments(T "" "" "DEPS;OWN_UNIT" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main)
  target_link_options(${name} PRIVATE ${KESTAL_TEST_LINK_OPTIONS})
  target_compile_options(${name} PRIVATE ${KESTAL_TEST_COMPILE_OPTIONS})
  kestal_own_units(${dir} ${T_OWN_UNIT})
  _kestal_use_pch(${name} kestal_pch_test GTest::gtest)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()
