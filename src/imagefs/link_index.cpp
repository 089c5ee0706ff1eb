/*
 * Indexes a directory's entries by the id of the file that each one resolves to, so that lookups
 * compare ids and never names.
 */
#include "imagefs/link_index.h"

#include "util/fs.h"

namespace velmora {

Result<LinkIndex> LinkIndex::read(const Path& dir, Unseen unseen,
                                  bool (*ignored)(std::string_view name)) {
    LinkIndex index;
    for (const auto& entry : TRY(util::read_dir_if_exists(dir))) {
        if (ignored && ignored(entry.name)) continue;
        Path link = dir / entry.name;
        auto target = util::metadata_if_exists(link);
        // Only an error stops here: a dangling link is a success without a value, which the next
        // test drops in either mode. Under Fail the error goes on to TRY and ends the read.
        if (!target && unseen == Unseen::Skip) continue;
        if (const auto found = TRY(std::move(target), "Failed to read metadata for {}", link)) {
            index.links_.emplace(found->id, std::move(link));
        }
    }
    return index;
}

Result<std::vector<Path>> LinkIndex::links_to(const Path& file) const {
    std::vector<Path> links;
    const auto [first, last] = links_.equal_range(TRY(util::metadata_context(file)).id);
    for (auto link = first; link != last; ++link) links.push_back(link->second);
    return links;
}

Result<bool> LinkIndex::reaches(const Path& file) const { return !TRY(links_to(file)).empty(); }

}  // namespace velmora
