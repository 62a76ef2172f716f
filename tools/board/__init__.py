# SPDX-License-Identifier: MIT
"""The code of the board tools. Each tool in tools/ imports it first.

Python compiles each module it imports. The compiled bytecode goes into the
tools' cache (cache_base()/python), never into the checkout, and later runs
load it from there instead of compiling again. A cache that cannot be
written only costs the compile."""

import os
import sys


def cache_base() -> str:
    """Returns the directory that holds what the tools keep between runs:
    EFUSE_GET_CACHE, else $XDG_CACHE_HOME/efuse-get, else
    ~/.cache/efuse-get."""
    return os.environ.get("EFUSE_GET_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "efuse-get")


sys.pycache_prefix = os.path.join(cache_base(), "python")
sys.dont_write_bytecode = False
