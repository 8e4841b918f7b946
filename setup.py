"""Builds pravik and quillet with distutils: python2.7 -m pip install ."""
import os
import re

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))


def cmake_sources(name):
    # The module sources are listed once, in CMakeLists.txt.
    with open(os.path.join(HERE, "CMakeLists.txt")) as f:
        text = f.read()
    m = re.search(r"set\(%s_SOURCES\s+([^)]*)\)" % name.upper(), text)
    if not m:
        raise SystemExit("CMakeLists.txt has no %s_SOURCES list" % name.upper())
    return m.group(1).split()


def package_version():
    # One version for the package and both modules' __version__.
    with open(os.path.join(HERE, "common", "version.h")) as f:
        m = re.search(r'#define PRAVIK_QUILLET_VERSION "([^"]+)"', f.read())
    if not m:
        raise SystemExit("common/version.h has no PRAVIK_QUILLET_VERSION")
    return m.group(1)


FLAGS = ["-std=c++17", "-fno-exceptions", "-fno-rtti", "-fvisibility=hidden",
         "-fvisibility-inlines-hidden", "-Wno-register"]


def extension(name):
    return Extension(name, sources=cmake_sources(name), include_dirs=["."],
                     extra_compile_args=FLAGS, libraries=["stdc++"], language="c++")


setup(
    name="pravik-quillet",
    version=package_version(),
    description="A packed Unicode trie (pravik) and RFC 822 header parsers (quillet)",
    ext_modules=[extension("pravik"), extension("quillet")],
    zip_safe=False,
)
