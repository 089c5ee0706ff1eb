// The help and usage texts, made from the command tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "command.h"

namespace velmora {

/// A command as a command line reaches it.
struct CommandScope {
    const Command* command = nullptr;
    /// The names from the root down.
    std::vector<std::string_view> path;
    /// Its own arguments, the global ones from above, and those that the parser adds.
    std::vector<const Arg*> args;
};

namespace help {

/// Every group of commands has one more, by this name.
constexpr std::string_view command_name = "help";

/// "--keys <FILE>", "<FILE>...", "[PATTERN]"
std::string synopsis(const Arg& arg);

std::string usage(const CommandScope& scope);
std::string full_text(const CommandScope& scope);
std::string version_text(const CommandScope& scope);

}  // namespace help
}  // namespace velmora
