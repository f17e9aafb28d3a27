# SPDX-License-Identifier: MIT
# Debian packages for the target's architecture, split as Debian splits a
# library: cpack -G DEB in the build folder makes
#   lm48560          the tools, their man pages, bash completion and the
#                    start-up files (tools),
#   liblm48560-N     the shared chip library, N its SONAME's number (lib),
#   liblm48560-dev   header, static libraries, pkg-config file, CMake package,
#                    lm48560(3) (dev).
# Each carries the licence (DEP-5 copyright) and CHANGELOG.md as changelog.gz.
# The library's folder follows GNUInstallDirs: lib/<triplet> for the /usr
# prefix (the device flavour's default), which the packages need.
# Included from the top CMakeLists.txt, after the modules.

set(LM48560_MAINTAINER "lm48560 maintainers <maintainers@lm48560.invalid>"
  CACHE STRING "Debian packages: the Maintainer field, NAME <ADDRESS>")
if(NOT LM48560_MAINTAINER MATCHES "^[^<>@]*[^ <>@] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ .]+>$")
  message(FATAL_ERROR "LM48560_MAINTAINER is no \"NAME <ADDRESS>\": ${LM48560_MAINTAINER}")
endif()

set(pkg_tools lm48560)
set(pkg_lib liblm48560-${LM48560_SOVERSION})
set(pkg_dev liblm48560-dev)
set(here ${PROJECT_SOURCE_DIR}/packaging)
set(out ${PROJECT_BINARY_DIR}/packaging)

# The released version has its entry in the changelog.
file(READ ${PROJECT_SOURCE_DIR}/CHANGELOG.md changelog)
string(FIND "${changelog}" "\n## [${PROJECT_VERSION}] - " at)
if(at LESS 0)
  message(FATAL_ERROR "CHANGELOG.md has no \"## [${PROJECT_VERSION}] - DATE\" entry")
endif()

# The copyright file in Debian's machine-readable form, from LICENSE: its
# "Copyright (c) ..." line and its text, each line indented, empty ones as ".".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
if(NOT licence MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE has no \"Copyright (c) ...\" line followed by the licence")
endif()
set(holders "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n\n" "\n.\n" text "${CMAKE_MATCH_2}")
string(REGEX REPLACE "\n" "\n " text "${text}")
file(WRITE ${out}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: lm48560\n"
  "Upstream-Contact: ${LM48560_MAINTAINER}\n\n"
  "Files: *\nCopyright: ${holders}\nLicense: MIT\n\n"
  "License: MIT\n ${text}\n")

# changelog.gz: CHANGELOG.md's released entries in Debian's changelog form
# (changelog.cmake), gzip -9n, without name or time, so that it is the same bytes
# on every build.
include(${here}/changelog.cmake)
lm48560_debian_changelog("${changelog}" ${out}/changelog)
lm48560_gzip(${out}/changelog ${out}/changelog.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE)
add_custom_target(lm48560_changelog ALL DEPENDS ${out}/changelog.gz)
foreach(component tools lib dev)
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg_${component}})
  install(FILES ${out}/copyright ${out}/changelog.gz DESTINATION ${docdir} COMPONENT ${component})
endforeach()

# The library's control files: the shlibs and symbols files that other
# packages' dpkg-shlibdeps reads, and the trigger through which dpkg runs
# ldconfig once, at the end of its run, for the root it installs into. The
# symbols of this project's platform are the library's only when it links it.
file(WRITE ${out}/lib/shlibs
  "liblm48560 ${LM48560_SOVERSION} ${pkg_lib} (>= ${PROJECT_VERSION})\n")
set(LM48560_LIB_PACKAGE ${pkg_lib})
configure_file(${here}/symbols.in ${out}/lib/symbols.in @ONLY)
file(READ ${out}/lib/symbols.in symbols)
if(NOT LM48560_PLATFORM_LIBRARY)
  file(READ ${here}/platform.symbols platform_symbols)
  string(APPEND symbols "${platform_symbols}")
endif()
file(WRITE ${out}/lib/symbols "${symbols}")
configure_file(${here}/triggers ${out}/lib/triggers COPYONLY)

# A stripped installation (cpack's) leaves out the compilers' notes too
# (.comment), as Debian's packages do: from the tools, the shared library, its
# guardian and the static libraries.
set(strip_tools ${CMAKE_INSTALL_SBINDIR}/lm48560)
set(strip_lib ${CMAKE_INSTALL_LIBDIR}/liblm48560.so.${PROJECT_VERSION}
  ${LM48560_GUARD_DIR}/lm48560-guard)
set(strip_dev ${CMAKE_INSTALL_LIBDIR}/liblm48560.a)
if(NOT LM48560_PLATFORM_LIBRARY)
  list(APPEND strip_dev ${CMAKE_INSTALL_LIBDIR}/liblm48560-platform.a)
endif()
foreach(component tools lib dev)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(file ${strip_${component}})
        set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\")
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" -D --remove-section=.comment \"\${file}\"
          RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
          message(FATAL_ERROR \"objcopy could not remove .comment from \${file}\")
        endif()
      endforeach()
    endif()" COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME lm48560)
set(CPACK_PACKAGE_CONTACT "${LM48560_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LM48560_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools lib dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${pkg_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "siren tool for the LM48560 speaker driver
lm48560 drives the siren of an embedded Linux device through its LM48560
speaker-driver chip on I2C (Linux's i2c-dev): it reads and writes the
chip's control registers by name, switches the siren on and off, with an
optional timed end, and keeps each value in the device's NVRAM store.

This package holds lm48560, nvram (the store's command), their manual
pages and the start-up files (a systemd unit, an init script and a
modules-load.d entry) that write the stored registers back to the chip
after a restart and record the siren as off.")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${pkg_lib})
# Multi-Arch: same: the packages of several architectures install side by
# side. CMake 3.25's CPack has no setting for the field: it follows Section's
# line in the control file.
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION "libs\nMulti-Arch: same")
set(CPACK_COMPONENT_LIB_DESCRIPTION "LM48560 siren chip command library
liblm48560 gives a device's programs the commands of the LM48560
speaker-driver chip that sounds the device's siren: its registers by name,
the siren on and off with an optional timed end, and the alarm's state, in
the device's NVRAM store.

This package holds the shared library, liblm48560.so.${LM48560_SOVERSION}, and
lm48560-guard, which it starts to end a timed switch-on should its caller
die or stop first.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${pkg_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel\nMulti-Arch: same")
set(CPACK_COMPONENT_DEV_DESCRIPTION "LM48560 siren chip command library (development files)
liblm48560 gives a device's programs the commands of the LM48560
speaker-driver chip that sounds the device's siren: its registers by name,
the siren on and off with an optional timed end, and the alarm's state, in
the device's NVRAM store.

This package holds what a program needs to be built against it: the
header, the static libraries, the pkg-config file, the CMake package and
the lm48560(3) manual page.")
# The header and the library come from one build: the same version exactly.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${pkg_lib} (= ${PROJECT_VERSION})")

# The start-up files (startup/): the tools' package installs them and enables
# the unit with these maintainer scripts.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/startup/debian/postinst ${PROJECT_BINARY_DIR}/startup/debian/prerm
  ${PROJECT_BINARY_DIR}/startup/debian/postrm ${PROJECT_BINARY_DIR}/startup/debian/conffiles)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${out}/lib/shlibs ${out}/lib/symbols
  ${out}/lib/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

# Depends: dpkg-shlibdeps, run by depends.cmake when cpack starts (CPack's own
# run of it would also give the library's package ldconfig calls in its
# maintainer scripts). For a cross build it reads the cross C library's shlibs.
set(LM48560_SHLIBDEPS_DIRS "")
if(CMAKE_CROSSCOMPILING)
  foreach(root ${CMAKE_SYSROOT} ${CMAKE_FIND_ROOT_PATH})
    list(APPEND LM48560_SHLIBDEPS_DIRS ${root}/lib)
  endforeach()
endif()
set(LM48560_SHLIBDEPS_TOOLS "$<TARGET_FILE:lm48560>")
if(LM48560_STATIC)
  set(LM48560_SHLIBDEPS_TOOLS "")
endif()
configure_file(${here}/depends.cmake.in ${out}/depends.cmake.in @ONLY)
file(GENERATE OUTPUT ${out}/depends.cmake INPUT ${out}/depends.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${out}/depends.cmake)
include(CPack)
