// SPDX-License-Identifier: MIT
// A program that does nothing. If it links and runs, the link options
// under test work on this toolchain.
int main() { return 0; }
