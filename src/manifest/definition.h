// The manifest definition, or profile: the TOML file from which a manifest is made.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/json.h"
#include "util/path.h"

namespace velmora {

struct ManifestDefinitionComponent {
    std::string name;
    std::string type;
    std::optional<std::string> src_file;
    std::optional<std::string> image_name;
    /// Counts only without `src_file`.
    std::optional<std::string> image_filter;
    std::vector<std::string> transforms;
    std::vector<std::string> src_transforms;
    /// The whole table, for the keys that are carried along if they are strings and else ignored.
    json::Value extra;
};

/// OEM data: the path of a JSON file, or the value itself.
using ManifestDefinitionContent = std::variant<Path, json::Value>;

struct ManifestDefinitionSignature {
    /// Without it the manifest stays unsigned.
    std::optional<std::string> key_file;
    /// The signer's first.
    std::vector<std::string> cert_files;
};

/// Its paths are relative to the directory of its file.
struct ManifestDefinition {
    /// A fault in the text is reported on standard error; the error itself is then "invalid data".
    static Result<ManifestDefinition> load(const Path& path);

    std::optional<std::string> name;
    std::optional<std::string> version;
    std::vector<ManifestDefinitionComponent> components;
    /// Inside the signed bytes.
    std::optional<ManifestDefinitionContent> oem;
    /// Outside them.
    std::optional<ManifestDefinitionContent> meta_oem;
    std::optional<ManifestDefinitionSignature> signature;
};

}  // namespace velmora
