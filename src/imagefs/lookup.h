// How commands name stored manifests: the pattern that a user types, and what it finds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "imagefs/active_link.h"
#include "manifest/manifest.h"
#include "util/glob.h"

namespace velmora {

class ImageFs;

struct ManifestRef {
    /// Of a file that does not load, only a UUID in its name can be known.
    static ManifestRef from_file(const ImageFs& store, const std::string& file);

    /// The manifest's display line, or "file:NAME".
    [[nodiscard]] std::string fmt() const;

    /// Its name in manifests/.
    std::string file;
    std::optional<ManifestHeader> identity;
};

struct LookupPattern {
    /// "@live"
    struct Live {
        std::string file;
    };
    /// "@3"
    struct Rank {
        velmora::Rank rank;
    };
    /// "NAME:VERSION", or one glob for any of name, version and file name.
    struct Filter {
        std::optional<Glob> name;
        std::optional<Glob> version;
        std::optional<Glob> any;
    };

    static Result<LookupPattern> parse(std::string_view text);

    /// The "@" forms stand for a file name, which is empty if there is no such manifest. The others
    /// have to look into each file, with `matches`.
    [[nodiscard]] std::optional<std::string> named_file(const ImageFs& store) const;
    [[nodiscard]] bool matches(const ManifestRef& reference) const;

    std::variant<Live, Rank, Uuid, Filter> selector;
};

}  // namespace velmora
