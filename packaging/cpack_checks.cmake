# SPDX-License-Identifier: GPL-3.0-or-later
# Read by cpack before it builds the .deb. Without dpkg-shlibdeps (dpkg-dev) the
# package would carry no dependencies, and without file and strip the binaries
# could not be found and stripped: each missing tool stops the packaging here.
if(CPACK_GENERATOR STREQUAL "DEB")
  cmake_policy(SET CMP0109 NEW)  # a file found must be executable, as cpack needs it
  foreach(tool_package dpkg-shlibdeps:dpkg-dev file:file strip:binutils dpkg-deb:dpkg)
    string(REPLACE ":" ";" pair ${tool_package})
    list(GET pair 0 tool)
    list(GET pair 1 package)
    find_program(found_${tool} ${tool})
    if(NOT found_${tool})
      message(FATAL_ERROR "cpack: ${tool} is missing; install the Debian package ${package} "
                          "(apt-get install ${package}) and run cpack again.")
    endif()
  endforeach()
endif()
