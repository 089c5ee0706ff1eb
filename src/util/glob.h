// Glob patterns, matched in time proportional to pattern length times text length.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace velmora {

/// Matches a whole text, by Unicode characters and case-sensitively. "/" and "." are not special.
class Glob {
public:
    enum class Syntax {
        /// `?`, `*`, `**` as a whole path component, `[a-z]` and `[!a-z]`.
        Basic,
        /// Also `{a,b}`, not nested, and a backslash that makes the next character literal.
        Extended,
    };

    static Result<Glob> compile(std::string_view pattern, Syntax syntax);

    [[nodiscard]] bool matches(std::string_view text) const;

private:
    class Parser;

    /// One character out of a set, or with `repeats` any number of them.
    struct Step {
        std::vector<std::pair<char32_t, char32_t>> ranges;
        bool negated = false;
        bool repeats = false;

        [[nodiscard]] bool accepts(char32_t character) const;
    };
    using Sequence = std::vector<Step>;
    /// A pair of braces. A step outside braces is a choice of one.
    using Choice = std::vector<Sequence>;

    std::vector<Choice> choices_;
};

}  // namespace velmora
