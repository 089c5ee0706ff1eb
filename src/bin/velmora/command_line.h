// Reading a command line against a tree of commands.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "command.h"

namespace velmora {

struct Invocation {
    Handler run;
    Args args;
};

/// The help or version text that was asked for.
struct Information {
    std::string text;
};

/// `words` are without the program's name. An error is a usage message, ready to be shown.
Result<std::variant<Invocation, Information>> parse_command_line(
    const Command& root, std::span<const std::string_view> words);

}  // namespace velmora
