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

function(kestal_area name)
  cmake_parse_arguments(A "" "SRC_DIR;INCLUDE_DIR" "DEPS;OWN_UNIT" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${A_SRC_DIR}/*.cpp")
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${A_INCLUDE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    kestal_own_units(${A_SRC_DIR} ${A_OWN_UNIT})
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
  kestal_own_units(${dir} ${T_OWN_UNIT})
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()
