# SPDX-License-Identifier: Apache-2.0
# Run by cpack before it makes the packages: what it would otherwise pass
# over with a warning, leaving packages that install and then cannot run.
# A program is a file that can be run, not one that can only be read.
cmake_policy(SET CMP0109 NEW)
if(CPACK_GENERATOR STREQUAL "DEB")
  if(CPACK_VARNEL_SANITIZE)
    message(FATAL_ERROR "the packages are made of a build without sanitizers "
      "(cmake -DCMAKE_BUILD_TYPE=Release); this one has them")
  elseif(CPACK_VARNEL_BUILD_TYPE STREQUAL "Debug")
    message(FATAL_ERROR "the packages are made of an optimised build "
      "(cmake -DCMAKE_BUILD_TYPE=Release); this one is Debug")
  endif()
  # Without dpkg-shlibdeps the packages would depend on nothing: the tool
  # would install without the libraries it needs.
  foreach(program IN ITEMS dpkg-shlibdeps file objcopy readelf)
    find_program(VARNEL_HAS_${program} ${program})
    if(NOT VARNEL_HAS_${program})
      message(FATAL_ERROR "the packages need ${program} to find what their programs need and "
        "to strip them (Debian: tools/setup package installs dpkg-dev, file and binutils)")
    endif()
  endforeach()
endif()
