# The macOS layer's Core Foundation objects and UUID, run on Linux against
# the open-source Core Foundation of the Swift toolchain (DISPATCH_ROOT).
# They are built by the toolchain's clang in a project of their own
# (corefoundation/CMakeLists.txt says why, and what differs from Apple's), so
# that the g++ builds run them too. Their tests join this build's ctest, with
# the label corefoundation. Nothing of it is linked into velk-audio.
include(ExternalProject)

# Whatever else is built, the shipped program defines and calls no Core
# Foundation function, and carries no Swift runtime.
add_test(NAME corefoundation.ProgramHoldsNoMacosLayer
         COMMAND "${CMAKE_NM}" "$<TARGET_FILE:velk-audio>")
set_tests_properties(corefoundation.ProgramHoldsNoMacosLayer PROPERTIES
  FAIL_REGULAR_EXPRESSION " [A-Za-z] (CF[A-Z]|_CF|swift_)"
  LABELS corefoundation)

set(velk_cf_root "${DISPATCH_ROOT}")
set(velk_cf_clang "${velk_cf_root}/usr/bin/clang++")
set(velk_cf_archive "${velk_cf_root}/usr/lib/swift_static/linux/libCoreFoundation.a")
set(velk_cf_header "${velk_cf_root}/usr/lib/swift/CoreFoundation/CoreFoundation.h")
set(velk_cf_missing "")
foreach(needed velk_cf_clang velk_cf_archive velk_cf_header)
  if(NOT EXISTS "${${needed}}")
    list(APPEND velk_cf_missing "${${needed}}")
  endif()
endforeach()
if(velk_cf_missing)
  string(REPLACE ";" ", " velk_cf_missing "${velk_cf_missing}")
  set(velk_cf_skip "no open-source Core Foundation: missing ${velk_cf_missing}")
endif()

if(velk_cf_skip)
  message(STATUS "Core Foundation tests skipped: ${velk_cf_skip}")
  # Shown by name, as skipped, in every run of ctest; a failure under CI.
  add_test(NAME corefoundation
           COMMAND "${PROJECT_SOURCE_DIR}/tests/support/skip.sh" missing
                   corefoundation "${velk_cf_skip}")
  set_tests_properties(corefoundation PROPERTIES
    SKIP_RETURN_CODE 77 LABELS corefoundation)
  return()
endif()

message(STATUS "Core Foundation tests: ${velk_cf_archive}, built by ${velk_cf_clang}")
set(velk_cf_binary "${CMAKE_CURRENT_BINARY_DIR}/corefoundation")
ExternalProject_Add(velk_corefoundation_tests
  SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/corefoundation"
  BINARY_DIR "${velk_cf_binary}"
  CMAKE_ARGS
    "-DCMAKE_CXX_COMPILER=${velk_cf_clang}"
    "-DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}"
    "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
    "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
    "-DVELK_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "-DVELK_SWIFT_ROOT=${velk_cf_root}"
    "-DVELK_AUDIO_SANITIZE=${VELK_AUDIO_SANITIZE}"
  INSTALL_COMMAND ""
  # Its own build knows which sources changed.
  BUILD_ALWAYS ON)
# The tests that its ctest discovered, read by this build's ctest.
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/corefoundation_tests.cmake"
     "include(\"${velk_cf_binary}/CTestTestfile.cmake\" OPTIONAL)\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
             "${CMAKE_CURRENT_BINARY_DIR}/corefoundation_tests.cmake")
