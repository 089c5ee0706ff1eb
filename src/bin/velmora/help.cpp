/*
 * Turns a CommandScope into usage, help and version texts, returned as strings for the caller to
 * print. The scope's arguments are sorted into positional and option rows, and each group of rows
 * is aligned on its own. The usage line and the rows spell an argument through the same synopsis,
 * so the two cannot disagree.
 */
#include "help.h"

#include <algorithm>

namespace velmora::help {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Gives nothing at all for no rows, so a caller can append every section without checking and no
// bare heading appears.
std::string section(std::string_view title, const Rows& rows) {
    if (rows.empty()) return "";
    std::size_t width = 0;
    for (const auto& [term, meaning] : rows) width = std::max(width, term.size());

    auto text = fmt::format("\n\n{}:", title);
    for (const auto& [term, meaning] : rows) {
        // With terms of 4 and 7 bytes the padded width is 9, so both meanings start 11 columns in,
        // after the indent of two. A row without a meaning gets width 1, which leaves no trailing
        // spaces.
        text += fmt::format("\n  {:{}}{}", term, meaning.empty() ? 1 : width + 2, meaning);
    }
    return text;
}

/// Long names line up, whether or not a short one stands before them.
std::string term_of(const Arg& arg) {
    if (arg.long_name.empty()) return synopsis(arg);
    return (arg.short_name != '\0' ? fmt::format("-{}, ", arg.short_name) : "    ") + synopsis(arg);
}

std::string meaning_of(const Arg& arg) {
    std::string meaning(arg.help);
    if (arg.env != nullptr) meaning += fmt::format(" [env: {}]", arg.env);
    if (arg.default_value != nullptr) meaning += fmt::format(" [default: {}]", arg.default_value);
    return meaning;
}

}  // namespace

std::string synopsis(const Arg& arg) {
    if (arg.is_positional()) {
        const auto name = arg.required ? fmt::format("<{}>", arg.id) : fmt::format("[{}]", arg.id);
        return name + (arg.repeats ? "..." : "");
    }
    const auto name = arg.long_name.empty() ? fmt::format("-{}", arg.short_name)
                                            : fmt::format("--{}", arg.long_name);
    return arg.is_flag() ? name : fmt::format("{} <{}>", name, arg.value_name);
}

std::string usage(const CommandScope& scope) {
    auto line = fmt::format("Usage: {} [OPTIONS]", fmt::join(scope.path, " "));
    for (const Arg* arg : scope.args) {
        // [OPTIONS] already stands for the optional ones, so an option is spelled out only if the
        // command line fails without it.
        if (arg->required || arg->is_positional()) line += ' ' + synopsis(*arg);
    }
    return scope.command->commands.empty() ? line : line + " <COMMAND>";
}

std::string full_text(const CommandScope& scope) {
    const Command& command = *scope.command;
    Rows commands;
    for (const Command& child : command.commands) commands.emplace_back(child.name, child.about);
    if (!commands.empty()) {
        commands.emplace_back(command_name,
                              "Print this message or the help of the given subcommand(s)");
    }
    Rows positionals;
    Rows options;
    for (const Arg* arg : scope.args) {
        (arg->is_positional() ? positionals : options)
            .emplace_back(term_of(*arg), meaning_of(*arg));
    }

    std::string text;
    // Each part ends with its own line feeds while a section begins with them, so the text has no
    // line feed at its end.
    if (!command.version.empty()) text += version_text(scope) + '\n';
    if (!command.about.empty()) text += fmt::format("{}\n\n", command.about);
    return text + usage(scope) + section("Commands", commands) + section("Arguments", positionals) +
           section("Options", options);
}

std::string version_text(const CommandScope& scope) {
    return fmt::format("{} {}", scope.command->name, scope.command->version);
}

}  // namespace velmora::help
