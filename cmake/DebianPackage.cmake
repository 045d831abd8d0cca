# `cpack` (or the `package` target) makes a Debian package of the program:
# its dependencies are what dpkg-shlibdeps finds it loading (the C library),
# libpulse is recommended since it is loaded on first use, and the copyright
# file names the licence of libdispatch and the blocks runtime linked into
# it. Only a static libdispatch can be packaged: a shared one would be looked
# for under the toolchain, which a user's machine does not have. The project
# makes the package from its own tree, so it is a native one: its version is
# the project's, and its changelog is changelog.gz.

# The maintainer of the package, in the Maintainer field and the changelog.
set(VELK_AUDIO_MAINTAINER "velk-audio maintainers <maintainers@velk.app>"
    CACHE STRING "Maintainer of the Debian package: name <address>")

set(refusal "")
if(NOT Dispatch_STATIC)
  set(refusal "the package needs the static libdispatch, and this build links the shared one (a sanitizer build, or no archives under ${DISPATCH_ROOT}/usr/lib/swift_static/linux)")
elseif(NOT EXISTS "${DISPATCH_ROOT}/usr/share/swift/LICENSE.txt")
  set(refusal "the licence of libdispatch is not at ${DISPATCH_ROOT}/usr/share/swift/LICENSE.txt, and the package must carry its exception")
else()
  file(READ "${DISPATCH_ROOT}/usr/share/swift/LICENSE.txt" license)
  string(FIND "${license}" "Runtime Library Exception" exception_start)
  if(exception_start EQUAL -1)
    set(refusal "${DISPATCH_ROOT}/usr/share/swift/LICENSE.txt has no runtime library exception, and the package must carry it")
  endif()
endif()

if(refusal)
  add_custom_target(package
    COMMAND ${CMAKE_COMMAND} -E echo "velk-audio: no package: ${refusal}"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  return()
endif()

# The copyright file, in Debian's machine-readable format. The Apache
# licence itself is among Debian's common licences; the runtime library
# exception is not, so its text comes from the toolchain's licence file,
# from its heading on, each line indented and empty ones as " .".
string(SUBSTRING "${license}" ${exception_start} -1 exception)
string(REGEX REPLACE "[ #]*\n" "\n" exception "${exception}")
string(REGEX REPLACE "\n+$" "" exception "${exception}")
string(REGEX REPLACE "\n\n+" "\n\n" exception "${exception}")
string(REPLACE "\n" ";" exception_lines "${exception}")
set(DISPATCH_EXCEPTION_TEXT "")
foreach(line IN LISTS exception_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    string(APPEND DISPATCH_EXCEPTION_TEXT " .\n")
  else()
    string(APPEND DISPATCH_EXCEPTION_TEXT " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" DISPATCH_EXCEPTION_TEXT "${DISPATCH_EXCEPTION_TEXT}")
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

# The changelog, dated by the last commit (or SOURCE_DATE_EPOCH), so that
# the same tree gives the same package; compressed as the manual page is.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
      WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
      OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
  endif()
endif()
if(commit_time)
  set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
  string(TIMESTAMP VELK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  string(TIMESTAMP VELK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file(packaging/changelog.in packaging/changelog @ONLY)
add_custom_command(
  OUTPUT packaging/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9nkf changelog
  WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/packaging"
  DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog"
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS packaging/changelog.gz)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz"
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
# Packed relative relocations are read from glibc 2.36 on, and the loader
# refuses the program before that; dpkg-shlibdeps goes by the symbols that
# the program calls, which may all be older, so the package says so itself.
if(VELK_LINKER_PACKS_RELATIVE_RELOCATIONS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36)")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libpulse0)
set(CPACK_STRIP_FILES TRUE)
# Stripped as Debian's packaging tools strip: without the compilers' notes
# of who built each object either.
install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/velk-audio\"
  COMMAND_ERROR_IS_FATAL ANY)")
include(CPack)
