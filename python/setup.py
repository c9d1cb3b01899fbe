# SPDX-License-Identifier: MIT
"""The extension icvcodec._icvcodec is the CMake target icvcodec_ext of the
repository that holds this directory: the conversion core linked into it
statically.  It is built in $ICVCODEC_CMAKE_BUILD_DIR when that names a
configured build tree, else in build/cmake here, for the interpreter that
runs this script, and copied into the package."""

import os
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TARGET = "icvcodec_ext"


class CMakeBuildExt(build_ext):
    def build_extension(self, ext):
        build_dir = os.environ.get("ICVCODEC_CMAKE_BUILD_DIR") or os.path.join(HERE, "build", "cmake")
        if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            subprocess.check_call(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                                   "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                                   "-DICV_PYTHON=" + sys.executable])
        subprocess.check_call(["cmake", "--build", build_dir, "--target", TARGET])
        built = os.path.join(build_dir, "python", "ext", "_icvcodec" + sysconfig.get_config_var("EXT_SUFFIX"))
        if not os.path.exists(built):
            sys.exit("setup.py: %s holds no extension for this interpreter (%s): it was configured for "
                     "another one" % (build_dir, sys.executable))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)


setup(ext_modules=[Extension("icvcodec._icvcodec", sources=[])], cmdclass={"build_ext": CMakeBuildExt})
