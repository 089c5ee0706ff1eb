/*
 * Walks UTF-8 text one character at a time and builds checks, conversions and message escapes on
 * that walk, next to plain splitting, trimming and number parsing. first_character decodes the
 * front of a text, for_each_character repeats it to the end, and is_utf8, code_points and
 * to_utf8_lossy differ in what they do at each step. A bad byte does not stop the walk: it becomes
 * a value above the Unicode range that still tells which byte it was.
 */
#include "util/text.h"

#include <algorithm>
#include <bit>
#include <charconv>

namespace velmora::util {
namespace {

constexpr char32_t max_code_point = 0x10ffff;

struct Character {
    char32_t value;
    std::size_t length;

    [[nodiscard]] bool valid() const { return value <= max_code_point; }
};

// The text must hold at least one byte. The length answered is then from 1 to 4 and within the
// text, so a loop that removes it comes to an end.
Character first_character(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text.front());
    if (lead < 0x80) return {lead, 1};

    // The lead byte is at least 0x80 here, so the sum lies outside Unicode: 0xff becomes 0x10ffff
    // + 0xff.
    const Character stray{max_code_point + lead, 1};
    const auto length = static_cast<std::size_t>(std::countl_one(lead));
    if (length < 2 || length > 4 || length > text.size()) return stray;

    // For e2 82 ac the length is 3, the mask 0x0f leaves 2, and the next two bytes make that 0x82
    // and then 0x20ac.
    char32_t value = lead & (0x7fU >> length);
    for (const char c : text.substr(1, length - 1)) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xc0U) != 0x80) return stray;
        value = value << 6U | (byte & 0x3fU);
    }
    // Refuses a character written in more bytes than it needs: c0 80 decodes to 0, below the 0x80
    // where two bytes begin.
    constexpr char32_t least_of_length[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool surrogate = value >= 0xd800 && value <= 0xdfff;
    if (value < least_of_length[length] || value > max_code_point || surrogate) return stray;
    return {value, length};
}

/// Controls, format characters, combining marks, every space but the blank, the few letters drawn
/// as nothing, and code points not yet assigned: the characters that a reader of a message could
/// not tell apart, or would not see at all.
bool is_invisible(char32_t c) {
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
#include "util/invisible.inc"
    };
    // Finds the last range that starts at or before c, which works only while the table is sorted
    // and its ranges do not overlap.
    const auto after =
        std::ranges::upper_bound(ranges, c, {}, &std::pair<char32_t, char32_t>::first);
    return after != std::begin(ranges) && c <= std::prev(after)->second;
}

std::string shown(Character c, std::string_view bytes) {
    switch (c.value) {
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\'': return "\\'";
        case '\\': return "\\\\";
        default: break;
    }
    const auto code = static_cast<std::uint32_t>(c.value);
    // Takes off what first_character added, which gives back the byte itself.
    if (!c.valid()) return fmt::format("\\x{:02x}", code - max_code_point);
    if (is_invisible(c.value)) return fmt::format("\\u{{{:x}}}", code);
    return std::string(bytes);
}

template <class Visit>
void for_each_character(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const Character character = first_character(text);
        visit(character, text.substr(0, character.length));
        text.remove_prefix(character.length);
    }
}

}  // namespace

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto end = text.find_first_of(separators);
        // With commas as separators, "a,,b" gives "a", an empty piece and "b". The pieces are
        // views into the caller's text and must not outlive it.
        pieces.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return pieces;
        text.remove_prefix(end + 1);
    }
}

std::vector<std::string_view> words(std::string_view text) {
    auto pieces = split(text, ascii_whitespace);
    std::erase(pieces, std::string_view());
    return pieces;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool is_utf8(std::string_view text) {
    bool valid = true;
    for_each_character(text, [&](Character c, std::string_view) { valid = valid && c.valid(); });
    return valid;
}

std::u32string code_points(std::string_view text) {
    std::u32string points;
    for_each_character(text, [&](Character c, std::string_view) { points += c.value; });
    return points;
}

std::string to_utf8_lossy(std::string_view text) {
    std::string lossy;
    for_each_character(
        text, [&](Character c, std::string_view bytes) { lossy += c.valid() ? bytes : "\ufffd"; });
    return lossy;
}

std::string quoted_character(std::string_view text) {
    const Character c = first_character(text);
    return fmt::format("'{}'", shown(c, text.substr(0, c.length)));
}

Result<> check_stream_text(std::string_view text) {
    if (is_utf8(text)) return {};
    return fail("stream did not contain valid UTF-8");
}

Result<> require_utf8(std::string_view text, std::string_view what) {
    if (is_utf8(text)) return {};
    return fail("{} '{}' is not valid UTF-8", what, to_utf8_lossy(text));
}

Result<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t maximum) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    if (text.starts_with('+')) text.remove_prefix(1);
    // A lone "+" is empty by now, and a second sign is no digit, so both fail here.
    if (text.empty() || !std::ranges::all_of(text, is_digit)) {
        return fail("invalid digit found in string");
    }
    std::uint64_t value = 0;
    // from_chars reports a number beyond 64 bits; the comparison catches one that fits there but
    // exceeds the caller's maximum.
    if (std::from_chars(text.begin(), text.end(), value).ec != std::errc() || value > maximum) {
        return fail("number too large to fit in target type");
    }
    return value;
}

}  // namespace velmora::util
