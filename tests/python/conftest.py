import os
import sys

# The module is built into <build>/python; `make test` puts it on PYTHONPATH.
_build = os.environ.get("TASKEL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
_py = os.path.join(os.path.abspath(_build), "python")
if _py not in sys.path:
    sys.path.insert(0, _py)
