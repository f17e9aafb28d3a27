// SPDX-License-Identifier: MIT
// The tools' tables (sub-commands, verbs, registers) are looked up by name.
#ifndef LM48560_TOOLS_FIND_NAMED_H
#define LM48560_TOOLS_FIND_NAMED_H

#include <array>
#include <cstddef>
#include <string_view>

namespace tools {

// The entry of `table` whose `name` is `name`, or nullptr.
template <typename Entry, std::size_t N>
constexpr const Entry *find_named(const std::array<Entry, N> &table, std::string_view name) {
    for (const Entry &entry : table) {
        if (std::string_view(entry.name) == name) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace tools

#endif
