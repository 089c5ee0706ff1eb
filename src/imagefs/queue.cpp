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

    // The next best thing is two renames. Should we be stopped between them, the next conversion
    // finds the old links under their fixed name.
    const Path retired = root_ / layout::retired_active;
    if (util::exists(retired)) TRY(util::remove_all(retired));
    auto set_aside = util::rename(active, retired);
    // An overlay cannot rename a directory of its lower layer at all.
    if (!set_aside && set_aside.error().is(std::errc::cross_device_link)) {
        set_aside = util::remove_all(active);
    }
    TRY(std::move(set_aside));
    TRY(link.commit(active));
    return util::exists(retired) ? util::remove_all(retired) : Result<>();
}

Path ImageFs::boot_order_dir() const {
    const Path active = root_ / layout::active;
    const Path retired = root_ / layout::retired_active;
    return !util::symlink_metadata(active) && util::is_directory(retired) ? retired : active;
}

Result<> ImageFs::convert_to_named_queues(const std::string& name) {
    const Path dir = TRY(queue_path(name));
    const Path active = root_ / layout::active;
    if (util::exists(active) && !util::is_directory(active)) {
        return fail("Active is not a directory");
    }
    if (util::exists(dir)) return fail("Named queue already exists");
    // Plain actives go with everything in them, so they may hold nothing that is not copied. So
    // does whatever an earlier conversion left under the retired name, where the two renames that
    // stand in for a swap have to clear that name.
    const Path links = boot_order_dir();
    if (is_plain_directory(links)) {
        TRY(Actives(*this, links.filename()).check_holds_only_links());
        const Path retired = root_ / layout::retired_active;
        if (util::symlink_metadata(retired) && links != retired) {
            if (!is_plain_directory(retired)) {
                return fail("'{}' is neither an active link nor a pin", retired);
            }
            TRY(Actives(*this, retired.filename()).check_holds_only_links());
        }
    }

    if (links != active) {
        TRY(make_writable());
        TRY(util::rename(links, active));
    }
    TRY(create_queue(name));
    TRY(TRY(queue(name)).copy_links_of(actives()));
    return is_plain_directory(active) ? replace_active_directory(name) : activate_queue(name);
}

}  // namespace velmora
