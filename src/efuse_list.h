// SPDX-License-Identifier: MIT
// Lists a board's fields, as `efuse-get --list` prints them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "file_readers.h"

// Makes one line per child of the efuse node, in the order a query meets
// the children, and hands each line to `emit` as soon as it is made:
//   NAME <tab> 0xOFFSET <tab> LENGTH <tab> NODE [<tab> NOTE; NOTE...]
// OFFSET and LENGTH come from `reg`, decoded as a query decodes it. Both
// are "-" when `reg` is missing or cannot be read. NAME and NODE are
// escaped (see escaped()). The notes say what a query of that name would
// not show, in this order:
//   - an earlier node of the same name wins;
//   - the image ends before the field;
//   - `reg` is missing, cannot be read, or is too short or too long;
//   - `bits` is not applied, or cannot be read;
//   - no query reaches the name.
// The listing dies only where every query would die too: with the walk
// error report, or at a child whose `name` cannot be read. The lines
// emitted before then stay emitted.
void list_efuse_fields_at(std::string_view node_path, PathRef nvmem_path,
                          const std::function<void(std::string_view)>& emit);

// The same, at the fixed device paths.
void list_efuse_fields(const std::function<void(std::string_view)>& emit);

// Returns `s` with a C escape for every byte that would break a line or
// read ambiguously: \t, \n, \r, \\, and \ooo (three octal digits) for any
// other byte outside printable ASCII.
std::string escaped(std::string_view s);
