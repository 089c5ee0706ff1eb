#include "command_line.h"

#include <algorithm>
#include <cstdlib>

#include "help.h"
#include "util/text.h"

namespace velmora {
namespace {

// Their ids are no long names, because `--version` means something else to the commands that
// create.
constexpr Arg help_flag{
    .id = "-h", .short_name = 'h', .long_name = "help", .help = "Print help information"};
constexpr Arg version_flag{
    .id = "-V", .short_name = 'V', .long_name = "version", .help = "Print version information"};

/// No option is a digit, so "-1" is a value, like "-" alone.
bool looks_like_option(std::string_view word) {
    return word.size() > 1 && word[0] == '-' && !util::is_digit(word[1]);
}

class Parser {
public:
    Parser(const Command& root, std::span<const std::string_view> words) : words_(words) {
        enter(root);
    }

    Result<std::variant<Invocation, Information>> parse() {
        bool options_ended = false;
        while (!words_.empty()) {
            const auto word = take_word();
            if (!options_ended && word == "--") {
                options_ended = true;
            } else if (!options_ended && looks_like_option(word)) {
                TRY(word.starts_with("--") ? long_option(word) : short_options(word));
            } else if (scope_.command->commands.empty()) {
                TRY(positional(word));
            } else if (word == help::command_name) {
                for (const auto name : words_) {
                    if (name != help::command_name) TRY(descend(name));
                }
                given_.add(help_flag.id, "");
            } else {
                TRY(descend(word));
            }

            if (given_.has(help_flag.id)) return Information{help::full_text(scope_)};
            if (given_.has(version_flag.id)) return Information{help::version_text(scope_)};
        }
        TRY(complete());
        return Invocation{scope_.command->run, std::move(given_)};
    }

private:
    void enter(const Command& command) {
        scope_.command = &command;
        scope_.path.push_back(command.name);
        std::erase_if(scope_.args, [](const Arg* arg) { return !arg->global; });
        auto place = scope_.args.begin();
        for (const Arg& arg : command.args) place = scope_.args.insert(place, &arg) + 1;
        scope_.args.push_back(&help_flag);
        if (!command.version.empty()) scope_.args.push_back(&version_flag);
    }

    Result<> descend(std::string_view name) {
        const auto& commands = scope_.command->commands;
        const auto found = std::ranges::find(commands, name, &Command::name);
        if (found == commands.end()) return reject("unrecognized subcommand '{}'", name);
        enter(*found);
        return {};
    }

    std::string_view take_word() {
        const auto word = words_.front();
        words_ = words_.subspan(1);
        return word;
    }

    template <class Predicate>
    [[nodiscard]] const Arg* find_arg(Predicate fits) const {
        const auto found =
            std::ranges::find_if(scope_.args, [&](const Arg* arg) { return fits(*arg); });
        return found != scope_.args.end() ? *found : nullptr;
    }

    /// The argument that "--name", "--name=value" or "-n..." starts with.
    [[nodiscard]] const Arg* option_in(std::string_view word) const {
        if (!word.starts_with("--")) {
            return find_arg([&](const Arg& arg) { return arg.short_name == word[1]; });
        }
        const auto name = word.substr(0, word.find('=')).substr(2);
        return find_arg([&](const Arg& arg) { return !name.empty() && arg.long_name == name; });
    }

    Result<> long_option(std::string_view word) {
        const Arg* arg = option_in(word);
        if (arg == nullptr) return reject_unexpected(word);
        const auto equals = word.find('=');
        if (equals == std::string_view::npos) {
            return arg->is_flag() ? record(*arg, "") : record_next_word(*arg);
        }
        if (arg->is_flag()) return reject("'{}' takes no value", help::synopsis(*arg));
        return record(*arg, word.substr(equals + 1));
    }

    /// Any number of flags, then perhaps an option and its value: "-avk FILE", "-kFILE", "-k=FILE".
    Result<> short_options(std::string_view word) {
        for (auto rest = word.substr(1); !rest.empty();) {
            const auto spelling = fmt::format("-{}", rest.front());
            const Arg* arg = option_in(spelling);
            if (arg == nullptr) return reject_unexpected(word);
            rest.remove_prefix(1);
            if (arg->is_flag()) {
                TRY(record(*arg, ""));
            } else if (rest.empty()) {
                return record_next_word(*arg);
            } else {
                return record(*arg, rest.substr(rest.starts_with('=') ? 1 : 0));
            }
        }
        return {};
    }

    Result<> positional(std::string_view word) {
        const Arg* open = find_arg([&](const Arg& arg) {
            return arg.is_positional() && (arg.repeats || !given_.has(arg.id));
        });
        return open != nullptr ? record(*open, word) : reject_unexpected(word);
    }

    // Any word will do as a value but another option of this command, which shows that one was
    // forgotten.
    Result<> record_next_word(const Arg& arg) {
        if (words_.empty() || words_.front() == "--" ||
            (looks_like_option(words_.front()) && option_in(words_.front()) != nullptr)) {
            return reject("a value is required for '{}'", help::synopsis(arg));
        }
        return record(arg, take_word());
    }

    Result<> record(const Arg& arg, std::string_view value) {
        if (given_.has(arg.id) && !arg.repeats) {
            return reject("the argument '{}' cannot be used more than once", help::synopsis(arg));
        }
        given_.add(arg.id, value);
        return {};
    }

    Result<> complete() {
        for (const Arg* arg : scope_.args) {
            if (given_.has(arg->id)) continue;
            const char* inherited = arg->env != nullptr ? std::getenv(arg->env) : nullptr;
            if (const char* fallback = inherited != nullptr ? inherited : arg->default_value) {
                given_.add(arg->id, fallback);
            } else if (arg->required) {
                return reject("the required argument '{}' was not provided", help::synopsis(*arg));
            }
        }
        return {};
    }

    template <class... Values>
    [[nodiscard]] std::unexpected<Error> reject(fmt::format_string<Values...> format,
                                                Values&&... values) const {
        return fail("error: {}\n\n{}\n\nFor more information, try '--help'.",
                    fmt::format(format, std::forward<Values>(values)...), help::usage(scope_));
    }

    [[nodiscard]] std::unexpected<Error> reject_unexpected(std::string_view word) const {
        return reject("unexpected argument '{}'", word);
    }

    std::span<const std::string_view> words_;
    CommandScope scope_;
    Args given_;
};

}  // namespace

Result<std::variant<Invocation, Information>> parse_command_line(
    const Command& root, std::span<const std::string_view> words) {
    return Parser(root, words).parse();
}

}  // namespace velmora
