// SPDX-License-Identifier: MIT
// Fault injection for the raw system calls the tool makes. The test binary
// is linked with --wrap for each call. So the code under test runs
// unchanged, while a test shortens reads and writes, interrupts them, fails
// them, or hides directory entry types. Every call passes straight through
// unless a test arms a fault. FaultScope disarms the faults again.
#pragma once

#include <cstddef>
#include <string>

struct Faults {
  std::size_t io_max = 0;       // cap on bytes per read/pread/write (0: none)
  bool eintr = false;           // every other read/pread/write call fails EINTR
  int io_fail_after = -1;       // read/pread calls allowed before they fail
  int io_errno = 0;             //   ... with this error
  std::string io_fail_file;     // every read/pread of this file fails with io_errno
  bool unknown_types = false;   // readdir reports DT_UNKNOWN for everything
  bool known_types = false;     // readdir reports every type, as ext4 and sysfs do
  bool zero_writes = false;     // write takes nothing and says so (returns 0)
  int readdir_fail_after = -1;  // entries delivered before readdir fails
  int readdir_errno = 0;

  // Counters, for tests that check how much work a walk does.
  int reads = 0;  // read + pread calls that reached the kernel
  int stats = 0;  // fstatat calls
};

Faults& faults();

struct FaultScope {
  FaultScope() { faults() = Faults{}; }
  ~FaultScope() { faults() = Faults{}; }
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;
};
