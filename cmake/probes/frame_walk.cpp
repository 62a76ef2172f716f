// SPDX-License-Identifier: MIT
// Finds out whether the start-up code of a static (non-PIE) program reads
// its whole .eh_frame. The start-up code registers the frames with libgcc.
// Newer libgcc reads every entry at that point, to build a search tree.
// Older libgcc only keeps the address, and reads the entries at the first
// unwind. This probe registers a table whose first word can be read and
// whose next word cannot. It exits with status 1 if registering read on
// (and faulted), and 0 if it did not.
#include <sys/mman.h>
#include <unistd.h>

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstring>

extern "C" void __register_frame_info(const void* begin, void* object);
extern "C" void* __deregister_frame_info(const void* begin);

namespace {
sigjmp_buf fault;
void on_fault(int) { siglongjmp(fault, 1); }
}  // namespace

int main() {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return 2;
  auto* p = static_cast<unsigned char*>(map);
  if (mprotect(p + page, page, PROT_NONE) != 0) return 2;
  unsigned char* table = p + page - 4;
  const std::uint32_t length = 16;  // a first entry's length, not 0 (the end)
  std::memcpy(table, &length, sizeof length);
  alignas(16) static unsigned char object[256];  // libgcc's struct object, and room
  struct sigaction sa {};
  sa.sa_handler = on_fault;
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
  if (sigsetjmp(fault, 1)) return 1;
  __register_frame_info(table, object);
  __deregister_frame_info(table);
  return 0;
}
