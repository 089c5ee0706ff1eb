/*
 * Turns what a user types into one of four selectors and tests stored manifests against it. The
 * "@" forms resolve to a file name through `named_file`, while a UUID or a filter is tested by
 * `matches`. What is tested is a ManifestRef, built from the loaded manifest or, failing that,
 * from its file name.
 */
#include "imagefs/lookup.h"

#include <algorithm>

#include "imagefs/imagefs.h"
#include "imagefs/live.h"
#include "util/text.h"

namespace velmora {
namespace {

Result<LookupPattern> parse_at_pattern(std::string_view text) {
    if (text == "live") {
        return LookupPattern{LookupPattern::Live{manifests::live_manifest_name_or_empty()}};
    }
    const auto rank = util::parse_unsigned<std::uint8_t>(text);
    if (!rank) return fail("Failed to parse manifest lookup @ pattern");
    if (*rank > max_rank) return fail("Invalid active rank in manifest lookup: {}", *rank);
    return LookupPattern{LookupPattern::Rank{*rank}};
}

Result<LookupPattern::Filter> parse_filter(std::string_view text) {
    const auto compile = [](std::string_view glob) {
        return Glob::compile(glob, Glob::Syntax::Extended);
    };
    // "foo:1" sets name and version and leaves `any` unset, "foo" sets `any` alone, and "a:b:c" is
    // refused.
    const auto pieces = util::split(text, ":");
    LookupPattern::Filter filter;
    if (pieces.size() == 1) {
        filter.any = TRY(compile(pieces[0]));
    } else if (pieces.size() == 2) {
        filter.name = TRY(compile(pieces[0]));
        filter.version = TRY(compile(pieces[1]));
    } else {
        return fail(ErrorKind::InvalidInput);
    }
    return filter;
}

bool filter_matches(const LookupPattern::Filter& filter, const ManifestRef& reference) {
    const auto [uuid, name, version] = reference.identity.value_or(ManifestHeader());
    // An unset glob fits even missing text, but a set one needs text to match. So a filter without
    // `any` passes the last group, and a manifest without a name or version can match only through
    // `any` and its file name.
    const auto fits = [](const std::optional<Glob>& glob, const std::optional<std::string>& text) {
        return !glob || (text && glob->matches(*text));
    };
    return fits(filter.name, name) && fits(filter.version, version) &&
           (fits(filter.any, name) || fits(filter.any, version) ||
            fits(filter.any, reference.file));
}

}  // namespace

ManifestRef ManifestRef::from_file(const ImageFs& store, const std::string& file) {
    if (auto manifest = store.load_manifest(file)) return {file, std::move(manifest->header)};
    for (const auto piece : util::split(file, "_.")) {
        if (const auto uuid = Uuid::parse(piece)) return {file, ManifestHeader{*uuid}};
    }
    return {file};
}

std::string ManifestRef::fmt() const {
    return identity ? identity->display_line() : "file:" + util::to_utf8_lossy(file);
}

Result<LookupPattern> LookupPattern::parse(std::string_view text) {
    if (text.starts_with('@')) return parse_at_pattern(text.substr(1));
    // Goes before the filter, which would take the same text as a glob.
    if (const auto uuid = Uuid::parse(text)) return LookupPattern{*uuid};
    auto filter = parse_filter(text);
    if (!filter) return fail("Failed to parse manifest lookup pattern");
    return LookupPattern{*std::move(filter)};
}

// No value tells the caller to use `matches`; an empty string is an answer, and rules out every
// file. Links that cannot be read give that same empty string, as does a rank that no link has.
std::optional<std::string> LookupPattern::named_file(const ImageFs& store) const {
    if (const auto* live = std::get_if<Live>(&selector)) return live->file;
    const auto* ranked = std::get_if<Rank>(&selector);
    if (ranked == nullptr) return std::nullopt;

    const auto links = active_link::read_links(store.root(), store.in_force_dir());
    if (!links) return "";
    const auto link = std::ranges::find(*links, ranked->rank, &ActiveLink::rank);
    return link != links->end() ? link->target : "";
}

// False for Live and Rank, whose files `matching_manifests` picks by name without asking here. A
// reference without an identity never matches a UUID.
bool LookupPattern::matches(const ManifestRef& reference) const {
    if (const auto* filter = std::get_if<Filter>(&selector)) {
        return filter_matches(*filter, reference);
    }
    const auto* uuid = std::get_if<Uuid>(&selector);
    return uuid != nullptr && reference.identity && reference.identity->uuid == *uuid;
}

}  // namespace velmora
