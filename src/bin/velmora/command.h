// Commands as data, and the arguments that a handler is given.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace velmora {

/// With neither name it is positional. With a name, it is an option if it has a value name and a
/// flag if it has none.
struct Arg {
private:
    template <class T>
    [[nodiscard]] constexpr Arg with(T Arg::* setting, std::type_identity_t<T> value) const {
        Arg copy = *this;
        copy.*setting = value;
        return copy;
    }

public:
    [[nodiscard]] bool is_positional() const { return short_name == '\0' && long_name.empty(); }
    [[nodiscard]] bool is_flag() const { return !is_positional() && value_name.empty(); }

    // Each of these gives a changed copy, so that an argument reads as one phrase.
    [[nodiscard]] constexpr Arg also_as(char letter) const {
        return with(&Arg::short_name, letter);
    }
    [[nodiscard]] constexpr Arg only_as(char letter) const {
        return also_as(letter).with(&Arg::long_name, {});
    }
    [[nodiscard]] constexpr Arg mandatory() const { return with(&Arg::required, true); }
    [[nodiscard]] constexpr Arg optional() const { return with(&Arg::required, false); }
    [[nodiscard]] constexpr Arg repeated() const { return with(&Arg::repeats, true); }
    [[nodiscard]] constexpr Arg everywhere() const { return with(&Arg::global, true); }
    [[nodiscard]] constexpr Arg or_from_env(const char* name) const {
        return with(&Arg::env, name);
    }
    [[nodiscard]] constexpr Arg or_default(const char* value) const {
        return optional().with(&Arg::default_value, value);
    }

    /// What the handler asks for.
    std::string_view id;
    char short_name = '\0';
    std::string_view long_name;
    std::string_view value_name;
    std::string_view help;
    /// Where the value comes from if none is given: this variable, else the default.
    const char* env = nullptr;
    const char* default_value = nullptr;
    bool required = false;
    /// An option that may be given again, or a last positional that takes all the values left.
    bool repeats = false;
    /// Also accepted by every command below.
    bool global = false;
};

constexpr Arg flag(std::string_view name, std::string_view help) {
    return {.id = name, .long_name = name, .help = help};
}

constexpr Arg option(std::string_view name, std::string_view value_name, std::string_view help) {
    return {.id = name, .long_name = name, .value_name = value_name, .help = help};
}

/// Required, unless made optional or given a default.
constexpr Arg positional(std::string_view name, std::string_view help) {
    return {.id = name, .help = help, .required = true};
}

/// Each value is exactly as it was typed.
class Args {
public:
    void add(std::string_view id, std::string_view value) { values_[id].emplace_back(value); }

    [[nodiscard]] bool has(std::string_view id) const { return values_.contains(id); }

    /// In the order given.
    [[nodiscard]] std::vector<std::string> values(std::string_view id) const {
        return has(id) ? values_.at(id) : std::vector<std::string>();
    }

    [[nodiscard]] std::optional<std::string> find(std::string_view id) const {
        return has(id) ? std::optional(value(id)) : std::nullopt;
    }

    /// Of an argument that is required or has a default.
    [[nodiscard]] const std::string& value(std::string_view id) const {
        return values_.at(id).front();
    }

private:
    std::map<std::string_view, std::vector<std::string>> values_;
};

using Handler = Result<> (*)(const Args&);

/// Ends a command with status 1 and no report, because its output has said it all.
inline std::unexpected<Error> fail_silently() { return fail(Error("")); }

inline Result<> unrecognized_command(const Args& /*args*/) { return fail("Unrecognized command"); }

struct Command {
    std::string_view name;
    std::string_view about;
    /// If there is one, the command has `-V`.
    std::string_view version;
    std::vector<Arg> args;
    std::vector<Command> commands;
    /// Runs if the command line ends here, so for a group when none of its commands is named.
    Handler run = unrecognized_command;
};

}  // namespace velmora
