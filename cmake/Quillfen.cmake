# Warnings are errors in our own code only; third-party headers come in as SYSTEM.
add_library(qf_warnings INTERFACE)
# -Wrestrict, -Warray-bounds and -Wstringop-* give false positives inside libstdc++ 12's vector code at -O3
# (GCC PR 105329, 107852).
target_compile_options(qf_warnings INTERFACE -Wall -Wextra $<$<BOOL:${QF_WERROR}>:-Werror> -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow>)

# The modules (and their tests) that build for Windows so far; the others still need POSIX.
set(QF_WINDOWS_MODULES base crypto wire zipstream sanitize platform keep net server rendezvous portmap punch)

function(qf_add_subdirs parent)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/${parent}/*")
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${parent}/CMakeLists.txt")
    if(WIN32 AND NOT parent IN_LIST QF_WINDOWS_MODULES)
      return()
    endif()
    add_subdirectory(${parent})
    return()
  endif()
  foreach(child IN LISTS children)
    get_filename_component(leaf "${child}" NAME)
    if(WIN32 AND NOT leaf IN_LIST QF_WINDOWS_MODULES)
      continue()
    endif()
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# qf_module(NAME SOURCES ... DEPS ...): a static library qf_NAME; includes are rooted at src/.
function(qf_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qf_${name} STATIC ${M_SOURCES})
  target_include_directories(qf_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(qf_${name} PUBLIC ${M_DEPS} PRIVATE qf_warnings)
endfunction()

# qf_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s]): a GoogleTest binary whose tests CTest lists.
function(qf_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main qf_warnings)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Test discovery (CMake 3.25) splits list-valued properties apart: a second label would become
  # a property name of its own and the time limit and environment would be lost. So the tests are
  # discovered bare and their properties set once they are known.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${name}_props.cmake)
  file(WRITE ${props}
       "foreach(t IN LISTS ${name}_TESTS)\n"
       "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\" TIMEOUT ${T_TIMEOUT}\n"
       "    ENVIRONMENT \"QF_SOURCE_DIR=${PROJECT_SOURCE_DIR};QF_BINARY_DIR=${PROJECT_BINARY_DIR}\")\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

# qf_bench(NAME SOURCES ... DEPS ...): a Google Benchmark binary (not run by the test suite).
function(qf_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark qf_warnings)
endfunction()

# qf_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target; the fuzz script runs each for a while.
function(qf_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${F_DEPS} qf_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QF_FUZZ_TARGETS ${name})
endfunction()
