/*
 * Turns TOML text into a tree of json values and words the faults found on the way. parse
 * estimates the nesting first, then lets the toml++ library read the text, and a Converter
 * rebuilds the library's nodes as json values with their positions. report uses such a position to
 * print the line at fault with carets under it. A date or time travels as an object with one
 * reserved key, which kind_of and variant have to tell from a real table.
 */
#include "util/toml.h"

#include <toml++/toml.h>

#include <algorithm>

#include "util/text.h"

namespace velmora::toml {
namespace {

namespace library = ::toml;

/// Part of the signed bytes of every manifest with a date in its OEM data.
constexpr std::string_view datetime_key = "$__toml_private_datetime";

/// The length of the string or comment at the front of `text`.
std::size_t opaque_length(std::string_view text) {
    if (text.front() == '#') return std::min(text.find('\n'), text.size());
    const char quote = text.front();
    // Only three quotes open a multi-line string. For an empty string, which is two quotes, the
    // fence is one quote, the loop stops at once and the length is 2.
    const std::string fence(text.starts_with(std::string(3, quote)) ? 3 : 1, quote);
    std::size_t end = fence.size();
    while (end < text.size() && !text.substr(end).starts_with(fence)) {
        // A backslash escapes only between double quotes. Stepping over two bytes keeps an escaped
        // quote from closing the string, and the min below brings back an end that has run past
        // the text.
        end += quote == '"' && text[end] == '\\' ? 2U : 1U;
    }
    // Quotes just inside the closing fence of a multi-line string are part of the string.
    return std::min(fence.size() == 3 ? text.find_first_not_of(quote, end) : end + 1, text.size());
}

/// The library bounds nested values but not dotted keys, and then recurses through what it has
/// built. This estimate of the depth keeps it, and us, from running out of stack.
bool nests_too_deeply(std::string_view text) {
    constexpr std::size_t limit = 2 * json::max_depth;
    // Holds the depth at each bracket still open, to which a comma or a new line returns. In `a.b
    // = {c.d = 1, e = 2}` the depth is 1 at the first dot, 2 at the brace, 3 at the second dot, 2
    // again after the comma and 0 on the next line. The dot of a float counts too, so the estimate
    // can be too high there.
    std::vector<std::size_t> enclosing = {0};
    std::size_t depth = 0;
    while (!text.empty() && depth <= limit) {
        std::size_t length = 1;
        switch (text.front()) {
            case '#':
            case '"':
            case '\'': length = opaque_length(text); break;
            case '.': ++depth; break;
            case '[':
            case '{': enclosing.push_back(++depth); break;
            case ']':
            case '}':
                // The 0 at the bottom stays, so that back() has an answer even in a text that
                // closes more than it opens.
                if (enclosing.size() > 1) enclosing.pop_back();
                break;
            case ',':
            case '\n': depth = enclosing.back(); break;
            default: break;
        }
        text.remove_prefix(length);
    }
    return depth > limit;
}

json::Position position_of(const library::source_region& region) {
    // A region that is empty or spans lines gets a width of 1, so that report still draws a caret.
    const bool one_line = region.begin.line == region.end.line && region.begin < region.end;
    return {region.begin.line, region.begin.column,
            one_line ? region.end.column - region.begin.column : 1};
}

std::string text_of(const library::date& date) {
    return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

std::string text_of(const library::time& time) {
    auto fraction = fmt::format(".{:09}", time.nanosecond);
    // Cuts trailing zeros, so 500,000,000 gives ".5". For zero nothing is found, and npos + 1 is
    // 0, which leaves an empty text.
    fraction.resize(fraction.find_last_not_of(".0") + 1);
    return fmt::format("{:02}:{:02}:{:02}{}", time.hour, time.minute, time.second, fraction);
}

/// The library forgets whether a zero offset was "Z" or "+00:00". The last character still tells.
std::string text_of(const library::date_time& moment, bool ends_in_letter) {
    auto local = text_of(moment.date) + 'T' + text_of(moment.time);
    if (!moment.offset) return local;
    if (ends_in_letter) return local + 'Z';
    const int minutes = moment.offset->minutes;
    // The sign is written apart because the division loses it below one hour: -30 / 60 is 0, yet
    // the text must be "-00:30".
    return fmt::format("{}{}{:02}:{:02}", local, minutes < 0 ? '-' : '+', std::abs(minutes) / 60,
                       std::abs(minutes) % 60);
}

class Converter {
public:
    /// The library counts columns in characters, and does not count a byte-order mark.
    explicit Converter(std::string_view text) {
        if (text.starts_with("\ufeff")) text.remove_prefix(3);
        // Each line holds one element per character, so a column less 1 is an index into it.
        for (const auto line : util::split(text, "\n")) lines_.push_back(util::code_points(line));
    }

    [[nodiscard]] json::Value convert(const library::node& node) const {
        // The overloads for tables and arrays call convert again for what they hold, so this
        // recurses as deeply as the document nests.
        json::Value value = node.visit([this](const auto& typed) { return data_of(typed); });
        value.position = position_of(node.source());
        return value;
    }

private:
    [[nodiscard]] json::Value data_of(const library::table& table) const {
        std::vector<json::Member> members;
        for (const auto& [key, node] : table) {
            members.push_back({std::string(key.str()), convert(node), position_of(key.source())});
        }
        // The library sorts by key, but the order of OEM data is covered by the signature.
        std::ranges::sort(members, {}, [](const json::Member& member) {
            return std::pair(member.key_position.line, member.key_position.column);
        });
        return json::Object(std::move(members));
    }

    [[nodiscard]] json::Value data_of(const library::array& array) const {
        return json::array_of(array, [this](const library::node& node) { return convert(node); });
    }

    template <class T>
    [[nodiscard]] json::Value data_of(const library::value<T>& scalar) const {
        if constexpr (std::same_as<T, library::date_time>) {
            return datetime(text_of(*scalar, ends_in_letter(scalar.source())));
        } else if constexpr (std::same_as<T, library::date> || std::same_as<T, library::time>) {
            return datetime(text_of(*scalar));
        } else {
            return *scalar;
        }
    }

    static json::Value datetime(std::string text) {
        return json::Object{{std::string(datetime_key), std::move(text)}};
    }

    [[nodiscard]] bool ends_in_letter(const library::source_region& region) const {
        // Skips from the value's start over what a date and time with a numeric offset can hold.
        // The character it stops at is the Z if there is one, else something after the value, such
        // as a comma.
        const auto& line = lines_.at(region.begin.line - 1);
        const auto end = line.find_first_not_of(U"0123456789-+:.Tt ", region.begin.column - 1);
        return end != std::u32string::npos && (line[end] == 'Z' || line[end] == 'z');
    }

    std::vector<std::u32string> lines_;
};

struct KindOf {
    std::string_view operator()(std::nullptr_t) const { return "nothing"; }
    // bool is an integral type as well, but this exact match wins over the template below.
    std::string_view operator()(bool /*value*/) const { return "boolean"; }
    std::string_view operator()(std::integral auto /*value*/) const { return "integer"; }
    std::string_view operator()(double /*value*/) const { return "float"; }
    std::string_view operator()(const std::string& /*value*/) const { return "string"; }
    std::string_view operator()(const json::Array& array) const {
        // A date is an object too, but kind_of calls it "datetime", so an array that holds one is
        // a plain "array".
        const auto is_table = [](const json::Value& value) { return kind_of(value) == "table"; };
        return !array.empty() && std::ranges::all_of(array, is_table) ? "array of tables" : "array";
    }
    std::string_view operator()(const json::Object& object) const {
        return object.find(datetime_key) != nullptr ? "datetime" : "table";
    }
};

}  // namespace

Result<std::string> read_file(const Path& path) {
    auto file = TRY(File::open(path));
    auto text = TRY(json::read_capped(file, path, "TOML text", max_text_size));
    TRY(util::check_stream_text(text));
    return text;
}

record::Read<json::Value> parse(std::string_view text) {
    // Has to come before the library runs: exhausting the stack is no exception that the handler
    // below could catch.
    if (nests_too_deeply(text)) return std::unexpected(record::Fault{"recursion limit exceeded"});
    try {
        return Converter(text).convert(library::parse(text));
    } catch (const library::parse_error& error) {
        return std::unexpected(
            record::Fault{std::string(error.description()), position_of(error.source())});
    }
}

std::string report(const record::Fault& fault, std::string_view text) {
    const auto [line, column, width] = fault.position;
    const auto lines = util::split(text, "\n");
    // Lines and columns count from 1, so a 0 means that there is no place to show. The fault's
    // path, if it has one, is given instead.
    if (line == 0 || line > lines.size() || column == 0) {
        return fmt::format("{}\n{}", fault.message,
                           fault.path.empty() ? "" : fmt::format("in `{}`\n", fault.path));
    }
    auto source = lines[line - 1];
    // With CRLF line ends the split leaves the carriage return, which would send a terminal's
    // cursor back to the start of the line.
    if (source.ends_with('\r')) source.remove_suffix(1);
    const std::string margin(std::to_string(line).size(), ' ');
    return fmt::format(
        "TOML parse error at line {0}, column {1}\n{2} |\n{0} | {3}\n{2} | {4}{5}\n{6}\n", line,
        column, margin, source, std::string(column - 1, ' '), std::string(width, '^'),
        fault.message);
}

std::string_view kind_of(const json::Value& value) { return std::visit(KindOf(), value.data()); }

record::Read<Variant> variant(const json::Value& value, std::span<const std::string_view> names) {
    if (kind_of(value) == "string") {
        const std::size_t index = TRY(record::variant_index(value, names));
        return Variant{index, nullptr};
    }
    const auto* table = value.as<json::Object>();
    // A datetime is an object as well, so the type alone does not prove a table.
    if (table == nullptr || kind_of(value) != "table") {
        return record::fault(value, "wanted string or table");
    }
    const auto& members = table->members();
    if (members.empty()) return record::fault(value, "wanted exactly 1 element, found 0 elements");
    if (members.size() > 1) {
        return record::fault(value, "wanted exactly 1 element, more than 1 element");
    }
    const std::size_t index = TRY(record::variant_index(value, members.front().key, names));
    // The content is a pointer into the tree, so the tree has to outlive the Variant.
    return Variant{index, &members.front().value};
}

}  // namespace velmora::toml
