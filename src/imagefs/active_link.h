// One ranked activation: a link named by two digits and a suffix that points into manifests/.
#pragma once

#include <compare>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/path.h"

namespace velmora {

/// Lower boots first.
using Rank = unsigned;
constexpr Rank max_rank = 99;

struct ActiveLink {
    /// Checks one entry of a link directory.
    static Result<ActiveLink> parse(const Path& root, const Path& entry);

    /// "07-old"
    [[nodiscard]] std::string name() const;

    /// Within one directory this is the boot order.
    auto operator<=>(const ActiveLink&) const = default;

    /// Relative to the store's root.
    Path dir;
    Rank rank = 0;
    /// Empty in the links that we make.
    std::string suffix;
    /// The manifest's file name.
    std::string target;
};

namespace active_link {

/// A new link is made under a name that begins with this, in the directory where it is renamed to
/// its rank. Such a name cannot be a rank's, and a kill can leave one behind.
constexpr std::string_view staged_prefix = ".new.";

/// Whether an entry of that name is a link still on its way to a rank, which activates nothing.
bool is_staged(std::string_view name);

/// What a directory of links holds.
struct LinkDir {
    /// In directory order.
    std::vector<ActiveLink> links;
    /// The entries that are neither valid links nor links of ours, whose manifest is gone or which
    /// never got their rank: files, directories, links that lead elsewhere. Nothing may take their
    /// names.
    std::set<std::string> strangers;
};

/// A missing directory holds nothing.
Result<LinkDir> read_link_dir(const Path& root, const Path& dir);
/// Only the valid links.
Result<std::vector<ActiveLink>> read_links(const Path& root, const Path& dir);

Path link_path(const ActiveLink& link, const Path& root);

/// What the link holds: the way from its directory up to the root and down to its manifest.
Path up_prefix(const ActiveLink& link);

/// The same for a link in active/.
Path manifest_link_target(std::string_view manifest);

}  // namespace active_link

namespace imagefs {

/// Where `path` really is below `base`, or where it will be if it does not exist yet.
Result<Path> path_relative_to(const Path& base, const Path& path);

}  // namespace imagefs
}  // namespace velmora
