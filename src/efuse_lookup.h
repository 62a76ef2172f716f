// SPDX-License-Identifier: MIT
// Finding an eFuse field by name in the kernel's device-tree view.
#pragma once

#include <string>
#include <string_view>

#include "file_readers.h"

inline constexpr std::string_view kEfuseNodePath = "/sys/firmware/devicetree/base/efuse";
inline constexpr std::string_view kEfuseNvmemPath = "/sys/devices/platform/efuse/efuse0/nvmem";

// The bytes of the first child of the efuse node whose `name` is `key`;
// empty when no child carries it. Dies on any failure: the walk error
// report when the node cannot be listed, or a reader's message.
Bytes find_efuse_key(std::string_view key);

// The same walk over any node directory and image, and dies the same way;
// find_efuse_key uses the fixed device paths, tests use trees of their own.
Bytes find_efuse_key_at(const std::string& node_path, const std::string& nvmem_path,
                        std::string_view key);
