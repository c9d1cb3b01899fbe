# SPDX-License-Identifier: MIT
# Run by CPack once it has staged the packages' files, before it makes them
# (CPACK_PRE_BUILD_SCRIPTS).  The gconv package must not hold a file named
# gconv-modules in the C library's gconv directory: that one belongs to the
# C library's package.  A gconv-modules file that the gconv component
# installs, for GCONV_PATH pointing at an install prefix, is left out; the
# C library reads the package's gconv-modules.d file in both places.
set(stray "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${CPACK_ICV_DEB_GCONV_PACKAGE}${CPACK_ICV_GCONV_DIR}/gconv-modules")
if(EXISTS "${stray}")
  message(STATUS "${CPACK_ICV_DEB_GCONV_PACKAGE}: leaving out ${CPACK_ICV_GCONV_DIR}/gconv-modules, the C library's own file")
  file(REMOVE "${stray}")
endif()
