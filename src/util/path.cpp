/*
 * Compares and takes apart paths by splitting their text into components, so that "a//b/" and
 * "a/b" count as the same; ".." is kept as a part and not resolved.
 */
#include "util/path.h"

#include <algorithm>

#include "util/text.h"

namespace velmora::util {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.starts_with('/')) parts.push_back(path.substr(0, 1));
    for (const auto piece : split(path, "/")) {
        // While `parts` is empty the piece is a leading one: "./a/./b" gives ".", "a", "b", but
        // "/./a" gives "/", "a".
        if (!piece.empty() && (piece != "." || parts.empty())) parts.push_back(piece);
    }
    return parts;
}

bool same_path(std::string_view a, std::string_view b) {
    return a == b || components(a) == components(b);
}

bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && !name.contains('/') &&
           !name.contains('\0');
}

std::optional<std::string> file_name(const Path& path) {
    const auto parts = components(path.native());
    if (parts.empty() || !is_plain_name(parts.back())) return std::nullopt;
    return std::string(parts.back());
}

bool has_extension(const Path& path, std::string_view extension) {
    const auto name = file_name(path).value_or("");
    const auto dot = name.rfind('.');
    // A dot at index 0 begins a hidden name, so ".json" has no extension. Only the last dot
    // counts: "a.tar.gz" has "gz", not "tar.gz".
    return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == extension;
}

std::optional<Path> strip_prefix(const Path& path, const Path& base) {
    const auto parts = components(path.native());
    const auto prefix = components(base.native());
    const auto [rest, unmatched] = std::ranges::mismatch(parts, prefix);
    // Whole components are matched, so "/a/bc" does not begin with "/a/b". Equal paths give an
    // empty result, not nullopt.
    if (unmatched != prefix.end()) return std::nullopt;
    Path relative;
    std::for_each(rest, parts.end(), [&](std::string_view part) { relative /= part; });
    return relative;
}

Path or_working_dir(const Path& dir) { return dir.empty() ? "." : dir; }

}  // namespace velmora::util
