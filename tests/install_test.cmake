# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix and moves the prefix elsewhere; then
# checks that no installed binary holds a path of the source or build tree,
# builds tests/install/consumer.c against the moved prefix with pkg-config
# and with find_package(icvhost), runs both (they convert through the
# installed module), runs the installed icvconv, and checks that without the
# installed module directory nothing is loaded.  The installed headers are
# the public ones, under include/icvhost/, each compiling on its own as C.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DLIBDIR=lib -DINCLUDEDIR=include -DVERSION=1.0.0
#         -DC_COMPILER=cc -DGENERATOR=Ninja -DPKG_CONFIG=pkg-config
#         [-DOBJCOPY=objcopy] -P tests/install_test.cmake
foreach(var BUILD_DIR SOURCE_DIR LIBDIR INCLUDEDIR VERSION C_COMPILER GENERATOR PKG_CONFIG)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_test.cmake: ${var} not set")
  endif()
endforeach()

# The bytes of U+AC00 U+0041 in ISO-2022-KR: designation, SO, 30 21, SI, A.
set(expected "1b2429430e30210f41")
set(module_subdir iso2022kr-iconv)

execute_process(COMMAND mktemp -d -t icvhost-install-XXXXXX OUTPUT_VARIABLE tmp
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

function(fail message)
  file(REMOVE_RECURSE "${tmp}")
  message(FATAL_ERROR "${message}")
endfunction()

# run(<output variable> <command>...): runs the command, fails the test when
# it fails.
function(run out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    fail("failed (${rc}): ${shown}\n${out}${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

run(ignored "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${tmp}/staged")
# Everything found through the prefix must follow it.
file(RENAME "${tmp}/staged" "${tmp}/prefix")
set(prefix "${tmp}/prefix")

# No installed binary may name the source or build tree (debug sections
# aside: the loader never reads them).
file(GLOB_RECURSE binaries "${prefix}/${LIBDIR}/*.so*" "${prefix}/bin/*")
list(FILTER binaries EXCLUDE REGEX "/cmake/|/pkgconfig/")
list(LENGTH binaries count)
if(count LESS 4)
  fail("expected the host library, two modules and icvconv under ${prefix}, found: ${binaries}")
endif()
find_program(STRINGS strings REQUIRED)
foreach(binary IN LISTS binaries)
  if(IS_SYMLINK "${binary}")
    continue()
  endif()
  set(scanned "${tmp}/scanned")
  file(COPY_FILE "${binary}" "${scanned}")
  if(OBJCOPY)
    run(ignored "${OBJCOPY}" --strip-debug "${scanned}")
  endif()
  run(text "${STRINGS}" -a "${scanned}")
  foreach(tree "${BUILD_DIR}" "${SOURCE_DIR}")
    string(FIND "${text}" "${tree}" at)
    if(NOT at EQUAL -1)
      fail("${binary} holds the path ${tree}")
    endif()
  endforeach()
endforeach()

# The pkg-config file and the CMake package name no absolute path.
file(GLOB_RECURSE descriptions "${prefix}/${LIBDIR}/pkgconfig/*" "${prefix}/${LIBDIR}/cmake/*")
foreach(description IN LISTS descriptions)
  file(READ "${description}" text)
  foreach(path "${tmp}" "${BUILD_DIR}" "${SOURCE_DIR}")
    string(FIND "${text}" "${path}" at)
    if(NOT at EQUAL -1)
      fail("${description} holds the path ${path}")
    endif()
  endforeach()
endforeach()

unset(ENV{ICVHOST_MODULE_DIR})

# pkg-config, with the consumer's own run path.
set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
run(version "${PKG_CONFIG}" --modversion icvhost)
string(STRIP "${version}" version)
if(NOT version STREQUAL VERSION)
  fail("pkg-config --modversion icvhost: \"${version}\", expected \"${VERSION}\"")
endif()

# The public headers and nothing else, each one enough by itself with
# pkg-config's flags.
set(public_headers icv_abi.h icvhost.h translit_abi.h)
file(GLOB_RECURSE installed RELATIVE "${prefix}/${INCLUDEDIR}" "${prefix}/${INCLUDEDIR}/*")
list(SORT installed)
list(TRANSFORM public_headers PREPEND "icvhost/" OUTPUT_VARIABLE expected_headers)
if(NOT installed STREQUAL expected_headers)
  fail("installed headers: \"${installed}\", expected \"${expected_headers}\"")
endif()
run(cflags "${PKG_CONFIG}" --cflags icvhost)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
foreach(header IN LISTS public_headers)
  file(WRITE "${tmp}/header.c" "#include <icvhost/${header}>\ntypedef int after_the_header;\n")
  run(ignored "${C_COMPILER}" -std=c99 -Wall -Wextra -Wpedantic -Werror -fsyntax-only ${cflags} "${tmp}/header.c")
endforeach()

run(flags "${PKG_CONFIG}" --cflags --libs icvhost)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(ignored "${C_COMPILER}" -o "${tmp}/consumer-pc" "${SOURCE_DIR}/tests/install/consumer.c" ${flags}
  "-Wl,-rpath,${prefix}/${LIBDIR}")

# find_package.
run(ignored "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/install" -B "${tmp}/consumer-build" -G "${GENERATOR}"
  "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_PREFIX_PATH=${prefix}")
run(ignored "${CMAKE_COMMAND}" --build "${tmp}/consumer-build")

foreach(consumer "${tmp}/consumer-pc" "${tmp}/consumer-build/consumer")
  run(out "${consumer}")
  string(STRIP "${out}" out)
  if(NOT out STREQUAL expected)
    fail("${consumer} wrote \"${out}\", expected \"${expected}\"")
  endif()
endforeach()

run(out "${prefix}/bin/icvconv" --version)
string(FIND "${out}" "${VERSION}" at)
if(at EQUAL -1)
  fail("icvconv --version: \"${out}\" lacks ${VERSION}")
endif()
run(out "${prefix}/bin/icvconv" -l)
if(NOT out MATCHES "UCS-4LE -> ISO2022-KR" OR NOT out MATCHES "ISO2022-KR -> UCS-4LE")
  fail("icvconv -l listed:\n${out}")
endif()

# Without its module directory the installed library loads nothing, though
# the build tree holds modules.
file(RENAME "${prefix}/${LIBDIR}/${module_subdir}" "${prefix}/${LIBDIR}/moved")
execute_process(COMMAND "${tmp}/consumer-pc" RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "no conversion module .*${prefix}/${LIBDIR}/${module_subdir}/")
  fail("without ${prefix}/${LIBDIR}/${module_subdir}: status ${rc}, \"${err}\"")
endif()

file(REMOVE_RECURSE "${tmp}")
