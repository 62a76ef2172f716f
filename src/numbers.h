// SPDX-License-Identifier: MIT
// Reads numbers as a device tree stores them, and prints numbers as the
// tools show them. The program and the host tools both use these.
#pragma once

#include <charconv>
#include <cstdint>
#include <span>
#include <string>

// Returns the big-endian 32-bit cell at byte `at` of `bytes`, or 0 when
// `bytes` does not hold all four bytes.
inline std::uint32_t be32_at(std::span<const unsigned char> bytes, std::size_t at) {
  if (at > bytes.size() || bytes.size() - at < 4) return 0;
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

inline std::uint32_t be32_at(std::span<const char> bytes, std::size_t at) {
  return be32_at({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, at);
}

// Returns `v` in lower-case hex after "0x", such as "0x1e".
inline std::string hex(std::uint64_t v) {
  char digits[16];
  char* const end = std::to_chars(digits, digits + sizeof digits, v, 16).ptr;
  return "0x" + std::string(digits, end);
}
