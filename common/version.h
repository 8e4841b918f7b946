// The package's version, one place for both modules' __version__ and for
// setup.py, which reads it from here.
#ifndef COMMON_VERSION_H
#define COMMON_VERSION_H

#define PRAVIK_QUILLET_VERSION "0.2.0"

#endif
