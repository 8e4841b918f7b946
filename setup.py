"""Builds pravik and quillet for the interpreter that runs it (2.7 or 3.8+),
and on Python 3 the mailindex package with its native core.

    python -m pip install .
    python -m pip install --no-index --find-links WHEELS .   (offline)
"""
import os
import re
import sys

from setuptools import Extension, setup
from setuptools.command.install import install as _install

HERE = os.path.dirname(os.path.abspath(__file__))
# Modules whose type stubs ship as PEP 561 stub-only packages,
# stubs/NAME-stubs/__init__.pyi: type checkers find NAME-stubs beside a
# single-file module, which a py.typed marker cannot mark.
STUBS = ["pravik", "quillet"]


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


# -O3 as the CMake build's Release: some interpreters build extensions at -O2
# (Debian's python3 does), where the indexing core ran 13% slower.
FLAGS = ["-std=c++17", "-O3", "-fno-exceptions", "-fno-rtti", "-fvisibility=hidden",
         "-fvisibility-inlines-hidden", "-Wno-register"]


def extension(name):
    return Extension(name, sources=cmake_sources(name), include_dirs=["."],
                     extra_compile_args=FLAGS, libraries=["stdc++"], language="c++")


# The binding's files, as CMakeLists.txt's BINDING_REGEX names them: the rest is the core.
BINDING_FILE = re.compile(r"/(module|[a-z_]+_type|[a-z_]+_arguments|[a-z_]+_function)\.cpp$")


def core_sources(name):
    return [src for src in cmake_sources(name) if not BINDING_FILE.search(src)]


def mailindex_core():
    # The indexing core calls both cores directly, so it links its own copy.
    return Extension("mailindex._core",
                     sources=(cmake_sources("indexer") + cmake_sources("indexer_text") + core_sources("pravik")
                              + core_sources("quillet")),
                     include_dirs=["."], extra_compile_args=FLAGS + ["-pthread"],
                     extra_link_args=["-pthread"], libraries=["stdc++"], language="c++")


PY3 = sys.version_info[0] >= 3
PACKAGES = [name + "-stubs" for name in STUBS] + (["mailindex"] if PY3 else [])
PACKAGE_DIRS = dict((name + "-stubs", "stubs/" + name + "-stubs") for name in STUBS)
PACKAGE_DATA = dict((name + "-stubs", ["__init__.pyi"]) for name in STUBS)
if PY3:
    PACKAGE_DIRS["mailindex"] = "python/mailindex"
    PACKAGE_DATA["mailindex"] = ["_core.pyi", "py.typed"]


class install(_install):
    """Debian's setuptools (its wheel is what an offline pip finds) expects
    two options of Debian's own Python; elsewhere they are absent and its
    install command fails on them.  None is what Debian's Python means by
    not setting them."""

    def initialize_options(self):
        _install.initialize_options(self)
        for name in ("install_layout", "prefix_option"):
            if not hasattr(self, name):
                setattr(self, name, None)


setup(
    name="pravik-quillet",
    version=package_version(),
    description="A packed Unicode trie (pravik) and RFC 822 header parsers (quillet)",
    ext_modules=[extension("pravik"), extension("quillet")] + ([mailindex_core()] if PY3 else []),
    packages=PACKAGES,
    package_dir=PACKAGE_DIRS,
    package_data=PACKAGE_DATA,
    cmdclass={"install": install},
    zip_safe=False,
    # The mail index's command line (Python 3 only), in the mailindex package.
    entry_points={"console_scripts": ["mailindex = mailindex.cli:main"]} if sys.version_info[0] >= 3 else {},
)
