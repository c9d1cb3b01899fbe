#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages: made from the source tree with the package preset,
# checked by lintian, unpacked with dpkg-deb -x into temporary roots and
# used there.
#
#   package_test.sh STEP SOURCE_DIR WORK_DIR [NAME=VALUE...]
#
# STEP is build (makes the packages in WORK_DIR/build), lintian, contents,
# icvconv, consumer, gconv or python; the steps after build use its
# packages.  NAME=VALUE: DEB_VERSION, TRANSLIT_PATH, C_COMPILER, GENERATOR,
# EXAMPLE_SOURCE, EXAMPLE_OUTPUT.  A step whose tools or package are not
# there exits 77 (skipped) and says why.
set -euo pipefail

step=$1 source=$2 work=$3
shift 3
for assignment in "$@"; do
  declare "${assignment%%=*}=${assignment#*=}"
done
packages=$work/build

# The bytes of U+AC00 U+0041 in ISO-2022-KR: designation, SO, 30 21, SI, A.
korean_utf8=$'\xea\xb0\x80A'
korean_iso=1b2429430e30210f41

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
skip() {
  echo "skipped: $*"
  exit 77
}
need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (tools/test-requirements.sh installs it)"
  done
}
hex() { od -An -v -tx1 | tr -d ' \n'; }
# deb NAME: the package file of NAME, which the build step made.
deb() {
  local file
  file=$(compgen -G "$packages/$1_*.deb") || return 1
  echo "$file"
}
# unpack NAME...: a temporary root (removed on exit) with the packages in it.
unpack() {
  root=$(mktemp -d -t icv-packages-XXXXXX)
  trap 'rm -rf "$root"' EXIT
  for name in "$@"; do
    dpkg-deb -x "$(deb "$name")" "$root"
  done
  libdir=$(dirname "$(find "$root" -name 'libicvhost.so.*' -print -quit)")
}

case $step in
build)
  need cpack dpkg-deb dpkg-shlibdeps file objcopy readelf
  rm -rf "$work"
  mkdir -p "$work"
  # The package preset, in a build tree of this test's own.
  for phase in configure build package; do
    case $phase in
    configure) cmd=(cmake -S "$source" --preset package -B "$packages") ;;
    build) cmd=(cmake --build "$packages") ;;
    package) cmd=(cpack --config "$packages/CPackConfig.cmake" -B "$packages") ;;
    esac
    "${cmd[@]}" >"$work/$phase.log" 2>&1 || fail "${cmd[*]}: see $work/$phase.log"$'\n'"$(tail -n 30 "$work/$phase.log")"
  done
  ls -l "$packages"/*.deb "$packages"/*.ddeb
  ;;

lintian)
  need lintian
  # Warnings fail too: the ones that stay are overridden in the packages,
  # each with its reason (packaging/lintian/).
  status=0
  report=$(lintian --fail-on error,warning "$packages"/*.deb "$packages"/*.ddeb 2>&1) || status=$?
  grep -v '^running with root privileges' <<<"$report" || true
  [ "$status" -eq 0 ] || fail "lintian reports errors or warnings (status $status)"
  echo "lintian: no errors, no warnings but those overridden in packaging/lintian/"
  ;;

contents)
  need dpkg-deb file readelf
  names=(libicvhost1 libicvhost-dev icvconv)
  for optional in iso2022kr-icv-gconv python3-icvcodec; do
    if deb "$optional" >/dev/null; then names+=("$optional"); fi
  done
  for name in "${names[@]}"; do
    file=$(deb "$name") || fail "no package $name"
    [ "$(dpkg-deb -f "$file" Version)" = "$DEB_VERSION" ] || fail "$name: version $(dpkg-deb -f "$file" Version), expected $DEB_VERSION"
    listing=$(dpkg-deb -c "$file")
    ! grep -v ' root/root ' <<<"$listing" || fail "$name: files not owned by root"
    for doc in copyright changelog.Debian.gz; do
      grep -q " ./usr/share/doc/$name/$doc\$" <<<"$listing" || fail "$name: no /usr/share/doc/$name/$doc"
    done
    debug_listing=$(dpkg-deb -c "$packages/${name}-dbgsym_${DEB_VERSION}_"*.ddeb 2>/dev/null || true)
    unpack "$name"
    [[ $(zcat "$root/usr/share/doc/$name/changelog.Debian.gz") == *"($DEB_VERSION)"* ]] ||
      fail "$name: changelog.Debian.gz does not start with $DEB_VERSION"
    ! find "$root/usr/share/man" -type f ! -name '*.gz' 2>/dev/null | grep . || fail "$name: uncompressed manual pages"
    # Binaries stripped, without run path, their debug symbols in the
    # -dbgsym package.
    while IFS= read -r -d '' binary; do
      description=$(file -b "$binary")
      [[ $description == ELF* ]] || continue
      [[ $description == *", stripped"* ]] || fail "$name: ${binary#"$root"} is not stripped: $description"
      ! readelf -d "$binary" | grep -E 'R(UN)?PATH' || fail "$name: ${binary#"$root"} has a run path"
      id=$(readelf -n "$binary" | sed -n 's/.*Build ID: //p')
      grep -q "/${id:0:2}/${id:2}.debug\$" <<<"$debug_listing" ||
        fail "$name: no debug symbols for ${binary#"$root"} (build id $id) in ${name}-dbgsym"
    done < <(find "$root" -type f -print0)
    rm -rf "$root"
    trap - EXIT
  done
  # The library: its SONAME, shlibs, an ldconfig trigger and no scripts.
  control=$(mktemp -d -t icv-control-XXXXXX)
  trap 'rm -rf "$control"' EXIT
  dpkg-deb -e "$(deb libicvhost1)" "$control"
  grep -qx 'activate-noawait ldconfig' "$control/triggers" || fail "libicvhost1: no ldconfig trigger"
  [ ! -e "$control/postinst" ] && [ ! -e "$control/postrm" ] || fail "libicvhost1 has maintainer scripts"
  grep -qx "libicvhost 1 libicvhost1 (>= ${DEB_VERSION%-*})" "$control/shlibs" || fail "libicvhost1: shlibs: $(cat "$control/shlibs")"
  listing=$(dpkg-deb -c "$(deb libicvhost1)")
  for path in "/libicvhost.so.1 -> libicvhost.so.${DEB_VERSION%-*}" "$TRANSLIT_PATH" \
    /iso2022kr-iconv/UCS-4LE%ISO2022-KR.so /iso2022kr-iconv/ISO2022-KR%UCS-4LE.so \
    /iso2022kr-iconv/UTF-8%ISO2022-KR.so /iso2022kr-iconv/ISO2022-KR%UTF-8.so; do
    grep -qF -- "$path" <<<"$listing" || fail "libicvhost1 lacks $path"
  done
  for name in libicvhost-dev icvconv; do
    grep -qF "libicvhost1 (= $DEB_VERSION)" <<<"$(dpkg-deb -f "$(deb "$name")" Depends)" ||
      fail "$name does not depend on libicvhost1 (= $DEB_VERSION): $(dpkg-deb -f "$(deb "$name")" Depends)"
  done
  grep -q 'libc6 (>= ' <<<"$(dpkg-deb -f "$(deb icvconv)" Depends)" || fail "icvconv: no dependency on libc6 from dpkg-shlibdeps"
  grep -qF ' -> libicvhost.so.1' <<<"$(dpkg-deb -c "$(deb libicvhost-dev)")" || fail "libicvhost-dev: no libicvhost.so link"
  echo "packages: ${names[*]}"
  ;;

icvconv)
  need dpkg-deb od
  unpack libicvhost1 icvconv
  export LD_LIBRARY_PATH=$libdir
  command=$root/usr/bin/icvconv
  grep -qF "$libdir/libicvhost.so.1" <<<"$(LC_ALL=C ldd "$command")" || fail "the unpacked icvconv does not take the unpacked library"
  grep -qF " ${DEB_VERSION%-*}" <<<"$("$command" --version)" || fail "icvconv --version: $("$command" --version)"
  grep -q '^UTF-8 -> ISO2022-KR$' <<<"$("$command" -l)" || fail "icvconv -l: $("$command" -l)"
  out=$(printf '%s' "$korean_utf8" | "$command" -f UTF-8 -t ISO-2022-KR | hex)
  [ "$out" = "$korean_iso" ] || fail "icvconv wrote $out, expected $korean_iso"
  back=$(printf '%s' "$korean_utf8" | "$command" -f UTF-8 -t ISO-2022-KR | "$command" -f ISO-2022-KR -t UTF-8)
  [ "$back" = "$korean_utf8" ] || fail "icvconv read back \"$back\""
  # The hex round trip: invalid UTF-8 and a character without counterpart.
  input=$'caf\xc3\xa9 \xff\xea\xb0\x80'
  trip=$(printf '%s' "$input" | "$command" -f UTF-8 -t ISO-2022-KR --illegal=hex --non-identical=hex |
    "$command" -f ISO-2022-KR -t UTF-8 --restore-hex | hex)
  [ "$trip" = "$(printf '%s' "$input" | hex)" ] || fail "the hex round trip gave $trip"
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/icvconv.1.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man -l icvconv.1.gz: $warnings"
  fi
  echo "icvconv from the package: converts, reads back, keeps the hex round trip"
  ;;

consumer)
  need dpkg-deb pkg-config
  unpack libicvhost1 libicvhost-dev
  unset ICVHOST_MODULE_DIR
  export LD_LIBRARY_PATH=$libdir
  # pkg-config: the .pc file names /usr, which lies under the root here.
  export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_PATH=
  flags=$(pkg-config --cflags --libs icvhost)
  [ "$(pkg-config --modversion icvhost)" = "${DEB_VERSION%-*}" ] || fail "pkg-config --modversion icvhost"
  read -r -a flags <<<"$flags"
  "$C_COMPILER" -o "$root/consumer" "$source/tests/install/consumer.c" "${flags[@]}"
  "$C_COMPILER" -Wall -Wextra -Werror -o "$root/example" "$EXAMPLE_SOURCE" "${flags[@]}"
  # find_package, with the unpacked /usr as prefix.
  cmake -S "$source/tests/install" -B "$root/consumer-build" -G "$GENERATOR" \
    "-DCMAKE_C_COMPILER=$C_COMPILER" "-DCMAKE_PREFIX_PATH=$root/usr" >"$root/cmake.log" 2>&1 ||
    fail "find_package(icvhost) against the package:"$'\n'"$(cat "$root/cmake.log")"
  cmake --build "$root/consumer-build" >>"$root/cmake.log" 2>&1 || fail "building against the package: $(cat "$root/cmake.log")"
  for program in consumer consumer-build/consumer example; do
    out=$("$root/$program") || fail "$program failed"
    expected=$korean_iso
    [ "$program" != example ] || expected=$EXAMPLE_OUTPUT
    [ "$out" = "$expected" ] || fail "$program wrote $out, expected $expected"
  done
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man3/icvhost.3.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man -l icvhost.3.gz: $warnings"
  fi
  echo "built against the package with pkg-config and find_package: the programs convert through its modules"
  ;;

gconv)
  name=iso2022kr-icv-gconv
  deb "$name" >/dev/null || skip "no $name package: this tree builds no gconv module (an install component named gconv)"
  need dpkg-deb iconv
  unpack "$name"
  gconv=$(find "$root" -type d -name gconv -path '*/lib/*' -print -quit)
  [ -n "$gconv" ] || fail "$name: no gconv directory"
  [ ! -e "$gconv/gconv-modules" ] || fail "$name holds ${gconv#"$root"}/gconv-modules, the C library's own file"
  [ -f "$gconv/gconv-modules.d/iso2022kr-icv.conf" ] || fail "$name: no ${gconv#"$root"}/gconv-modules.d/iso2022kr-icv.conf"
  control=$root/DEBIAN
  dpkg-deb -e "$(deb "$name")" "$control"
  grep -q '^ *iconvconfig$' "$control/postinst" || fail "$name: postinst does not run iconvconfig"
  grep -q '^ *iconvconfig$' "$control/postrm" || fail "$name: postrm does not run iconvconfig"
  grep -qx "interest-noawait ${gconv#"$root"}" "$control/triggers" || fail "$name: no trigger on ${gconv#"$root"}"
  out=$(printf '%s' "$korean_utf8" | GCONV_PATH=$gconv iconv -f UTF-8 -t ISO-2022-KR-ICV | hex)
  [ "$out" = "$korean_iso" ] || fail "iconv -t ISO-2022-KR-ICV through the package wrote $out, expected $korean_iso"
  back=$(printf '%s' "$korean_utf8" | GCONV_PATH=$gconv iconv -f UTF-8 -t ISO-2022-KR-ICV |
    GCONV_PATH=$gconv iconv -f ISO-2022-KR-ICV -t UTF-8)
  [ "$back" = "$korean_utf8" ] || fail "iconv -f ISO-2022-KR-ICV through the package read \"$back\""
  echo "iconv(1) converts through the unpacked gconv module"
  ;;

python)
  name=python3-icvcodec
  deb "$name" >/dev/null || skip "no $name package: this tree builds no Python package (an install component named python)"
  need dpkg-deb python3
  unpack "$name"
  where=$root/usr/lib/python3/dist-packages
  [ -e "$where/icvcodec" ] || compgen -G "$where/icvcodec*" >/dev/null ||
    fail "$name: icvcodec is not in /usr/lib/python3/dist-packages, where Debian's python3 looks"
  PYTHONPATH=$where python3 -c "
import icvcodec
assert '\uac00A'.encode('iso2022kr-icv') == bytes.fromhex('$korean_iso'), 'encode'
assert bytes.fromhex('$korean_iso').decode('iso2022kr-icv') == '\uac00A', 'decode'
" || fail "the unpacked icvcodec does not convert"
  echo "the unpacked icvcodec converts"
  ;;

*)
  fail "unknown step $step"
  ;;
esac
