#include <algorithm>
#include <optional>
#include <ranges>

#include "imagefs/imagefs.h"
#include "util/durable.h"
#include "util/fs.h"
#include "util/text.h"

namespace velmora {
namespace {

/// From the root, which is also what the link `active` holds.
Path queue_dir(const std::string& name) { return Path(layout::queues) / name; }

/// One path component, so that it cannot lead out of queues/.
Result<> check_queue_name(std::string_view name) {
    if (util::is_plain_name(name)) return {};
    return fail("Invalid queue name '{}': it must be one file name", name);
}

/// A directory itself, not a link to one.
bool is_plain_directory(const Path& path) {
    const auto found = util::symlink_metadata(path);
    return found && found->type == FileType::Directory;
}

}  // namespace

Result<Path> ImageFs::queue_path(const std::string& name) const {
    TRY(check_queue_name(name));
    return root_ / queue_dir(name);
}

Result<Actives> ImageFs::queue(const std::string& name) {
    TRY(check_queue_name(name));
    return Actives(*this, queue_dir(name));
}

Result<std::vector<std::string>> ImageFs::queue_names() const {
    std::vector<std::string> names;
    for (auto& [name, type] : TRY(util::read_dir_if_exists(root_ / layout::queues))) {
        if (type == FileType::Directory && util::is_utf8(name)) names.push_back(std::move(name));
    }
    return names;
}

Result<std::optional<std::string>> ImageFs::active_queue() const {
    constexpr auto invalid = "Active symlink is invalid";
    const Path active = root_ / layout::active;
    if (!util::is_symlink(active)) return std::nullopt;

    const Path text = TRY(util::read_link(active));
    const auto parts = util::components(text.native());
    if (parts.empty() || parts.back() == "/") return fail(invalid);
    if (parts.size() != 2 || parts.front() != layout::queues) {
        return fail("Active symlink does not point to a queue");
    }
    if (!util::is_plain_name(parts.back())) return fail(invalid);
    if (!util::is_utf8(parts.back())) return fail("Active name is invalid");
    return std::string(parts.back());
}

Result<> ImageFs::create_queue(const std::string& name) {
    const Path dir = TRY(queue_path(name));
    if (util::is_directory(dir)) return fail(ErrorKind::AlreadyExists);
    TRY(make_writable());
    return util::create_directories(dir);
}

Result<> ImageFs::remove_queue(const std::string& name) {
    const Path dir = TRY(queue_path(name));
    // By name, and by where `active` really leads: its queue may be a link to this one.
    const auto found = util::metadata(dir);
    const auto in_force = util::metadata(root_ / layout::active);
    if (active_queue().value_or(std::nullopt) == name ||
        (found && in_force && found->id == in_force->id)) {
        return fail("Cannot remove active queue");
    }
    if (!found) return fail("Queue does not exist");
    TRY(make_writable());
    TRY(util::remove_all(dir));
    return util::sync_directory(dir.parent_path());
}

Result<> ImageFs::activate_queue(const std::string& name) {
    const Path dir = TRY(queue_path(name));
    const Path active = root_ / layout::active;
    if (util::exists(active) && !util::is_symlink(active)) {
        return fail("Named queues are not enabled");
    }
    if (!util::is_directory(dir)) return fail("Named queue does not exist");
    return TRY(TempPath::symlink(TRY(staging_dir()), queue_dir(name))).commit(active);
}

// A link cannot be renamed over a directory, but the two can trade places in one step.
Result<> ImageFs::replace_active_directory(const std::string& queue) {
    const Path active = root_ / layout::active;
    auto link = TRY(TempPath::symlink(TRY(staging_dir()), queue_dir(queue)));
    if (TRY(util::exchange(link.path(), active))) {
        TRY(util::sync_directory(root_));
        return util::remove_all(link.release());
    }
    // The next best thing: the old links go aside, and the link takes the name that they free.
    TRY(set_aside_actives());
    TRY(link.commit(active));
    return remove_retired_actives();
}

// Should we be stopped before the link is in place, the next command that may change the store
// puts the links back.
Result<> ImageFs::set_aside_actives() {
    const Path active = root_ / layout::active;
    const Path retired = root_ / layout::retired_active;
    auto renamed = util::rename(active, retired);
    if (renamed || !renamed.error().is(std::errc::cross_device_link)) {
        TRY(std::move(renamed));
        return util::sync_directory(root_);
    }
    // An overlay cannot rename a directory of its lower layer at all. The links are copied aside,
    // marked as the order in force once they are all there, and only then taken out of active/.
    TRY(util::create_directory(retired));
    TRY(Actives(*this, layout::retired_active).copy_links_of(Actives(*this, layout::active)));
    TRY(mark_set_aside());
    return empty_active_directory();
}

// Whatever is not a link goes first, then the links from the highest rank down: what is left is
// always the start of the old order, and the device boots what it booted until the last link goes.
// That one goes only once the others are gone for good.
Result<> ImageFs::empty_active_directory() {
    const Path active = root_ / layout::active;
    const auto links = TRY(Actives(*this, layout::active).active_links());
    const auto is_link = [&](const std::string& name) {
        return std::ranges::any_of(links,
                                   [&](const ActiveLink& link) { return link.name() == name; });
    };
    for (const auto& entry : TRY(util::read_dir(active))) {
        if (!is_link(entry.name)) TRY(util::remove_all(active / entry.name));
    }
    for (const auto& link : std::views::reverse(links)) {
        if (&link == &links.front()) TRY(util::sync_directory(active));
        TRY(imagefs::remove_link(active / link.name()));
    }
    return util::remove_directory(active);
}

Result<> ImageFs::remove_retired_actives() {
    // The mark first: a boot flow must not take what is left of them for the order in force.
    TRY(remove_set_aside_mark());
    TRY(util::remove_all(root_ / layout::retired_active));
    return util::sync_directory(root_);
}

Result<> ImageFs::check_retired_actives_held() {
    Actives retired(*this, layout::retired_active);
    TRY(retired.check_holds_only_links());
    const auto in_force = TRY(actives().active_links());
    for (const auto& link : TRY(retired.active_links())) {
        const auto held = std::ranges::find_if(in_force, [&](const ActiveLink& other) {
            return other.name() == link.name() && other.target == link.target;
        });
        if (held == in_force.end() ||
            (TRY(retired.is_active_pinned(link)) && !TRY(actives().is_active_pinned(*held)))) {
            return fail("'{}' is a link that the boot order in force lacks",
                        root_ / layout::retired_active / link.name());
        }
    }
    return {};
}

// What a conversion that was stopped leaves: no `active`, or an active/ that it was emptying once
// the mark was made. Every command that may change the store puts the links back before anything
// else, and the mark goes as soon as they are, so that a boot order changed since is never taken
// for one; an old directory without it beside an `active/` is only what is left of it.
Result<bool> ImageFs::is_set_aside() const {
    if (!is_plain_directory(root_ / layout::retired_active)) return false;
    auto in_force = util::symlink_metadata(root_ / layout::active);
    if (!in_force) {
        if (in_force.error().is(std::errc::no_such_file_or_directory)) return true;
        return fail(std::move(in_force).error());
    }
    return in_force->type == FileType::Directory &&
           is_plain_directory(root_ / layout::set_aside_mark);
}

Result<> ImageFs::mark_set_aside() {
    const Path mark = root_ / layout::set_aside_mark;
    TRY(make_writable());
    TRY(util::create_directory(mark));
    return util::sync_directory(mark.parent_path());
}

Result<> ImageFs::remove_set_aside_mark() {
    const Path mark = root_ / layout::set_aside_mark;
    // Anything else of that name is not ours.
    if (!is_plain_directory(mark)) return {};
    TRY(make_writable());
    TRY(util::remove_directory(mark));
    return util::sync_directory(mark.parent_path());
}

// What a stopped conversion left in active/ is some of the links that it set aside, and perhaps
// some of their pins. Anything else came since: put back, the links would stay beside it, or it
// would keep one of them out, and the order would be one that was never in force.
Result<std::optional<Path>> ImageFs::stranger_beside_set_aside() {
    const Path active = root_ / layout::active;
    const auto left = TRY(active_link::read_link_dir(root_, layout::active));
    const auto old = TRY(active_link::read_links(root_, layout::retired_active));
    const auto is_among = [](const std::vector<ActiveLink>& links, const ActiveLink& link) {
        return std::ranges::any_of(links, [&](const ActiveLink& other) {
            return other.name() == link.name() && other.target == link.target;
        });
    };
    for (const auto& link : left.links) {
        if (!is_among(old, link)) return active / link.name();
    }
    for (const auto& name : left.strangers) {
        if (name != layout::pin || !is_plain_directory(active / name)) return active / name;
    }
    for (const auto& link : old) {
        Path at = active / link.name();
        if (util::symlink_metadata(at) && !is_among(left.links, link)) return at;
    }
    // A pin counts by the link that it leads to, whatever its name.
    const Actives left_order(*this, layout::active);
    const Actives old_order(*this, layout::retired_active);
    for (auto link : left.links) {
        if (!TRY(left_order.is_active_pinned(link))) continue;
        link.dir = layout::retired_active;
        if (!TRY(old_order.is_active_pinned(link))) return active / layout::pin;
    }
    return std::nullopt;
}

Result<> ImageFs::restore_boot_order() {
    const Path active = root_ / layout::active;
    const Path retired = root_ / layout::retired_active;
    if (!is_plain_directory(retired)) return {};
    if (TRY(is_set_aside())) {
        if (const auto stranger = TRY(stranger_beside_set_aside())) {
            // Neither the one order nor the other is undone: reading goes on as a boot flow would
            // read, and every change is refused until somebody decides.
            unrestored_ = Error(fmt::format("'{}' is not one of them", *stranger))
                              .context("Failed to put back the links that a conversion set aside");
            return {};
        }
        if (!util::symlink_metadata(active)) {
            // The mark first, as it would go along: without `active`, the old links are the order
            // in force all the same.
            TRY(remove_set_aside_mark());
            TRY(make_writable());
            auto renamed = util::rename(retired, active);
            if (renamed || !renamed.error().is(std::errc::cross_device_link)) {
                TRY(std::move(renamed));
                return util::sync_directory(root_);
            }
            // An overlay cannot rename a directory of its lower layer. The links are copied into a
            // new one, which the mark keeps from being taken for the order until it holds them.
            TRY(mark_set_aside());
            TRY(util::create_directory(active));
        }
        // Where active/ lost some of its links already, the copy has them all.
        TRY(Actives(*this, layout::active).copy_links_of(Actives(*this, layout::retired_active)));
        // Now active/ is the order in force.
        TRY(remove_set_aside_mark());
    }
    return {};
}

// The conversion may have had its link in place already, and left the mark beside it.
Result<> ImageFs::drop_set_aside_copy() {
    if (!is_plain_directory(root_ / layout::retired_active) || TRY(is_set_aside())) return {};
    TRY(remove_set_aside_mark());
    // Once the order in force holds all of it, the copy is of no more use. Until then it stays.
    if (!check_retired_actives_held()) return {};
    TRY(make_writable());
    return remove_retired_actives();
}

Path ImageFs::in_force_dir() const {
    return Path(is_set_aside().value_or(false) ? layout::retired_active : layout::active);
}

namespace {

/// A link that an activation was stopped before it could rename has no rank: the boot order does
/// not hold its manifest.
Result<LinkIndex> read_ranked(const Path& dir) {
    return LinkIndex::read(dir, LinkIndex::Unseen::Fail, active_link::is_staged);
}

}  // namespace

Result<LinkIndex> ImageFs::boot_order_links() const { return read_ranked(root_ / in_force_dir()); }

Result<std::optional<std::pair<Path, LinkIndex>>> ImageFs::links_beside_boot_order() const {
    const Path in_force = in_force_dir();
    const Path other =
        root_ / (in_force == Path(layout::active) ? layout::retired_active : layout::active);
    if (!is_plain_directory(other)) return std::nullopt;
    return std::pair(other, TRY(read_ranked(other)));
}

Result<> ImageFs::convert_to_named_queues(const std::string& name) {
    // Links that an earlier conversion set aside, and that are not back, hold the name that this
    // one may need.
    if (unrestored_) return fail(*unrestored_);
    const Path dir = TRY(queue_path(name));
    const Path active = root_ / layout::active;
    if (util::exists(active) && !util::is_directory(active)) {
        return fail("Active is not a directory");
    }
    if (util::exists(dir)) return fail("Named queue already exists");
    // Plain actives go with everything in them, so they may hold nothing that is not copied. Where
    // the two renames stand in for a swap, the old links need the name that they are set aside
    // under: whatever holds it still, now that the store is open, is not in the order in force.
    if (is_plain_directory(active)) {
        TRY(actives().check_holds_only_links());
        TRY(actives().check_can_be_replaced());
        const Path retired = root_ / layout::retired_active;
        if (util::symlink_metadata(retired)) {
            if (!is_plain_directory(retired)) {
                return fail("'{}' is neither an active link nor a pin", retired);
            }
            TRY(check_retired_actives_held());
        }
    }

    // A queue that did not get every link, on a disk without room for them say, goes again, so
    // that the conversion can be tried again on the store as it was.
    const bool had_queues = util::exists(dir.parent_path());
    TRY(create_queue(name));
    if (auto copied = TRY(queue(name)).copy_links_of(actives()); !copied) {
        if (remove_queue(name) && !had_queues) (void)util::remove_directory(dir.parent_path());
        return copied;
    }
    return is_plain_directory(active) ? replace_active_directory(name) : activate_queue(name);
}

}  // namespace velmora
