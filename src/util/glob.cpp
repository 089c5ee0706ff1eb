/*
 * Compiles a pattern into a list of choices and matches a text by passing a set of reachable
 * prefix lengths through them in order. The parser walks the decoded code points once from left to
 * right, and a failure in any step ends the compilation through TRY. A step outside braces is
 * wrapped as a choice of one sequence, so the matcher handles a single shape.
 */
#include "util/glob.h"

#include <algorithm>

#include "util/text.h"

namespace velmora {

class Glob::Parser {
public:
    Parser(std::string_view pattern, Syntax syntax)
        : pattern_(util::code_points(pattern)), extended_(syntax == Syntax::Extended) {}

    Result<Glob> parse() {
        Glob glob;
        while (!at_end()) {
            if (extended_ && accept('{')) {
                glob.choices_.push_back(TRY(alternatives()));
            } else {
                auto only = TRY(step());
                glob.choices_.push_back({Sequence{std::move(only)}});
            }
        }
        return glob;
    }

private:
    Result<Choice> alternatives() {
        // Starts with one empty sequence, and each comma opens another, so "{a,}" matches "a" or
        // nothing.
        Choice choice(1);
        while (!accept('}')) {
            if (at_end()) return fail("unclosed '{{'");
            if (accept(',')) {
                choice.emplace_back();
            } else {
                choice.back().push_back(TRY(step()));
            }
        }
        return choice;
    }

    Result<Step> step() {
        // The callers have already taken an opening brace at the top level and a closing one
        // inside a group, so a brace seen here is nested or unopened.
        if (extended_ && (sees('{') || sees('}'))) return fail("nested or unopened braces");
        // A negated empty set accepts every character, "/" included.
        if (accept('?')) return Step{.negated = true};
        if (accept('*')) return star();
        if (accept('[')) return character_class();
        const char32_t character = TRY(literal());
        return Step{.ranges = {{character, character}}};
    }

    Result<Step> star() {
        // The first star is already taken, so next_ - 1 is its place and next_ - 2 that of the
        // character before it.
        const bool starts_component = next_ == 1 || pattern_[next_ - 2] == '/';
        if (accept('*') && !(starts_component && (at_end() || sees('/')))) {
            return fail("'**' must be a whole path component");
        }
        return Step{.negated = true, .repeats = true};
    }

    // A "]" in first place and a "-" in first or last place stand for themselves.
    Result<Step> character_class() {
        Step set{.negated = accept('!')};
        // The empty check comes first, so a leading "]" is left for literal(). An unclosed class
        // ends there too, when the pattern runs out.
        while (set.ranges.empty() || !accept(']')) {
            const char32_t low = TRY(literal());
            const bool is_range = !sees(']', 1) && accept('-');
            const char32_t high = is_range ? TRY(literal()) : low;
            if (high < low) return fail("character range runs backwards");
            set.ranges.emplace_back(low, high);
        }
        return set;
    }

    Result<char32_t> literal() {
        if (extended_) accept('\\');
        if (at_end()) return fail("pattern ends inside a character class or an escape");
        return pattern_[next_++];
    }

    [[nodiscard]] bool at_end() const { return next_ == pattern_.size(); }

    [[nodiscard]] bool sees(char32_t character, std::size_t ahead = 0) const {
        return next_ + ahead < pattern_.size() && pattern_[next_ + ahead] == character;
    }

    bool accept(char32_t character) {
        if (!sees(character)) return false;
        ++next_;
        return true;
    }

    std::u32string pattern_;
    std::size_t next_ = 0;
    bool extended_;
};

Result<Glob> Glob::compile(std::string_view pattern, Syntax syntax) {
    return Parser(pattern, syntax).parse();
}

bool Glob::Step::accepts(char32_t character) const {
    return negated != std::ranges::any_of(ranges, [&](const auto& range) {
               return range.first <= character && character <= range.second;
           });
}

// Instead of trying one way to match after another, carry the set of all the prefixes of the text
// that the pattern so far can match. Nothing is ever tried twice.
bool Glob::matches(std::string_view text) const {
    const auto characters = util::code_points(text);
    using Prefixes = std::vector<bool>;  // indexed by length

    const auto advance = [&](const Prefixes& before, const Step& step) {
        // A repeating step keeps the old prefixes, for no repetition, and reads the set that it is
        // filling, so the ascending loop carries a match onward: on "abc", {0} becomes {0, 1, 2,
        // 3} for "*" but {1} for "?".
        Prefixes after = step.repeats ? before : Prefixes(before.size());
        const Prefixes& from = step.repeats ? after : before;
        for (std::size_t i = 0; i < characters.size(); ++i) {
            if (from[i] && step.accepts(characters[i])) after[i + 1] = true;
        }
        return after;
    };

    Prefixes matched = {true};
    matched.resize(characters.size() + 1);
    for (const Choice& choice : choices_) {
        // Each alternative starts from the same prefixes, and their results are united.
        Prefixes by_any(matched.size());
        for (const Sequence& sequence : choice) {
            Prefixes by_this = matched;
            for (const Step& step : sequence) by_this = advance(by_this, step);
            std::transform(by_any.begin(), by_any.end(), by_this.begin(), by_any.begin(),
                           std::logical_or());
        }
        matched = std::move(by_any);
    }
    // The last entry stands for the whole text.
    return matched.back();
}

}  // namespace velmora
