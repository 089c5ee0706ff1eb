#include "util/durable.h"

#include <algorithm>
#include <array>
#include <tuple>

#include "util/fs.h"
#include "util/random.h"
#include "util/stream.h"
#include "util/syscall.h"

namespace velmora {
namespace {

Result<std::string> random_name(std::string_view prefix) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<std::uint8_t, 6> random{};
    TRY(util::fill_random(random));
    std::string name(prefix);
    for (const std::uint8_t byte : random) name += alphabet[byte % alphabet.size()];
    return name;
}

/// Has `create` make something under random names until one of them is free.
template <class Create>
auto claim_name(const Path& dir, std::string_view prefix, Create create) -> decltype(create(dir)) {
    constexpr int max_attempts = 100;
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        auto made = create(dir / TRY(random_name(prefix)));
        if (made || !made.error().is(std::errc::file_exists)) return made;
    }
    return fail("too many temporary files exist");
}

/// The name that a write to `path` would reach, whether or not it exists yet. There is none behind
/// a link in /proc, such as /dev/stdout leads to: that stands for an open file, not for a name.
Result<std::optional<Path>> final_name(Path path) {
    constexpr int max_links = 40;
    for (int links = 0; links < max_links; ++links) {
        if (!util::is_symlink(path)) return path;
        const Path dir = TRY(util::canonical(util::or_working_dir(path.parent_path())));
        if (util::strip_prefix(dir, "/proc")) return std::nullopt;
        path = dir / TRY(util::read_link(path));
    }
    return fail(std::errc::too_many_symbolic_link_levels);
}

/// Why a new file cannot take the place of the old one, which may still be written over: the
/// directory's permissions, a sticky directory's rule that only the owner of a file may replace it,
/// a mount over the file, or no inode free for the new one.
bool cannot_replace(const Error& error) {
    return error.is(std::errc::permission_denied) || error.is(std::errc::operation_not_permitted) ||
           error.is(std::errc::device_or_resource_busy) || error.is(std::errc::no_space_on_device);
}

/// Gives the new copy of a file all that the old one has besides its content, as far as this
/// process may: owner, group, permissions with the set-ID bits, and the extended attributes, ACLs
/// and labels among them. Answers whether it has all of it.
Result<bool> take_attributes(File& file, const Path& old_path, const Metadata& old) {
    // Only root can give a file away. Anyone else keeps at least its group, if they are in it.
    if (!file.set_owner(old.owner, old.group)) {
        constexpr auto same_owner = static_cast<uid_t>(-1);
        std::ignore = file.set_owner(same_owner, old.group);
    }
    // After the owner, whose change would clear a file capability, and before the permissions,
    // which an ACL sets too.
    const auto attributes = util::extended_attributes(old_path);
    bool whole = attributes.has_value();
    for (const auto& attribute : attributes.value_or(std::vector<ExtendedAttribute>{})) {
        if (!file.set_extended_attribute(attribute)) whole = false;
    }
    // The kernel drops the set-group-ID bit, without a word, for a group that the process is not
    // in; so what counts is what the file has in the end.
    TRY(file.set_permissions(old.permissions | old.special_bits));
    const auto now = TRY(file.metadata());
    return whole && std::tie(now.owner, now.group, now.permissions, now.special_bits) ==
                        std::tie(old.owner, old.group, old.permissions, old.special_bits);
}

/// What a file grants whoever runs it, which the kernel takes away when a process that may not keep
/// it writes the file, cuts it or gives it to another owner: the set-ID bits and a file capability.
/// Noted before such a change and given back after it, as far as this process may: the bits if it
/// owns the file, and all of it as root.
class Privileges {
public:
    static Result<Privileges> of(const File& file) {
        const auto now = TRY(file.metadata());
        // One that cannot be read cannot be given back, and the file is written all the same, as
        // by any other program.
        return Privileges(now.permissions | now.special_bits,
                          file.extended_attribute(capability_name).value_or(std::nullopt));
    }

    /// Answers whether the file has all of them again.
    Result<bool> give_back(File& file) const {
        bool whole = true;
        if (capability_ &&
            file.extended_attribute(capability_name).value_or(std::nullopt) != capability_) {
            whole = file.set_extended_attribute({std::string(capability_name), *capability_})
                        .has_value();
        }
        const auto now = TRY(file.metadata());
        if ((now.permissions | now.special_bits) == mode_) return whole;
        // The kernel drops the set-group-ID bit, without a word, for a group that the process is
        // not in; so what counts is what the file has in the end.
        std::ignore = file.set_permissions(mode_);
        const auto after = TRY(file.metadata());
        return whole && (after.permissions | after.special_bits) == mode_;
    }

private:
    static constexpr std::string_view capability_name = "security.capability";

    Privileges(mode_t mode, std::optional<std::string> capability)
        : mode_(mode), capability_(std::move(capability)) {}

    mode_t mode_;
    std::optional<std::string> capability_;
};

Result<> write_and_close(File& file, std::string_view content) {
    TRY(file.write(bytes_of(content)));
    return file.close();
}

/// Gives the holes of the file before `end` their room on the disk, by writing the zeros that they
/// read as already. The content stays as it was, whenever this stops.
Result<> fill_holes(File& file, std::uint64_t end) {
    static constexpr std::array<std::uint8_t, 4096> zeros{};
    for (std::uint64_t at = 0; at < end;) {
        auto hole = file.next_hole(at);
        // A file system that cannot tell holes from data shows none.
        if (!hole && hole.error().is(std::errc::invalid_argument)) return {};
        at = TRY(std::move(hole));
        if (at >= end) return {};
        const std::uint64_t hole_end = std::min(TRY(file.next_data(at)), end);
        // Data follows a hole only beyond it; a file system that said otherwise would keep this
        // turning for ever.
        if (hole_end <= at) return fail(std::errc::io_error);
        TRY(file.seek(at));
        while (at < hole_end) {
            const auto size = std::min<std::uint64_t>(hole_end - at, zeros.size());
            TRY(file.write(ByteView(zeros).first(size)));
            at += size;
        }
    }
    return {};
}

/// Makes sure that writing `content` over the file from its start cannot run out of room. Where the
/// file system cannot reserve it, the holes in the part to be written over are filled first, and
/// then what lies beyond the old end is written: a refusal of that is undone by cutting the file
/// back, and no byte of the old content has changed yet. A filled hole keeps its room.
Result<> take_room(File& file, std::string_view content) {
    auto reserved = file.reserve(content.size());
    // A file system that cannot reserve, an old kernel and a container's filter each answer in
    // their own way, and the room is then taken by writing.
    if (reserved || !util::is_not_allowed_here(reserved.error())) return reserved;
    const std::uint64_t end = TRY(file.metadata()).size;
    TRY(fill_holes(file, std::min<std::uint64_t>(end, content.size())));
    if (content.size() <= end) return file.seek(0);
    TRY(file.seek(end));
    if (auto tail = file.write(bytes_of(content.substr(end))); !tail) {
        std::ignore = file.truncate(end);
        return tail;
    }
    return file.seek(0);
}

/// Whether the file system can make two files share blocks. Asked by sharing none.
bool shares_blocks(File& file, const Path& path) {
    const auto reader = File::open(path);
    const auto end = file.metadata();
    return reader && end && file.clone_range(*reader, end->size, 0);
}

/// Where each changed block is written elsewhere, the room that `reserve` takes for the file does
/// not last through writing over it. There the new content is written to a file of its own first,
/// where a full disk refuses it, and then takes the place of the old in one step, as blocks shared
/// with that file. Answers false, having changed nothing, where the file system cannot share
/// blocks. Refuses, having changed nothing, where it can but no such file can be made on the file's
/// own mount, as for a file with a mount over it or in a directory that refuses a new file.
Result<bool> clone_over(File& file, const Path& path, std::string_view content) {
    const auto copy_beside = [&]() -> Result<StagedFile> {
        auto staged = TRY(StagedFile::create_unnamed(path.parent_path()));
        // A new file takes the directory's choice, which an older one may not share.
        std::ignore = staged.file().copy_on_write_as(file);
        // Across mounts, even of one file system, no blocks are shared.
        TRY(file.clone_range(staged.file(), 0, 0));
        return staged;
    };
    auto staged = copy_beside();
    if (!staged) {
        if (!shares_blocks(file, path)) return false;
        return fail(std::move(staged).error().context(
            "'{}' is on a file system that shares blocks between files, and where they cannot be "
            "made its own it is written over only by way of a copy beside it on its own mount",
            path));
    }
    File& copy = staged->file();

    // A shorter text is followed by blanks to the old end, which it replaces too: a text, JSON
    // among them, reads the same should the file not be cut to its new size after all. Blanks to
    // the next block only would leave the rest of the old text after them. Both files then end
    // where the shared range does, so no block has to be whole.
    const std::uint64_t old_size = TRY(file.metadata()).size;
    TRY(copy.write(bytes_of(content)));
    if (old_size > content.size()) {
        TRY(copy.write(bytes_of(std::string(old_size - content.size(), ' '))));
    }
    TRY(copy.sync());
    TRY(file.clone_range(copy, 0, std::max<std::uint64_t>(old_size, content.size())));
    return true;
}

/// The room is taken first, so that a full disk refuses before a byte of the old content changes,
/// and the new content is on the disk before it counts as written. What the writing took of the
/// file's privileges is given back as far as this process may, as the file's owner or as root.
Result<> write_over(File& file, const Path& path, std::string_view content) {
    const auto privileges = TRY(Privileges::of(file));
    // Blocks that the file shares with another, once made its own, are written over where they
    // are, as on a file system that cannot share them.
    if (TRY(file.unshare(content.size())) || !TRY(clone_over(file, path, content))) {
        TRY(take_room(file, content));
        TRY(file.write(bytes_of(content)));
    }
    TRY(file.truncate(content.size()));
    // Whatever this process may not give back, any program that writes the file takes away.
    std::ignore = TRY(privileges.give_back(file));
    TRY(file.sync());
    return file.close();
}

}  // namespace

Result<TempPath> TempPath::symlink(const Path& dir, const Path& target, std::string_view prefix) {
    return claim_name(dir, prefix, [&](const Path& path) -> Result<TempPath> {
        TRY(util::create_symlink(target, path));
        return TempPath(path);
    });
}

TempPath& TempPath::operator=(TempPath&& other) noexcept {
    std::swap(path_, other.path_);
    return *this;
}

TempPath::~TempPath() {
    if (!path_.empty()) std::ignore = util::remove_file(path_);
}

Result<> TempPath::rename_to(const Path& target) {
    TRY(util::rename(path_, target));
    path_.clear();
    return {};
}

Result<> TempPath::commit(const Path& target) {
    TRY(rename_to(target));
    return util::sync_directory(target.parent_path());
}

Result<StagedFile> StagedFile::create(const Path& dir, std::string_view prefix, mode_t mode) {
    return claim_name(dir, prefix, [&](const Path& path) -> Result<StagedFile> {
        auto file = TRY(File::create_new(path, mode));
        return StagedFile(TempPath(path), std::move(file));
    });
}

Result<StagedFile> StagedFile::create_unnamed(const Path& dir, std::string_view prefix,
                                              mode_t mode) {
    // An empty directory is the working one, as it is to the name that the file will get.
    auto unnamed = File::create_unnamed(util::or_working_dir(dir), mode);
    if (!unnamed && util::is_not_allowed_here(unnamed.error())) {
        return create(dir, prefix, mode);
    }
    auto file = TRY(std::move(unnamed));
    // A file that could never be named would be written for nothing.
    if (!file.can_link()) return create(dir, prefix, mode);
    return StagedFile(dir, prefix, std::move(file));
}

Result<StagedFile> StagedFile::create_filled(const Path& dir, std::string_view prefix,
                                             const std::function<Result<>(File&)>& fill) {
    auto staged = TRY(create_unnamed(dir, prefix));
    TRY(fill(staged.file()));
    // This is the sync that takes long. The one in `commit` then has only the new name to write.
    TRY(staged.file().sync());
    TRY(staged.name());
    return staged;
}

Result<> StagedFile::name() {
    if (!name_.path().empty()) return {};
    name_ = TRY(claim_name(dir_, prefix_, [&](const Path& path) -> Result<TempPath> {
        TRY(file_.link(path));
        return TempPath(path);
    }));
    return {};
}

Result<> StagedFile::commit(const Path& target) {
    TRY(file_.sync());
    if (name_.path().empty()) {
        TRY(name());
        // Once more: btrfs keeps nothing of the sync of a file that has no name, so that a power
        // cut after the rename would leave the name of an empty file. This one has only the name to
        // write, and the new file has a name to leave behind for no longer than it takes.
        TRY(file_.sync());
    }
    TRY(file_.close());
    return name_.commit(target);
}

Result<OutputFile> OutputFile::open(const Path& path, const OutputOptions& options) {
    // The kernel follows the path first, so a link that it would refuse to follow is refused.
    const auto old = util::metadata(path);
    if (!old && !old.error().is(std::errc::no_such_file_or_directory)) return fail(old.error());
    const auto target = TRY(final_name(path));
    if (!target || (old && old->type != FileType::Regular)) {
        return OutputFile(TRY(File::create(path)), path);
    }

    if (old) TRY(util::check_writable(path));

    const bool may_write_in_place = old && options.may_write_in_place && !options.secret;
    const auto in_place = [&]() -> Result<OutputFile> {
        return OutputFile(InPlace{TRY(File::overwrite(*target))}, *target);
    };
    // A new file would have this name only, and the others would keep the old content.
    if (may_write_in_place && old->links > 1) return in_place();

    // Nobody else may open the file before it has the permissions of the one that it replaces.
    const mode_t mode = old || options.secret ? private_mode : shared_mode;
    auto created = StagedFile::create_unnamed(options.staging_dir.value_or(target->parent_path()),
                                              ".tmp", mode);
    if (!created && may_write_in_place && cannot_replace(created.error())) return in_place();
    auto staged = TRY(std::move(created));
    if (old && !options.secret) {
        // Half of them would make it look like somebody else's, with other rights to it.
        if (!TRY(take_attributes(staged.file(), *target, *old)) && may_write_in_place) {
            return in_place();
        }
    }
    return OutputFile(std::move(staged), *target, may_write_in_place);
}

Result<> OutputFile::commit(std::string_view content) {
    if (auto* direct = std::get_if<File>(&file_)) return write_and_close(*direct, content);
    if (auto* in_place = std::get_if<InPlace>(&file_)) {
        return write_over(in_place->file, target_, content);
    }
    // The new file goes first, so that the room that it took is free for the old one to grow into.
    const auto write_in_place = [&]() -> Result<> {
        file_ = InPlace{TRY(File::overwrite(target_))};
        return write_over(std::get<InPlace>(file_).file, target_, content);
    };
    auto& staged = std::get<StagedFile>(file_);
    const auto privileges = TRY(Privileges::of(staged.file()));
    TRY(staged.file().write(bytes_of(content)));
    if (!TRY(privileges.give_back(staged.file())) && may_write_in_place_) return write_in_place();
    auto replaced = staged.commit(target_);
    if (replaced || !may_write_in_place_ || !cannot_replace(replaced.error())) return replaced;
    return write_in_place();
}

Result<> util::replace_file(const Path& path, std::string_view content,
                            const OutputOptions& options) {
    return TRY(OutputFile::open(path, options)).commit(content);
}

Result<> util::move_file_synced(const Path& source, const Path& target) {
    TRY(TRY(File::open(source)).sync());
    TRY(util::rename(source, target));
    return sync_directory(target.parent_path());
}

Result<> util::copy_file_synced(const Path& source, const Path& target, const Path& staging_dir) {
    auto input = TRY(Source::open(source));
    auto staged = TRY(StagedFile::create(staging_dir, ".tmp", shared_mode));
    Sink output(staged.file(), staged.path());
    TRY(copy(input, output));
    return staged.commit(target);
}

}  // namespace velmora
