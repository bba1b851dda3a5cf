# Build settings shared by every target of our own.

if(TQ_SANITIZE)
  # Only our own code is instrumented (through tq_warnings, which every target of ours
  # calls): JUCE is not ours to check, and instrumenting it doubled the sanitizer build.
  # Linking the runtime everywhere still lets it see every allocation, JUCE's included.
  # GCC 12's flow analysis under the sanitizers reports std::regex's and std::function's
  # members as maybe uninitialised in system headers; the plain build keeps the warning.
  set(tq_sanitize_options -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
endif()

# Every target of our own: warnings as errors (JUCE and system headers keep their
# warnings) and, in a sanitizer build, the instrumentation.
function(tq_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers ${tq_sanitize_options})
endfunction()

# A GoogleTest executable discovered by CTest:
#   tq_add_gtest(name SOURCES a.cpp b.cpp LIBS shared LABELS slow)
function(tq_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  # The sanitizer job runs no slow test, so it does not build one either.
  if(TQ_SANITIZE AND "slow" IN_LIST ARG_LABELS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  tq_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY tq_unit_tests ${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    TQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TQ_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    TQ_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
    PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# Each area of a folder keeps its targets in a .cmake file of its own beside the
# folder's CMakeLists.txt, so areas are added without touching each other's lists.
macro(tq_include_area_files)
  file(GLOB _tq_area_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _tq_area_files)
  foreach(_tq_area_file IN LISTS _tq_area_files)
    include(${_tq_area_file})
  endforeach()
endmacro()
