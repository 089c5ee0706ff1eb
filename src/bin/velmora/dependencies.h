// The blobs that manifests need, as both `list-dependencies` commands print them.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "command.h"
#include "imagefs/imagefs.h"

namespace velmora {

constexpr Arg missing_flag =
    flag("missing", "Only list dependencies that are missing from the ImageFS").also_as('m');

/// A line for each distinct hash and file name. With a store, only for those that it lacks.
class Dependencies {
public:
    explicit Dependencies(const ImageFs* missing_from) : missing_from_(missing_from) {}

    /// Keeps only what it prints, so that each manifest can go before the next is read.
    void add(const Manifest& manifest);
    void print() const;

private:
    struct Dependency {
        Hash sha256;
        std::optional<std::string> filename;

        auto operator<=>(const Dependency&) const = default;
    };

    const ImageFs* missing_from_;
    std::set<Dependency> dependencies_;
};

}  // namespace velmora
