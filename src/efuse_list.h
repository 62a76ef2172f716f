// SPDX-License-Identifier: MIT
// The fields a board has: what `efuse-get --list` prints.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "file_readers.h"

// One line per child of the efuse node, in the order a query meets them,
// each handed to `emit` as soon as it is made:
//   NAME <tab> 0xOFFSET <tab> LENGTH <tab> NODE [<tab> NOTE; NOTE...]
// OFFSET and LENGTH are `reg` decoded as a query decodes it ("-" for both
// when `reg` is missing or cannot be read); NAME and NODE are escaped (see
// escaped()). The notes say what a query of that name would not show, in
// this order: that an earlier node of the same name wins, that the image
// ends before the field, that `reg` is missing, unreadable, short or long,
// that `bits` is not applied or cannot be read, that no query reaches the
// name. It dies only where every query dies too: with the walk error
// report, or at a child whose `name` cannot be read; the lines emitted
// before stay emitted.
void list_efuse_fields_at(std::string_view node_path, PathRef nvmem_path,
                          const std::function<void(std::string_view)>& emit);

// The same at the fixed device paths.
void list_efuse_fields(const std::function<void(std::string_view)>& emit);

// `s` with C escapes for every byte that would break a line or read
// ambiguously: \t, \n, \r, \\, and \ooo (three octal digits) for any other
// byte outside printable ASCII.
std::string escaped(std::string_view s);
