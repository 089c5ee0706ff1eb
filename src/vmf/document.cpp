#include "vmf/document.h"

#include "util/durable.h"
#include "vmf/evmf.h"

namespace velmora {

json::Value VmfAuth::to_value() const {
    return json::Object{{"signature", signature}, {"certificates", json::array_of(certificates)}};
}

namespace vmf {
namespace {

constexpr auto unparsable = "Failed to parse VMF";

Result<json::Object*> root_of(Vmf& document) {
    if (auto* root = document.as<json::Object>()) return root;
    return fail(ErrorKind::InvalidData);
}

/// A `meta` that is missing, or is no object, becomes an empty one.
Result<json::Object*> meta_of(Vmf& document) {
    json::Object* root = TRY(root_of(document));
    json::Value* old = root->find("meta");
    if (auto* meta = old != nullptr ? old->as<json::Object>() : nullptr) return meta;
    return &root->insert_object("meta");
}

/// `level` is how deep `holder` stands in its document, the root being 1.
Result<> set_oem_member(json::Object& holder, std::size_t level, std::optional<json::Value> value) {
    if (!value) {
        holder.remove("oem");
        return {};
    }
    // Or we would sign and write a document that no device can load.
    if (level + value->depth() > json::max_depth) return fail("recursion limit exceeded");
    holder.insert("oem", *std::move(value));
    return {};
}

}  // namespace

Result<Vmf> parse(std::string_view text) { return json::parse(text).context(unparsable); }

Result<Vmf> load_file(const Path& path) {
    if (util::has_extension(path, "evmf")) return fail("No EVMF keys provided");
    if (!util::has_extension(path, "vmf")) return fail("Unrecognized manifest file extension");
    auto file = TRY(File::open(path));
    return parse(TRY(json::read_document(file, path), unparsable));
}

Result<Vmf> load_file_with_keys(const Path& path, std::span<const Key> keys) {
    if (!util::has_extension(path, "evmf")) return load_file(path);
    return parse(TRY(decrypt_evmf(path, keys), "Failed to decrypt EVMF"));
}

Result<std::string> file_text(const Vmf& document, const Path& path) {
    // Or we would write a file that no reader takes. The line feed makes up the last byte.
    auto text = json::pretty(document, json::max_document_size - 1);
    if (!text) {
        return fail("'{}' would hold a document larger than {} MiB", path,
                    json::max_document_size >> 20U);
    }
    if (!json::reads_back(*text)) {
        return fail("'{}' would hold a document nested deeper than {} levels", path,
                    json::max_depth);
    }
    return *std::move(text) + '\n';
}

Result<> write_file(const Vmf& document, const Path& path) {
    return util::replace_file(path, TRY(file_text(document, path)), {.may_write_in_place = true});
}

Result<Path> write_to_dir(const Vmf& document, const Path& dir) {
    // It is read as a manifest only once its text is known to fit, since reading it copies the
    // infos of its transforms, which in a document that does not fit could cost as much again.
    const auto* uuid = document.find("uuid");
    const auto* uuid_text = uuid != nullptr ? uuid->as<std::string>() : nullptr;
    const auto name = uuid_text != nullptr ? Uuid::parse(*uuid_text) : std::nullopt;
    if (!name) return fail(ErrorKind::InvalidData);
    Path path = dir / (name->to_string() + ".vmf");
    const auto text = TRY(file_text(document, path));
    if (!Manifest::from_value(document)) return fail(ErrorKind::InvalidData);
    TRY(util::replace_file(path, text, {.may_write_in_place = true}));
    return path;
}

Result<> set_oem(Vmf& document, std::optional<json::Value> value) {
    json::Object* root = TRY(root_of(document));
    return set_oem_member(*root, 1, std::move(value));
}

Result<> set_meta_oem(Vmf& document, std::optional<json::Value> value) {
    json::Object* meta = TRY(meta_of(document));
    return set_oem_member(*meta, 2, std::move(value));
}

std::optional<VmfAuth> read_auth(const Vmf& document) {
    const json::Value* meta = document.find("meta");
    const json::Value* block = meta != nullptr ? meta->find("auth") : nullptr;
    VmfAuth auth;
    if (block == nullptr ||
        !record::read(*block, {"VmfAuth"},
                      {record::required("signature", auth.signature, record::text),
                       record::required("certificates", auth.certificates, record::texts)})) {
        return std::nullopt;
    }
    return auth;
}

Result<> set_auth(Vmf& document, const VmfAuth& auth) {
    TRY(meta_of(document))->insert("auth", auth.to_value());
    return {};
}

Result<> clear_transform_secrets(Vmf& document) {
    json::Value* member = TRY(root_of(document))->find("components");
    auto* components = member != nullptr ? member->as<json::Array>() : nullptr;
    if (components == nullptr) return {};
    // One component at a time, each taken out of the document and put back: a copy of its infos
    // could double what the document costs.
    for (json::Value& element : *components) {
        auto component = TRY(ManifestComponent::from_value(std::move(element)));
        TRY(component.clear_transform_secrets());
        element = std::move(component).to_value();
    }
    return {};
}

}  // namespace vmf
}  // namespace velmora
