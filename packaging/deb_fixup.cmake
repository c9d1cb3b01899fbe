# SPDX-License-Identifier: MIT
# Run by CPack once it has made the packages (CPACK_POST_BUILD_SCRIPTS):
# mends, inside each archive, what CPack 3.25 writes otherwise than Debian
# wants.
#  - The library package: CPack gives it postinst and postrm scripts that
#    call ldconfig; its ldconfig trigger does that, so they go.
#  - Each -dbgsym package: its md5sums name the staging paths and it has no
#    documentation; the sums are made again, /usr/share/doc/<package>-dbgsym
#    becomes a link to the documentation of the package it belongs to (on
#    which it depends, at the same version), and the .debug files lose
#    their execute bits.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${package_file} NAME)
  string(REGEX MATCH "^[^_]+" package "${name}")
  set(tree ${package_file}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${DPKG_DEB} --raw-extract ${package_file} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  if(package STREQUAL CPACK_ICV_DEB_LIBRARY_PACKAGE)
    file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  elseif(package MATCHES "^(.+)-dbgsym$")
    file(MAKE_DIRECTORY ${tree}/usr/share/doc)
    file(CREATE_LINK ${CMAKE_MATCH_1} ${tree}/usr/share/doc/${package} SYMBOLIC)
    file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/usr/lib/debug/*)
    list(SORT debug_files)
    set(sums "")
    foreach(debug_file IN LISTS debug_files)
      file(CHMOD ${tree}/${debug_file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      file(MD5 ${tree}/${debug_file} md5)
      string(APPEND sums "${md5}  ${debug_file}\n")
    endforeach()
    file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
  else()
    file(REMOVE_RECURSE ${tree})
    continue()
  endif()
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Z${CPACK_DEBIAN_COMPRESSION_TYPE}
    --build ${tree} ${package_file} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
