# SPDX-License-Identifier: MIT
"""The code of the board tools. Each tool in tools/ imports it first.

Python compiles each module it imports. The compiled bytecode goes into the
tools' cache (cache_base()/python), never into the checkout, and later runs
load it from there instead of compiling again. Without a cache that can
be written, nothing is written: the tools' modules are compiled on each
run, and the standard library's bytecode comes from its own place."""

import os
import sys


def cache_base() -> str:
    """Returns the directory that holds what the tools keep between runs:
    EFUSE_GET_CACHE, else $XDG_CACHE_HOME/efuse-get, else
    ~/.cache/efuse-get."""
    return os.environ.get("EFUSE_GET_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "efuse-get")


def _keep_bytecode() -> None:
    # The prefix moves all bytecode, the standard library's too, so it is
    # set only where the tools can write.
    prefix = os.path.join(cache_base(), "python")
    try:
        os.makedirs(prefix, exist_ok=True)
    except OSError:
        return
    if os.access(prefix, os.W_OK | os.X_OK):
        sys.pycache_prefix = prefix
        sys.dont_write_bytecode = False


_keep_bytecode()
