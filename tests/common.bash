# SPDX-License-Identifier: MIT
# Loaded by every bats file: bats-assert, whose failures show expected and
# actual, and bats-support's `fail`.
bats_load_library bats-support
bats_load_library bats-assert

# The checkout's tools.
tools=$EFUSE_GET_SOURCE/tools
