#include "common.h"

#include "util/console.h"
#include "util/text.h"

namespace velmora {

Result<std::optional<ManifestRef>> find_manifest(const ImageFs& store, const std::string& pattern) {
    return store.lookup_manifests(pattern).context("Manifest lookup failed");
}

Result<std::optional<ManifestRef>> find_manifest_or_say(const ImageFs& store,
                                                        const std::string& pattern) {
    auto found = TRY(find_manifest(store, pattern));
    if (!found) console::err("Manifest not found");
    return found;
}

Result<ManifestRef> require_manifest(const ImageFs& store, const std::string& pattern) {
    auto found = TRY(find_manifest(store, pattern));
    if (!found) return fail("Manifest '{}' not found", pattern);
    return *std::move(found);
}

Result<Actives> chosen_actives(ImageFs& store, const Args& args) {
    if (const auto queue = args.find("queue")) return store.queue(*queue);
    return store.actives();
}

Result<std::optional<Rank>> activation_rank(const Args& args) {
    const auto text = args.find("activate");
    if (!text) return std::nullopt;
    return TRY(util::parse_unsigned<std::uint8_t>(*text), "Failed to parse activation rank");
}

Result<std::optional<std::vector<Key>>> recipient_keys(const Args& args) {
    const auto file = args.find("keys");
    if (!file) return std::nullopt;
    return TRY(keys::read_keys_file(*file), "Failed to read keys");
}

std::vector<std::string> chosen_transforms(const Args& args) {
    std::vector<std::string> transforms;
    if (args.has("dmverity")) transforms.emplace_back("dmverity");
    if (args.has("dmcrypt")) transforms.emplace_back("dmcrypt");
    if (args.has("encrypt")) transforms.emplace_back("crypt");
    return transforms;
}

Result<Source> standard_input() { return Source(TRY(File::standard_input()), "-"); }

Result<> print_path(const Path& path) {
    TRY(util::require_utf8(path.native(), "Path"));
    console::out("{}", path);
    return {};
}

void print_pretty(const json::Value& value) {
    json::pretty(value, [](std::string_view piece) { console::write_out(piece); });
    console::write_out("\n");
}

}  // namespace velmora
