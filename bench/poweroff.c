// SPDX-License-Identifier: MIT
// The init of the kernel view's floor in the benchmark: it powers the
// board off at once.
#include <sys/reboot.h>
#include <unistd.h>

int main(void) {
  reboot(RB_POWER_OFF);
  for (;;) pause();
}
