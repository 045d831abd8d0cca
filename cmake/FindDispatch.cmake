# Finds libdispatch and defines the imported target Dispatch::Dispatch.
#
# On macOS libdispatch is part of the system C library. On Linux it is not in
# Debian's archive; the Swift toolchain ships it, with its headers under
# usr/lib/swift and the library under usr/lib/swift/linux. DISPATCH_ROOT (a
# cache variable) names the toolchain's root and defaults to /opt/swift.

if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  add_library(Dispatch::Dispatch INTERFACE IMPORTED)
  set(Dispatch_FOUND TRUE)
  return()
endif()

set(DISPATCH_ROOT "/opt/swift" CACHE PATH
    "Root of a Swift toolchain that ships libdispatch")
# The toolchain also ships both as static archives under
# usr/lib/swift_static/linux. Linked from those, the program loads neither at
# start and runs where no toolchain is installed. Dispatch_PREFER_STATIC
# (set by the caller; ON by default) picks them when they are there.
if(NOT DEFINED Dispatch_PREFER_STATIC)
  set(Dispatch_PREFER_STATIC ON)
endif()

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
find_file(Dispatch_STATIC_LIBRARY
  NAMES libdispatch.a
  HINTS "${DISPATCH_ROOT}/usr/lib/swift_static/linux"
  NO_DEFAULT_PATH)
find_file(Dispatch_STATIC_BLOCKS_RUNTIME
  NAMES libBlocksRuntime.a
  HINTS "${DISPATCH_ROOT}/usr/lib/swift_static/linux"
  NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Dispatch
  REQUIRED_VARS Dispatch_LIBRARY Dispatch_INCLUDE_DIR Dispatch_BLOCKS_RUNTIME
  FAIL_MESSAGE
    "libdispatch not found: expected dispatch/dispatch.h under ${DISPATCH_ROOT}/usr/lib/swift and libdispatch.so with libBlocksRuntime.so under ${DISPATCH_ROOT}/usr/lib/swift/linux. Install the Swift toolchain there or pass -DDISPATCH_ROOT=<toolchain root>.")

# Dispatch_STATIC tells the caller which of the two it got.
set(Dispatch_STATIC FALSE)
if(Dispatch_FOUND AND NOT TARGET Dispatch::Dispatch)
  if(Dispatch_PREFER_STATIC AND Dispatch_STATIC_LIBRARY AND
     Dispatch_STATIC_BLOCKS_RUNTIME)
    set(Dispatch_STATIC TRUE)
    find_package(Threads REQUIRED)
    add_library(Dispatch::Dispatch STATIC IMPORTED)
    # The archives' own needs, in link order: the blocks runtime after
    # libdispatch, then threads and the loader's calls (libdispatch's
    # thread-local storage is the shared-object kind).
    set_target_properties(Dispatch::Dispatch PROPERTIES
      IMPORTED_LOCATION "${Dispatch_STATIC_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${Dispatch_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES
        "${Dispatch_STATIC_BLOCKS_RUNTIME};Threads::Threads;${CMAKE_DL_LIBS}")
    set(Dispatch_LIBRARY_DIR "")
    message(STATUS "libdispatch: static, from ${Dispatch_STATIC_LIBRARY}")
  else()
    add_library(Dispatch::Dispatch SHARED IMPORTED)
    set_target_properties(Dispatch::Dispatch PROPERTIES
      IMPORTED_LOCATION "${Dispatch_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${Dispatch_INCLUDE_DIR}")
    get_filename_component(Dispatch_LIBRARY_DIR "${Dispatch_LIBRARY}" DIRECTORY)
    if(Dispatch_PREFER_STATIC)
      message(STATUS "libdispatch: shared, from ${Dispatch_LIBRARY} (no static archives under ${DISPATCH_ROOT}/usr/lib/swift_static/linux)")
    else()
      message(STATUS "libdispatch: shared, from ${Dispatch_LIBRARY}")
    endif()
  endif()
endif()
mark_as_advanced(Dispatch_INCLUDE_DIR Dispatch_LIBRARY Dispatch_BLOCKS_RUNTIME
                 Dispatch_STATIC_LIBRARY Dispatch_STATIC_BLOCKS_RUNTIME)
