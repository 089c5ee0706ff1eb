/*
 * Translates between ranked links on disk and ActiveLink values. read_link_dir tries
 * ActiveLink::parse on each entry, drops what is_leftover recognises and reports the rest as
 * strangers. For new links, link_path says where one goes and up_prefix what it contains.
 */
#include "imagefs/active_link.h"

#include "imagefs/layout.h"
#include "util/fs.h"
#include "util/text.h"

namespace velmora {
namespace {

// "07" and "07-old" pass; "7-old" and "100" do not, as a third digit would blur where the rank
// ends.
bool is_link_name(std::string_view name) {
    return name.size() >= 2 && util::is_digit(name[0]) && util::is_digit(name[1]) &&
           (name.size() == 2 || !util::is_digit(name[2])) &&
           name.find('\n', 3) == std::string_view::npos && util::is_utf8(name);
}

/// A link that we made and whose manifest has been removed since: it leads to nothing in the
/// store's own manifests/. Or one that we were making when we were stopped, which leads there too,
/// to a manifest that may well be there.
bool is_leftover(const Path& root, const Path& entry) {
    const auto text = util::read_link(entry);
    if (!text || text->is_absolute()) return false;
    if (!active_link::is_staged(entry.filename().native()) && util::exists(entry)) return false;
    // Only the parent is resolved, since the manifest itself may be gone. The result is canonical,
    // so root must be too for the comparison to match.
    const auto dir = util::canonical((entry.parent_path() / *text).parent_path());
    return dir && *dir == root / layout::manifests && util::file_name(*text);
}

}  // namespace

bool active_link::is_staged(std::string_view name) { return name.starts_with(staged_prefix); }

Result<ActiveLink> ActiveLink::parse(const Path& root, const Path& entry) {
    if (TRY(util::symlink_metadata(entry)).type != FileType::Symlink) {
        return fail("File is not a symlink");
    }
    const std::string name = entry.filename();
    if (!is_link_name(name)) return fail("Filename does not match active link pattern");
    if (!entry.has_parent_path()) return fail("Active is not in a valid location");

    const Path text = TRY(util::read_link(entry));
    if (text.is_absolute()) return fail("Symlink does not contain a relative path");
    const Path resolved = TRY(util::canonical(entry.parent_path() / text));
    // Taken from the link's text, not from the resolved path, so a manifest that is itself a
    // symlink keeps its own name.
    const auto target = util::file_name(text);
    if (!resolved.has_filename() || !target) {
        return fail("Symlink does not point to a valid location");
    }
    if (resolved.parent_path().filename() != layout::manifests) {
        return fail("Symlink does not contain a reference to the manifests dir");
    }

    const auto inside = util::strip_prefix(entry, root);
    if (!inside) return fail("Symlink is not under the ImageFS dir");
    if (!inside->has_parent_path()) return fail("Symlink is not in an ImageFS subdir");

    // is_link_name has ensured two digits, so the rank is at most 99. "07-old" gives rank 7 and
    // suffix "-old".
    const Rank rank = TRY(util::parse_unsigned<Rank>(name.substr(0, 2)));
    return ActiveLink{inside->parent_path(), rank, name.substr(2), *target};
}

// The inverse of parse. The padding matters: a rank of 7 written as "7" would not be read back.
std::string ActiveLink::name() const { return fmt::format("{:02}{}", rank, suffix); }

Result<active_link::LinkDir> active_link::read_link_dir(const Path& root, const Path& dir) {
    LinkDir found;
    for (auto& entry : TRY(util::read_dir_if_exists(root / dir))) {
        const Path path = root / dir / entry.name;
        if (auto link = ActiveLink::parse(root, path)) {
            found.links.push_back(*std::move(link));
        } else if (!is_leftover(root, path)) {
            found.strangers.insert(std::move(entry.name));
        }
    }
    return found;
}

Result<std::vector<ActiveLink>> active_link::read_links(const Path& root, const Path& dir) {
    return TRY(read_link_dir(root, dir)).links;
}

Path active_link::link_path(const ActiveLink& link, const Path& root) {
    return root / link.dir / link.name();
}

// One ".." for each component of dir: "a/b" gives "../../" and then the manifest's path. dir must
// be the real location, because ".." is followed from there and not from a symlink to it.
Path active_link::up_prefix(const ActiveLink& link) {
    Path up;
    for ([[maybe_unused]] const auto& level : link.dir) up /= "..";
    return up / layout::manifests / link.target;
}

Path active_link::manifest_link_target(std::string_view manifest) {
    return up_prefix({.dir = layout::active, .target = std::string(manifest)});
}

// A path that cannot be resolved is compared as given. base is not resolved here, so it should
// already be canonical.
Result<Path> imagefs::path_relative_to(const Path& base, const Path& path) {
    const auto relative = util::strip_prefix(util::canonical(path).value_or(path), base);
    if (!relative) return fail(ErrorKind::InvalidInput);
    return *relative;
}

}  // namespace velmora
