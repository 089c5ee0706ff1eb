// TOML documents, as the tree that the record reader and the JSON writer work on.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/record.h"

namespace velmora::toml {

/// The most text that a TOML file may hold. Its costliest shape, lines of dotted keys or table
/// headers of some 200 parts, each a table, takes about 181 bytes for each byte of text, so that no
/// file that passes takes more than 256 MiB to read.
constexpr std::size_t max_text_size = std::size_t{1} << 20U;

/// A file's text, in UTF-8. One larger than `max_text_size` is refused before it is read whole,
/// naming the file: "'FILE' holds a TOML text larger than 1 MiB".
Result<std::string> read_file(const Path& path);

/// Tables become objects in document order, every integer is signed, and a date or time becomes an
/// object whose one member holds its text.
record::Read<json::Value> parse(std::string_view text);

/// The fault under the line of `text` that it is about. Ends with a line feed.
std::string report(const record::Fault& fault, std::string_view text);

/// Parses a text and reads it. The error's message is the report.
template <class Reader>
Result<record::ValueOf<Reader>> read(std::string_view text, Reader read_root) {
    const auto document = parse(text);
    if (!document) return fail(Error(report(document.error(), text)));
    auto root = read_root(*document);
    if (!root) return fail(Error(report(root.error(), text)));
    return *std::move(root);
}

/// What TOML calls a value of this kind: "string", "datetime", "array of tables" and so on.
std::string_view kind_of(const json::Value& value);

struct Variant {
    std::size_t index;
    /// Null if the variant was given as a bare name.
    const json::Value* content;
};

/// One variant of an enumeration: its name, or a table whose only key is its name.
record::Read<Variant> variant(const json::Value& value, std::span<const std::string_view> names);

}  // namespace velmora::toml
