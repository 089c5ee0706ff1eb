// Paths as text: nothing here touches the disk.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using Path = std::filesystem::path;

namespace util {

/// The parts of a path, as views into it. Repeated and trailing slashes and an inner "." count for
/// nothing; a leading "/" or "." is a part of its own.
std::vector<std::string_view> components(std::string_view path);

/// Whether the two are equal component by component.
bool same_path(std::string_view a, std::string_view b);

/// Whether `name`, joined to a directory, can only ever name one entry directly inside it.
bool is_plain_name(std::string_view name);

/// The last component, unless there is none or it is "/", "." or "..".
std::optional<std::string> file_name(const Path& path);

/// Whether the file name ends in a dot and `extension`, with something before the dot.
bool has_extension(const Path& path, std::string_view extension);

/// What is left of `path` after `base`, if it begins with all of `base`'s components.
std::optional<Path> strip_prefix(const Path& path, const Path& base);

/// `dir`, or "." for the empty directory part of a bare file name.
Path or_working_dir(const Path& dir);

}  // namespace util
}  // namespace velmora

/// Shows a path as it is, where the standard library would put it in quotes.
template <>
struct fmt::formatter<velmora::Path> : fmt::formatter<std::string_view> {
    auto format(const velmora::Path& path, fmt::format_context& context) const {
        return fmt::formatter<std::string_view>::format(path.native(), context);
    }
};
