/* SPDX-License-Identifier: MIT */
/* Shows where the time of a big field goes. It reads the same bytes of the
 * nvmem file in one of three ways and writes them to stdout, to compare
 * with efuse-get's own figure.
 *   read-probe fresh   one pread into a new buffer of the field's size
 *   read-probe pages   the same buffer, filled one 4 KiB page per pread,
 *                      as sysfs hands out a binary attribute
 *   read-probe stream  a 64 KiB buffer, read and written again and again
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char nvmem[] = "/sys/devices/platform/efuse/efuse0/nvmem";

int main(int argc, char **argv) {
  size_t len = argc > 2 ? strtoul(argv[2], 0, 0) : 1 << 20;
  int fd = open(nvmem, O_RDONLY);
  if (fd < 0 || argc < 2) return 1;
  if (strcmp(argv[1], "stream") == 0) {
    static char buf[65536];
    size_t got = 0;
    while (got < len) {
      ssize_t n = pread(fd, buf, sizeof buf, (off_t)got);
      if (n <= 0 || write(1, buf, (size_t)n) != n) break;
      got += (size_t)n;
    }
    return 0;
  }
  size_t step = strcmp(argv[1], "pages") == 0 ? 4096 : len;
  char *buf = malloc(len);
  size_t got = 0;
  while (buf && got < len) {
    ssize_t n = pread(fd, buf + got, step < len - got ? step : len - got, (off_t)got);
    if (n <= 0) break;
    got += (size_t)n;
  }
  return buf && write(1, buf, got) == (ssize_t)got ? 0 : 1;
}
