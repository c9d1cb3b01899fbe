# SPDX-License-Identifier: MIT
# Installs the gconv component into a fresh prefix; then iconv(1) with
# GCONV_PATH=<prefix>/lib/gconv converts the Korean sample as icvconv does,
# both ways, also with gconv-modules.d/iso2022kr-icv.conf alone (the layout
# of a system install), and iconvconfig takes the configuration.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DLIBDIR=lib -DICVCONV=... -P tests/gconv_install_test.cmake
foreach(var BUILD_DIR SOURCE_DIR LIBDIR ICVCONV)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "gconv_install_test.cmake: ${var} not set")
  endif()
endforeach()

execute_process(COMMAND mktemp -d -t icv-gconv-install-XXXXXX OUTPUT_VARIABLE tmp
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

function(fail message)
  file(REMOVE_RECURSE "${tmp}")
  message(FATAL_ERROR "${message}")
endfunction()

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${tmp}/prefix" --component gconv
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("install failed: ${err}")
endif()
set(dir "${tmp}/prefix/${LIBDIR}/gconv")
foreach(file ISO-2022-KR-ICV.so gconv-modules gconv-modules.d/iso2022kr-icv.conf)
  if(NOT EXISTS "${dir}/${file}")
    fail("not installed: ${dir}/${file}")
  endif()
endforeach()

set(sample "${SOURCE_DIR}/samples/korean.txt")
execute_process(COMMAND "${ICVCONV}" -f UTF-8 -t ISO-2022-KR "${sample}" OUTPUT_FILE "${tmp}/expected"
  COMMAND_ERROR_IS_FATAL ANY)
file(READ "${tmp}/expected" expected HEX)
file(READ "${sample}" text HEX)

# check(<what>): both directions through iconv(1) with GCONV_PATH=dir.
function(check what)
  set(ENV{GCONV_PATH} "${dir}")
  execute_process(COMMAND iconv -f UTF-8 -t ISO-2022-KR-ICV "${sample}" OUTPUT_FILE "${tmp}/forward"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  file(READ "${tmp}/forward" forward HEX)
  if(NOT rc EQUAL 0 OR NOT forward STREQUAL expected)
    fail("${what}: iconv -t ISO-2022-KR-ICV: status ${rc}, ${err}, output differs from icvconv's")
  endif()
  execute_process(COMMAND iconv -f ISO-2022-KR-ICV -t UTF-8 "${tmp}/forward" OUTPUT_FILE "${tmp}/back"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  file(READ "${tmp}/back" back HEX)
  if(NOT rc EQUAL 0 OR NOT back STREQUAL text)
    fail("${what}: iconv -f ISO-2022-KR-ICV: status ${rc}, ${err}, the text does not come back")
  endif()
endfunction()

check("lib/gconv")
file(REMOVE "${dir}/gconv-modules")
check("gconv-modules.d alone")

execute_process(COMMAND iconvconfig --nostdlib -o "${tmp}/cache" "${dir}" RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS "${tmp}/cache")
  fail("iconvconfig refused ${dir}: ${err}")
endif()

file(REMOVE_RECURSE "${tmp}")
