// Which entries of a directory resolve to a given file. Pins, masks and activations all work this
// way: by where a link leads, whatever its name.
#pragma once

#include <map>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/file.h"
#include "util/path.h"

namespace velmora {

class LinkIndex {
public:
    /// What to make of an entry that cannot be examined.
    enum class Unseen {
        /// An error: it might be what protects a file.
        Fail,
        /// Passed over, where all that is asked is which links to take away.
        Skip,
    };

    /// A missing directory is empty and a dangling link is left out, and so is every entry for
    /// which `ignored` holds.
    static Result<LinkIndex> read(const Path& dir, Unseen unseen = Unseen::Fail,
                                  bool (*ignored)(std::string_view name) = nullptr);

    void merge(LinkIndex other) { links_.merge(other.links_); }

    [[nodiscard]] bool empty() const { return links_.empty(); }

    /// Fails if `file` itself cannot be examined.
    Result<std::vector<Path>> links_to(const Path& file) const;
    Result<bool> reaches(const Path& file) const;

private:
    std::multimap<FileId, Path> links_;
};

}  // namespace velmora
