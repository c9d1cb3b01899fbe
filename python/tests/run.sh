#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the package into a new virtual environment that sees the
# system's site packages (setuptools, wheel and pytest come from Debian),
# offline, with the extension of the given build tree, and runs the suite
# (with $ICVCODEC_PRELOAD, a sanitizer build's runtimes, preloaded).
#   run.sh PYTHON BUILD_DIR VENV_DIR
set -eu
python=$1
build_dir=$2
venv=$3
tests=$(cd "$(dirname "$0")" && pwd)
package=$(dirname "$tests")

missing=""
for module in venv ensurepip setuptools wheel pytest; do
  "$python" -c "import $module" 2>/dev/null || missing="$missing $module"
done
if [ -n "$missing" ]; then
  echo "Python codec tests skipped: $python lacks$missing" \
    "(Debian: python3-venv python3-setuptools python3-wheel python3-pytest)"
  exit 77
fi

rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
PIP_DISABLE_PIP_VERSION_CHECK=1 ICVCODEC_CMAKE_BUILD_DIR=$build_dir \
  "$venv/bin/python" -m pip install --quiet --no-index --no-build-isolation --no-deps "$package"
if [ -x "$build_dir/host/icvconv" ]; then
  ICVCONV=$build_dir/host/icvconv
  export ICVCONV
fi
# From the environment's directory, so that the source tree's package is
# not the one imported; a sanitizer build's runtimes loaded first.
cd "$venv"
if [ -n "${ICVCODEC_PRELOAD:-}" ]; then
  LD_PRELOAD=$ICVCODEC_PRELOAD
  export LD_PRELOAD
fi
exec "$venv/bin/python" -m pytest -p no:cacheprovider -q -rs "$tests"
