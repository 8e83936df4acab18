# One library per package folder, named after its path: src/common/db -> nv_common_db.
# Every folder below a tree that holds a CMakeLists.txt is added, so a new package
# needs no edit of a shared list.

function(nv_path_target out dir)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${dir})
  string(REPLACE "/" "_" name "nv_${rel}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# nv_package(DEPS <targets...>): a library from the folder's .cpp files.
function(nv_package)
  cmake_parse_arguments(P "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  nv_path_target(target ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()
endfunction()

# Seconds a test binary may run; the sanitizer builds raise it with their slowdown.
set(NV_TEST_TIMEOUT 600 CACHE STRING "Seconds each test binary may run")

# nv_tests(DEPS <targets...> [LABELS ...]): one test binary from the folder's test_*.cpp,
# run by CTest as one test in a network namespace of its own, so server fixtures start
# once per binary.
function(nv_tests)
  cmake_parse_arguments(T "" "" "DEPS;LABELS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "test_${rel}")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  # Each binary in a network namespace of its own, so binaries running side by side
  # never meet on a port or a multicast group.
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns.sh $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "NV_BUILD_DIR=${PROJECT_BINARY_DIR};NV_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    TIMEOUT ${NV_TEST_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

function(nv_add_tree tree)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${tree}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list ${lists})
    get_filename_component(dir ${list} DIRECTORY)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    add_subdirectory(${dir} ${PROJECT_BINARY_DIR}/${rel})
  endforeach()
endfunction()
