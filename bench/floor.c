/* SPDX-License-Identifier: MIT */
/* The floor: a program that does nothing. bench/run links it static,
 * static-pie and dynamic. Whatever efuse-get costs beyond this is its own
 * cost. */
int main(void) { return 0; }
