# Finds libdispatch and defines the imported target Dispatch::Dispatch.
#
# On macOS libdispatch is part of the system C library. On Linux it is not in
# Debian's archive; the Swift toolchain ships it, with its headers under
# usr/lib/swift and the library under usr/lib/swift/linux. DISPATCH_ROOT (a
# cache variable) names the toolchain's root and defaults to /opt/swift.

if(APPLE)
  add_library(Dispatch::Dispatch INTERFACE IMPORTED)
  set(Dispatch_FOUND TRUE)
  return()
endif()

set(DISPATCH_ROOT "/opt/swift" CACHE PATH
    "Root of a Swift toolchain that ships libdispatch")

find_path(Dispatch_INCLUDE_DIR
  NAMES dispatch/dispatch.h
  HINTS "${DISPATCH_ROOT}/usr/lib/swift"
  NO_DEFAULT_PATH)
find_library(Dispatch_LIBRARY
  NAMES dispatch
  HINTS "${DISPATCH_ROOT}/usr/lib/swift/linux"
  NO_DEFAULT_PATH)
# libdispatch needs the blocks runtime beside it when it runs.
find_library(Dispatch_BLOCKS_RUNTIME
  NAMES BlocksRuntime
  HINTS "${DISPATCH_ROOT}/usr/lib/swift/linux"
  NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Dispatch
  REQUIRED_VARS Dispatch_LIBRARY Dispatch_INCLUDE_DIR Dispatch_BLOCKS_RUNTIME
  FAIL_MESSAGE
    "libdispatch not found: expected dispatch/dispatch.h under ${DISPATCH_ROOT}/usr/lib/swift and libdispatch.so with libBlocksRuntime.so under ${DISPATCH_ROOT}/usr/lib/swift/linux. Install the Swift toolchain there or pass -DDISPATCH_ROOT=<toolchain root>.")

if(Dispatch_FOUND AND NOT TARGET Dispatch::Dispatch)
  add_library(Dispatch::Dispatch SHARED IMPORTED)
  set_target_properties(Dispatch::Dispatch PROPERTIES
    IMPORTED_LOCATION "${Dispatch_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Dispatch_INCLUDE_DIR}")
  get_filename_component(Dispatch_LIBRARY_DIR "${Dispatch_LIBRARY}" DIRECTORY)
endif()
mark_as_advanced(Dispatch_INCLUDE_DIR Dispatch_LIBRARY Dispatch_BLOCKS_RUNTIME)
