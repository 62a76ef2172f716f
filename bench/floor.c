/* SPDX-License-Identifier: MIT */
/* The floor: a static program that does nothing. Whatever efuse-get costs
 * beyond this is its own. */
int main(void) { return 0; }
