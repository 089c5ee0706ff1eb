#include "image/reference.h"

#include <algorithm>

#include "util/hex.h"
#include "util/text.h"

namespace velmora {
namespace {

/// The field at the front of `line`, which loses it and the whitespace before it. Empty at the end.
std::string_view next_field(std::string_view& line) {
    line.remove_prefix(std::min(line.find_first_not_of(util::ascii_whitespace), line.size()));
    const auto field = line.substr(0, line.find_first_of(util::ascii_whitespace));
    line.remove_prefix(field.size());
    return field;
}

std::optional<Hash> hash_field(std::string_view field) {
    if (field.size() != 2 * sizeof(Hash) || !hex::is_digits(field)) return std::nullopt;
    return *hex::decode_hash(field);
}

}  // namespace

std::optional<ImageReference> ImageReference::parse_line(std::string_view line) {
    if (!util::is_utf8(line)) return std::nullopt;
    const auto blob_hash = hash_field(next_field(line));
    const auto object_id = hash_field(next_field(line));
    const auto reserved = next_field(line);
    const auto name = next_field(line);
    if (!blob_hash || !object_id || name.empty()) return std::nullopt;
    ImageReference reference{.blob_hash = *blob_hash,
                             .object_id = *object_id,
                             .reserved = std::string(reserved == "-" ? "" : reserved),
                             .name = std::string(name)};
    for (auto tag = next_field(line); !tag.empty(); tag = next_field(line)) {
        reference.tags.emplace_back(tag);
    }
    return reference;
}

std::string ImageReference::to_line() const {
    auto line = fmt::format("{} {} {} {}", hex::encode(blob_hash), hex::encode(object_id),
                            reserved.empty() ? "-" : reserved, name);
    for (const auto& tag : tags) line += ' ' + tag;
    return line;
}

std::string ImageReference::short_line() const { return image::short_line(blob_hash, name, tags); }

bool ImageReference::has_tag(std::string_view tag) const {
    return std::ranges::find(tags, tag) != tags.end();
}

bool ImageReference::same_version(const ImageReference& other) const {
    return blob_hash == other.blob_hash && object_id == other.object_id && name == other.name;
}

Result<ImageFilter> ImageFilter::parse(std::string_view text) {
    if (!hex::is_digits(text)) return ImageFilter{image::split_name_tag(text)};
    auto prefix = TRY(hex::decode(text), "Failed to parse hash");
    if (prefix.size() > sizeof(velmora::Hash)) return fail("Hex filter string too long");
    return ImageFilter{Hash{std::move(prefix)}};
}

bool ImageFilter::matches(const ImageReference& reference) const {
    if (const auto* hash = std::get_if<Hash>(&selector)) {
        return text_of(reference.blob_hash).starts_with(text_of(hash->prefix));
    }
    const auto& [name, rule] = std::get<NameTag>(selector);
    if (name && *name != reference.name) return false;
    switch (rule.kind) {
        case TagRule::Kind::Any: return true;
        case TagRule::Kind::Untagged: return reference.tags.empty();
        case TagRule::Kind::Tag: return reference.has_tag(rule.tag);
    }
    std::unreachable();
}

std::optional<std::string> ImageFilter::tag() const {
    const auto* by_name = std::get_if<NameTag>(&selector);
    if (by_name == nullptr || by_name->rule.kind != TagRule::Kind::Tag) return std::nullopt;
    return by_name->rule.tag;
}

ImageFilter::NameTag image::split_name_tag(std::string_view text) {
    const auto parts = util::split(text, ":");
    ImageFilter::NameTag result;
    if (!parts[0].empty()) result.name = parts[0];
    if (parts.size() > 1) {
        result.rule = {parts[1].empty() ? TagRule::Kind::Untagged : TagRule::Kind::Tag,
                       std::string(parts[1])};
    }
    return result;
}

std::string image::short_hash(const Hash& hash) { return hex::encode(ByteView(hash).first(4)); }

std::string image::short_line(const Hash& hash, std::string_view name,
                              std::span<const std::string> tags) {
    return fmt::format("{} {} {}", short_hash(hash), name,
                       tags.empty() ? "()" : fmt::to_string(fmt::join(tags, ",")));
}

}  // namespace velmora
