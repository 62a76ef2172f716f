// SPDX-License-Identifier: MIT
// Links and runs: the link options under test work on this toolchain.
int main() { return 0; }
