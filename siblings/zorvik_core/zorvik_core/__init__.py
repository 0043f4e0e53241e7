"""Core building blocks shared by the zorvik packages.

Submodules are imported on demand; this package itself stays import-light.
"""

__version__ = "0.1.0"
