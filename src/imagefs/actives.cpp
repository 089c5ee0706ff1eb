#include "imagefs/actives.h"

#include <algorithm>
#include <ranges>
#include <set>

#include "imagefs/imagefs.h"
#include "imagefs/live.h"
#include "util/durable.h"
#include "util/fs.h"
#include "util/mount.h"

namespace velmora {
namespace {

constexpr auto is_pinned = "The active is pinned";

/// Words the failure of one step of making room for an activation.
Result<> as_shift_of(Rank rank, Result<> step) {
    return std::move(step)
        .context("Failed to re-rank active {} to {}", rank, rank + 1)
        .context("Failed to increment actives");
}

/// Fails as a new entry in the directory, or a rename or removal there, would fail for the lack of
/// a right: ours to write it, or the mount's, where it is read-only apart from the store. A store
/// that is mounted read-only is made writable before its first change, and a directory in the same
/// mount with it; one under a mount of its own, even of the same file system, is not.
Result<> check_can_change(const Path& dir, const Path& root) {
    const auto read_only = [](const Path& path) {
        const auto writable = util::check_writable(path);
        return !writable && writable.error().is(std::errc::read_only_file_system);
    };
    if (!read_only(dir)) return util::check_writable(dir);
    // Where neither the kernel nor the mount table can say, the first step is left to find out.
    const auto together = util::same_mount(dir, root);
    if (read_only(root) && (!together || *together)) return {};
    return fail(std::errc::read_only_file_system);
}

/// Fails as making the directory and its parents, and then an entry in it, would, but before
/// anything is made: where a file or a link that leads nowhere stands at its place or on the way
/// to it, or where the directory that would get the first new entry may not be changed.
Result<> check_can_make(const Path& dir, const Path& root) {
    for (Path at = dir; at.has_relative_path(); at = at.parent_path()) {
        if (!util::symlink_metadata(at)) continue;
        const auto found = util::metadata(at);
        if (found && found->type == FileType::Directory) return check_can_change(at, root);
        // Below a file lies nothing at all; a dangling link is in the way of its own creation.
        return fail(found && at != dir ? std::errc::not_a_directory : std::errc::file_exists);
    }
    return {};
}

}  // namespace

/// A change of the boot order, played through on a picture of the directory. Whatever can be
/// refused is refused here, so a change that is refused has changed nothing.
class Actives::Plan {
public:
    struct Entry {
        ActiveLink link;
        bool pinned;
    };

    struct Move {
        ActiveLink from;
        ActiveLink to;
    };

    [[nodiscard]] Result<> check_free(Rank rank) const {
        if (rank > max_rank) {
            return fail("Active rank {} is above the maximum of {}", rank, max_rank);
        }
        if (std::ranges::any_of(entries, [&](const Entry& e) { return e.link.rank == rank; })) {
            return fail("An active with the specified rank already exists");
        }
        return {};
    }

    /// Fails as the rename or the new link would fail if the directory could not be changed, or if
    /// it could not replace what has that name, but before anything has changed. A link of ours
    /// whose manifest is gone may be replaced, where it may be removed.
    [[nodiscard]] Result<> check_can_place(const ActiveLink& link) const {
        TRY(Result<>(changeable));
        if (strangers.contains(link.name())) return fail(std::errc::file_exists);
        return util::check_movable(dir / link.name());
    }

    Result<> rerank_active(Entry& entry, Rank rank) {
        TRY(check_free(rank));
        if (entry.pinned) return fail(is_pinned);
        const ActiveLink from = entry.link;
        entry.link.rank = rank;
        const auto movable = [&]() -> Result<> {
            TRY(util::check_movable(dir / from.name()));
            return check_can_place(entry.link);
        };
        TRY(movable(), "Failed to rename {} to {}", dir / from.name(), dir / entry.link.name());
        moves.push_back({from, entry.link});
        return {};
    }

    Result<> remove_active(const Entry& entry) {
        if (entry.pinned) return fail(is_pinned);
        const auto removable = [&]() -> Result<> {
            TRY(Result<>(changeable));
            return util::check_movable(dir / entry.link.name());
        };
        TRY(removable(), "Failed to remove {}", dir / entry.link.name());
        removals.push_back(entry.link);
        return {};
    }

    /// Moves each link that is not pinned down to the lowest free rank.
    Result<> close_gaps() {
        Rank next = 0;
        for (auto& entry : entries) {
            if (!entry.pinned && entry.link.rank != next) TRY(rerank_active(entry, next));
            next = entry.link.rank + 1;
        }
        return {};
    }

    Result<> shift_run_from(Rank start) {
        Rank end = start;
        for (const auto& [link, pinned] : entries) {
            if (link.rank >= start && link.rank <= end) ++end;
        }
        // Highest rank first, so that no rename lands on a name still in use.
        for (Entry& entry : std::views::reverse(entries)) {
            const Rank rank = entry.link.rank;
            if (rank < start || rank >= end) continue;
            TRY(as_shift_of(rank, rerank_active(entry, rank + 1)));
        }
        return {};
    }

    /// Where the links are.
    Path dir;
    /// In boot order, with the ranks that they have after the moves so far.
    std::vector<Entry> entries;
    /// The names of the directory's entries that are not ours.
    std::set<std::string> strangers;
    /// Whether entries can be made, renamed and removed there, as far as that can be known before
    /// the first of them.
    Result<> changeable;
    /// Whether entries can be renamed there, which a directory that is append-only refuses: it
    /// takes a new link at its rank, where nothing has to move and nothing is replaced.
    Result<> movable;

    // The steps, in the order in which they are carried out.
    std::vector<Move> moves;
    std::optional<ActiveLink> addition;
    std::vector<ActiveLink> removals;
};

Path Actives::path() const { return store_->root() / dir_; }

Path Actives::pin_dir() const { return path() / layout::pin; }

Path Actives::path_of(const ActiveLink& link) const {
    return active_link::link_path(link, store_->root());
}

Result<std::vector<ActiveLink>> Actives::active_links() const {
    auto links = TRY(active_link::read_links(store_->root(), dir_));
    std::ranges::sort(links);
    return links;
}

Result<std::optional<ActiveLink>> Actives::find_active_for_manifest(
    const std::string& manifest) const {
    const auto links = TRY(active_links());
    const auto found = std::ranges::find(links, manifest, &ActiveLink::target);
    if (found == links.end()) return std::nullopt;
    return *found;
}

/// A pin that cannot be examined cannot be seen to protect anything, and must not hide the pins
/// that can. A conversion, which deletes the pins, reads them strictly first.
Result<LinkIndex> Actives::read_pins() const {
    return LinkIndex::read(pin_dir(), LinkIndex::Unseen::Skip);
}

Result<bool> Actives::is_active_pinned(const ActiveLink& link) const {
    return TRY(read_pins()).reaches(path_of(link));
}

Result<Actives::Plan> Actives::start_plan() const {
    const auto pins = TRY(read_pins());
    auto [links, strangers] = TRY(active_link::read_link_dir(store_->root(), dir_));
    std::ranges::sort(links);
    Plan plan{.dir = path(),
              .strangers = std::move(strangers),
              .changeable = check_can_make(path(), store_->root()),
              .movable = util::check_entries_movable(path())};
    for (auto& link : links) {
        const bool pinned = TRY(pins.reaches(path_of(link)));
        plan.entries.push_back({std::move(link), pinned});
    }
    return plan;
}

Result<> Actives::plan_new_link(Plan& plan, const std::string& manifest, Rank rank) const {
    TRY(plan.shift_run_from(rank));
    // The real directory decides how far up the link has to point.
    const Path real_dir = TRY(imagefs::path_relative_to(store_->root(), path()));
    TRY(plan.check_free(rank));

    const ActiveLink link{.dir = real_dir, .rank = rank, .target = manifest};
    TRY(plan.check_can_place(link));
    plan.addition = link;
    return {};
}

// Made before anything moves, since this is the step that a full disk refuses. It is made beside
// the links, as a rename cannot leave a file system and the directory may be one.
Result<StagedLink> Actives::stage_link(const ActiveLink& link) {
    TRY(util::create_directories(path()));
    return StagedLink{
        .link = link,
        .path = TRY(
            TempPath::symlink(path(), active_link::up_prefix(link), active_link::staged_prefix)),
    };
}

Result<> Actives::carry_out(const Plan& plan, std::optional<StagedLink> staged) {
    if (plan.moves.empty() && !plan.addition && plan.removals.empty()) return {};
    TRY(store_->make_writable());

    if (staged && (!plan.addition || staged->link != *plan.addition)) staged.reset();
    if (plan.addition && !staged && plan.movable) staged = TRY(stage_link(*plan.addition));

    for (const auto& [from, to] : plan.moves) {
        auto renamed = util::rename(path_of(from), path_of(to))
                           .context("Failed to rename {} to {}", path_of(from), path_of(to));
        TRY(plan.addition ? as_shift_of(from.rank, std::move(renamed)) : std::move(renamed));
    }
    if (staged) {
        TRY(staged->path.rename_to(path_of(*plan.addition)));
    } else if (plan.addition) {
        // Where nothing may be renamed, nothing has moved, and the rank is free.
        TRY(util::create_directories(path()));
        TRY(util::create_symlink(active_link::up_prefix(*plan.addition), path_of(*plan.addition)));
    }
    for (const auto& link : plan.removals) TRY(imagefs::remove_link(path_of(link)));
    // Not the directory alone: a link made and then renamed in it may be lost on btrfs, and a
    // manifest removed after this could leave a link that points at nothing.
    return util::sync_file_system(path());
}

Result<Actives::Plan> Actives::plan_activation(const std::string& manifest, Rank rank) const {
    auto plan = TRY(start_plan());
    const auto in_place = std::ranges::find_if(plan.entries, [&](const Plan::Entry& entry) {
        return entry.link.target == manifest && entry.link.rank == rank;
    });
    if (in_place == plan.entries.end()) {
        TRY(plan_new_link(plan, manifest, rank));
    } else if (in_place->pinned) {
        return Plan{};
    }
    // Also for a link that was in place: this finishes an activation that was interrupted.
    for (const auto& entry : plan.entries) {
        if (entry.link.target == manifest && entry.link.rank != rank) {
            TRY(plan.remove_active(entry));
        }
    }
    return plan;
}

Result<> Actives::check_activation(const std::string& manifest, Rank rank) const {
    TRY(plan_activation(manifest, rank));
    return {};
}

Result<std::optional<StagedLink>> Actives::prepare_activation(const std::string& manifest,
                                                              Rank rank) {
    const auto plan = TRY(plan_activation(manifest, rank));
    if (!plan.addition || !plan.movable) return std::nullopt;
    TRY(store_->make_writable());
    return TRY(stage_link(*plan.addition));
}

Result<> Actives::activate_manifest(const std::string& manifest, Rank rank,
                                    std::optional<StagedLink> staged) {
    const auto plan = TRY(plan_activation(manifest, rank));
    if (plan.addition && !util::is_regular_file(store_->manifest_path(manifest))) {
        return fail("The activation target does not exist");
    }
    return carry_out(plan, std::move(staged));
}

Result<> Actives::deactivate_manifest(const std::string& manifest) {
    auto plan = TRY(start_plan());
    for (const auto& entry : plan.entries) {
        if (entry.link.target == manifest) TRY(plan.remove_active(entry));
    }
    if (plan.removals.empty()) return fail("Manifest {} is not active", manifest);

    // The compaction that follows is played through as well, so that whatever would refuse it
    // refuses the deactivation before its first step.
    auto compaction = plan;
    std::erase_if(compaction.entries,
                  [&](const auto& entry) { return entry.link.target == manifest; });
    TRY(compaction.close_gaps());

    TRY(carry_out(plan));
    return compact_actives();
}

Result<> Actives::compact_actives() {
    auto plan = TRY(start_plan());
    TRY(plan.close_gaps());
    return carry_out(plan);
}

Result<> Actives::prune_actives(std::size_t keep) {
    const auto live = TRY(manifests::live_manifest_name());
    auto plan = TRY(start_plan());
    for (const auto& entry : plan.entries | std::views::drop(keep)) {
        const bool is_live = live && util::same_path(*live, entry.link.target);
        if (!is_live && !entry.pinned) TRY(plan.remove_active(entry));
    }
    return carry_out(plan);
}

Result<> Actives::pin_active(const ActiveLink& link) {
    if (std::ranges::count(TRY(active_links()), link) == 0) return fail(ErrorKind::NotFound);
    return store_->add_mark(pin_dir(), link.name());
}

Result<> Actives::unpin_active(const ActiveLink& link) {
    return store_->remove_marks(pin_dir(), path_of(link));
}

Result<> Actives::copy_links_of(const Actives& other) {
    const auto original = TRY(other.start_plan());
    bool changed = false;
    for (auto [link, pinned] : original.entries) {
        link.dir = dir_;
        const Path copy = path_of(link);
        const Path text = active_link::up_prefix(link);
        if (!util::symlink_metadata(copy)) {
            TRY(store_->make_writable());
            TRY(util::create_symlink(text, copy));
            changed = true;
        } else if (util::read_link(copy).value_or(Path()) != text) {
            // Somebody else's, or another manifest's, which neither the link nor its pin replaces.
            continue;
        }
        if (pinned && !util::symlink_metadata(pin_dir() / link.name())) {
            TRY(store_->add_mark(pin_dir(), link.name()));
            changed = true;
        }
    }
    return changed ? util::sync_directory(path()) : Result<>();
}

Result<> Actives::check_holds_only_links() const {
    auto strangers = TRY(active_link::read_link_dir(store_->root(), dir_)).strangers;
    // A pin that cannot be examined would not be copied.
    TRY(LinkIndex::read(pin_dir()));
    // Pins are links, whatever they lead to.
    const auto pins = util::symlink_metadata(pin_dir());
    if (pins && pins->type == FileType::Directory) {
        strangers.erase(std::string(layout::pin));
        for (const auto& [name, type] : TRY(util::read_dir(pin_dir()))) {
            if (type != FileType::Symlink) {
                strangers.insert(fmt::format("{}/{}", layout::pin, name));
            }
        }
    }
    if (strangers.empty()) return {};
    return fail("'{}' is neither an active link nor a pin", path() / *strangers.begin());
}

Result<> Actives::check_can_be_replaced() const {
    const Path dir = path();
    const Path& root = store_->root();
    // A mount of its own can neither leave its place nor trade it, and one on the pins keeps
    // them from going with the links.
    for (const Path& at : {dir, pin_dir()}) {
        if (util::is_directory(at) && !util::same_mount(at, root).value_or(true)) {
            return fail("'{}' is a mount point, which {}", at,
                        at == dir ? "a link cannot take the place of" : "cannot go with the links");
        }
    }
    // It moves, to another directory where it can trade places with the link, else aside.
    const auto replaceable = [&]() -> Result<> {
        TRY(check_can_change(root, root));
        TRY(check_can_change(dir, root));
        return util::check_movable(dir);
    };
    TRY(replaceable(), "Failed to replace {} with a link", dir);
    for (const Path& at : {dir, pin_dir()}) {
        if (!util::is_directory(at)) continue;
        for (const auto& entry : TRY(util::read_dir(at))) {
            const auto removable = [&]() -> Result<> {
                TRY(check_can_change(at, root));
                return util::check_movable(at / entry.name);
            };
            TRY(removable(), "Failed to remove {}", at / entry.name);
        }
    }
    return {};
}

}  // namespace velmora
