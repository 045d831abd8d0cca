# `cpack` (or the `package` target) makes a Debian package of the program:
# its dependencies are what dpkg-shlibdeps finds it loading (the C library),
# libpulse is recommended since it is loaded on first use, and the copyright
# file carries the licence of libdispatch and the blocks runtime linked into
# it. Only a static libdispatch can be packaged: a shared one would be looked
# for under the toolchain, which a user's machine does not have.

set(VELK_AUDIO_MAINTAINER "velk-audio maintainers <velk-audio@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(refusal "")
if(NOT Dispatch_STATIC)
  set(refusal "the package needs the static libdispatch, and this build links the shared one (a sanitizer build, or no archives under ${DISPATCH_ROOT}/usr/lib/swift_static/linux)")
elseif(NOT EXISTS "${DISPATCH_ROOT}/usr/share/swift/LICENSE.txt")
  set(refusal "the licence of libdispatch is not at ${DISPATCH_ROOT}/usr/share/swift/LICENSE.txt, and the package must carry it")
endif()

if(refusal)
  add_custom_target(package
    COMMAND ${CMAKE_COMMAND} -E echo "velk-audio: no package: ${refusal}"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  return()
endif()

# The copyright file, in Debian's machine-readable format: the licence text
# as the toolchain ships it, each line indented and empty ones as " .".
file(READ "${DISPATCH_ROOT}/usr/share/swift/LICENSE.txt" license)
string(REGEX REPLACE "\n+$" "" license "${license}")
string(REPLACE "\n" ";" license_lines "${license}")
set(DISPATCH_LICENSE_TEXT "")
foreach(line IN LISTS license_lines)
  string(REGEX REPLACE "[ \t\r]+$" "" line "${line}")
  if(line STREQUAL "")
    string(APPEND DISPATCH_LICENSE_TEXT " .\n")
  else()
    string(APPEND DISPATCH_LICENSE_TEXT " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" DISPATCH_LICENSE_TEXT "${DISPATCH_LICENSE_TEXT}")
set(DISPATCH_TOOLCHAIN_VERSION "")
if(EXISTS "${DISPATCH_ROOT}/usr/bin/swiftc")
  execute_process(COMMAND "${DISPATCH_ROOT}/usr/bin/swiftc" --version
    OUTPUT_VARIABLE version ERROR_QUIET)
  if(version MATCHES "Swift version ([0-9.]+)")
    set(DISPATCH_TOOLCHAIN_VERSION " ${CMAKE_MATCH_1}")
  endif()
endif()
configure_file(packaging/copyright.in packaging/copyright @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/copyright"
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Unspecified)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velk-audio)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "report audio permissions and the processes that capture audio input")
set(CPACK_PACKAGE_DESCRIPTION
    "A companion process of a desktop application: it writes the state of the\nmicrophone and system-audio permissions and a live list of the processes\nthat capture audio input as JSON lines.")
set(CPACK_PACKAGE_CONTACT "${VELK_AUDIO_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libpulse0)
set(CPACK_STRIP_FILES TRUE)
include(CPack)
