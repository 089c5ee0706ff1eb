// The lines by which a store names the versions of an image, and the filters that select them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace velmora {

struct ImageReference {
    /// "BLOB OBJECT RESERVED NAME TAG...", with any whitespace between the fields. Nothing for a
    /// line that does not read so, which readers pass over: it costs no more than a look at it.
    static std::optional<ImageReference> parse_line(std::string_view line);

    /// Without a line end.
    [[nodiscard]] std::string to_line() const;
    [[nodiscard]] std::string short_line() const;

    [[nodiscard]] bool has_tag(std::string_view tag) const;
    /// Whether the two name one version of one image, whatever their tags.
    [[nodiscard]] bool same_version(const ImageReference& other) const;

    Hash blob_hash{};
    Hash object_id{};
    /// We write it empty, and carry along whatever we find.
    std::string reserved;
    std::string name;
    std::vector<std::string> tags;
};

struct TagRule {
    enum class Kind { Any, Untagged, Tag };

    Kind kind = Kind::Any;
    /// Empty unless the kind is `Tag`.
    std::string tag;
};

struct ImageFilter {
    /// The leading bytes of a blob hash. The default filter, with none, matches everything.
    struct Hash {
        Bytes prefix;
    };
    struct NameTag {
        /// Absent for any name.
        std::optional<std::string> name;
        TagRule rule;
    };

    /// A text of hex digits alone is a hash prefix; anything else is NAME[:[TAG]].
    static Result<ImageFilter> parse(std::string_view text);

    [[nodiscard]] bool matches(const ImageReference& reference) const;
    /// The tag that the filter asks for, if it asks for one.
    [[nodiscard]] std::optional<std::string> tag() const;

    std::variant<Hash, NameTag> selector;
};

namespace image {

ImageFilter::NameTag split_name_tag(std::string_view text);

inline void remove_tag(std::vector<std::string>& tags, std::string_view tag) {
    std::erase(tags, tag);
}

/// The first eight hex digits, by which people tell images apart.
std::string short_hash(const Hash& hash);

/// "4a7e90c2 web stable,latest"
std::string short_line(const Hash& hash, std::string_view name, std::span<const std::string> tags);

}  // namespace image
}  // namespace velmora
