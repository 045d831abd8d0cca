# What a Debian package gets from dpkg-buildflags, for every target and
# every build type of the Linux build: the program reads what any local
# client of the sound server writes, and it is installed system-wide.
#
#   position independent (PIE), so that its own code and data move with
#   address-space randomisation like the libraries';
#   -z relro -z now: the relocated data and the whole GOT are read-only once
#   the loader is done, and every symbol is bound before main;
#   -fstack-protector-strong, -fstack-clash-protection, -fcf-protection
#   (where the target has it);
#   _FORTIFY_SOURCE=2: the C library's checked copies of the string and
#   memory calls. It needs an optimised build, so a Debug build that is not
#   sanitized is built with -Og, which keeps the code debuggable;
#   -Wformat -Werror=format-security.
#
# A sanitizer build leaves out _FORTIFY_SOURCE, whose checked calls would
# hide memory faults from the sanitizer's own interceptors.

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

check_pie_supported(OUTPUT_VARIABLE pie_problem LANGUAGES CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR "the linker cannot make a position independent executable: ${pie_problem}")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -Wformat
                    -Werror=format-security)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "VELK_HAS${flag}" known)
  check_cxx_compiler_flag(${flag} ${known})
  if(${known})
    add_compile_options(${flag})
  endif()
endforeach()
if(NOT VELK_AUDIO_SANITIZE)
  add_compile_options($<$<CONFIG:Debug>:-Og>)
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
