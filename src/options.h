// SPDX-License-Identifier: MIT
// The words the command line takes as options, not as keys.
#pragma once

#include <array>
#include <optional>
#include <string_view>

enum class Option { help, list, version };

struct OptionWord {
  std::string_view word;
  Option option;
};

// Every option word. A field with one of these names cannot be queried,
// and --list says so. The bash completion (completion/efuse-get) keeps its
// own copy of the words. tests/completion.bats checks that the copy, this
// list and the --help text name the same options.
inline constexpr std::array<OptionWord, 4> kOptionWords = {{
    {"-h", Option::help},
    {"--help", Option::help},
    {"--list", Option::list},
    {"--version", Option::version},
}};

// Returns the option that `arg` names, or nothing when `arg` is a key.
constexpr std::optional<Option> option_named(std::string_view arg) {
  for (const OptionWord& w : kOptionWords)
    if (w.word == arg) return w.option;
  return std::nullopt;
}
