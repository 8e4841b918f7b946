# What the build needs to know of an interpreter, one item a line; runs
# under 2.7 and 3.x alike.
import os
import sys
import sysconfig

var = sysconfig.get_config_var
print("%d.%d.%d" % tuple(sys.version_info[:3]))
print(os.path.realpath(sys.executable))
print(sysconfig.get_paths()["include"])
print(var("EXT_SUFFIX") or ".so")
print(os.path.join(var("LIBDIR") or "", var("LDLIBRARY") or ""))
