#include "image/reference.h"

#include <algorithm>

#include "util/hex.h"
#include "util/text.h"

namespace velmora {

Result<ImageReference> ImageReference::from_str(std::string_view line) {
    constexpr auto malformed = "Failed to parse ImageReference";
    const auto fields = util::words(line);
    if (fields.size() < 4 || !util::is_utf8(line)) return fail(malformed);
    const auto blob_hash = hex::decode_hash(fields[0]);
    const auto object_id = hex::decode_hash(fields[1]);
    if (!blob_hash || !object_id) return fail(malformed);
    return ImageReference{.blob_hash = *blob_hash,
                          .object_id = *object_id,
                          .reserved = std::string(fields[2] == "-" ? "" : fields[2]),
                          .name = std::string(fields[3]),
                          .tags = {fields.begin() + 4, fields.end()}};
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
