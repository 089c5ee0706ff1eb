// The VMF document: a manifest with its OEM data and its signature block, and its files.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "keys/keys.h"
#include "manifest/manifest.h"
#include "util/json.h"

namespace velmora {

/// Kept as plain JSON, so that members we know nothing of stay in their place and under the
/// signature.
using Vmf = json::Value;

/// The signature block, `meta.auth`. All its texts are Base64.
struct VmfAuth {
    [[nodiscard]] json::Value to_value() const;

    std::string signature;
    /// DER, the signer's first.
    std::vector<std::string> certificates;
};

namespace vmf {

/// The text of a document. Any JSON value passes.
Result<Vmf> parse(std::string_view text);

/// A ".vmf" file.
Result<Vmf> load_file(const Path& path);
/// A ".vmf" file, or an ".evmf" file that one of the keys decrypts.
Result<Vmf> load_file_with_keys(const Path& path, std::span<const Key> keys);

/// Pretty JSON and a line feed, refused if it would be larger or deeper than a reader takes. `path`
/// is where it goes, and is named in that refusal.
Result<std::string> file_text(const Vmf& document, const Path& path);
/// Replaces the file whole or not at all, unless it can only be written in place.
Result<> write_file(const Vmf& document, const Path& path);
/// As "UUID.vmf". Gives the path.
Result<Path> write_to_dir(const Vmf& document, const Path& dir);

/// Made of the manifest, which a copy would make cost twice.
inline Vmf from_manifest(Manifest manifest) { return std::move(manifest).to_value(); }

/// Sets or removes `oem`, which the signature covers.
Result<> set_oem(Vmf& document, std::optional<json::Value> value);
/// Sets or removes `meta.oem`, which it does not.
Result<> set_meta_oem(Vmf& document, std::optional<json::Value> value);

/// Nothing unless there is a well-formed block.
std::optional<VmfAuth> read_auth(const Vmf& document);
Result<> set_auth(Vmf& document, const VmfAuth& auth);

/// Rewrites each component without its keys, and without the members that a component does not
/// have.
Result<> clear_transform_secrets(Vmf& document);

}  // namespace vmf
}  // namespace velmora
