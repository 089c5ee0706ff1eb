#include "create_manifest.h"

#include "manifest/definition.h"
#include "util/console.h"
#include "util/fs.h"
#include "util/text.h"
#include "vmf/signature.h"

namespace velmora {
namespace {

constexpr auto not_activated = "Failed to activate manifest";

/// What the components of one profile share.
class Creation {
public:
    Creation(ImageFs& store, const ManifestRequest& request) : store(store), request(request) {}

    /// What the store holds, read at the first component that looks an image up and kept up to
    /// date, so that a profile of many components costs in proportion to them.
    Result<ImageCatalog*> catalog(std::string_view not_read) {
        if (!catalog_) catalog_ = TRY(store.catalog(), "{}", not_read);
        return &*catalog_;
    }

    /// Refuses the rank before the first change: the first image built, or else the manifest
    /// added. The manifest is new, and no link can hold its name yet.
    Result<> check_activation() {
        if (!request.activation || checked_) return {};
        checked_ = true;
        const auto& [actives, rank] = *request.activation;
        return actives.check_activation({}, rank).context(not_activated);
    }

    ImageFs& store;
    const ManifestRequest& request;

private:
    std::optional<ImageCatalog> catalog_;
    bool checked_ = false;
};

Result<ImageRecord> image_from_source(Creation& creation,
                                      const ManifestDefinitionComponent& component) {
    auto spec = TRY(ImageSpec::from_component(component), "Failed to configure image builder");
    auto& catalog = *TRY(creation.catalog("Failed to read existing image records"));
    if (auto existing = TRY(creation.store.find_equivalent_image(spec, catalog))) {
        console::err("Found existing blob matching component file '{}'", spec.src_path);
        return std::move(existing->record);
    }
    TRY(creation.check_activation());
    const Path source = spec.src_path;
    auto image = TRY(creation.store.create_image(std::move(spec)), "Failed to create image");
    if (creation.request.names_sources) {
        console::out("Created new image '{}' for component source file '{}'",
                     image.record.short_line(), source);
    } else {
        console::out("Created new image '{}'", image.record.short_line());
    }
    catalog.add(image);
    return std::move(image.record);
}

Result<ImageRecord> image_for(Creation& creation, const ManifestDefinitionComponent& component) {
    if (component.src_file) return image_from_source(creation, component);
    if (!component.image_filter) {
        return fail("Insufficient information to populate component '{}'", component.name);
    }
    const auto filter =
        TRY(ImageFilter::parse(*component.image_filter), "Failed to parse image filter");
    const auto* catalog = TRY(creation.catalog("Failed to read image refs"));
    return creation.store.read_image_record(TRY(ImageFs::find_image(filter, *catalog)))
        .context("Failed to read image metadata");
}

/// How many levels stand above a transform, whose members are those of its info, in a manifest:
/// the document, the list of components, the component and its list of transforms.
constexpr std::size_t info_level = 4;

/// Refuses the component that makes the document more than a reader takes, as soon as it is made,
/// so that the components before it are all that is held. The infos of its transforms are what can
/// be large or deep, and the text that they add is at least what they take without an indent.
class Bound {
public:
    Result<> add(const ManifestComponent& component) {
        for (const auto& transform : component.vitals.transforms) {
            // The line feed makes up the last byte.
            const auto text =
                json::pretty(transform.info, json::max_document_size - 1 - text_size_);
            if (!text) {
                return fail(
                    "Component '{}' would make the manifest larger than the {} MiB that a "
                    "reader takes",
                    component.name, json::max_document_size >> 20U);
            }
            text_size_ += text->size();
            if (info_level + TRY(json::depth_of(*text)) > json::max_depth) {
                return fail(
                    "Component '{}' would nest the manifest deeper than the {} levels "
                    "that a reader takes",
                    component.name, json::max_depth);
            }
        }
        return {};
    }

private:
    std::size_t text_size_ = 0;
};

Result<Manifest> build_manifest(Creation& creation, const ManifestDefinition& definition) {
    const auto& request = creation.request;
    ManifestBuilder builder;
    if (definition.name) builder.name(*definition.name);
    if (const auto& version = request.version ? request.version : definition.version) {
        builder.version(*version);
    }
    Bound bound;
    for (const auto& component : definition.components) {
        auto record = TRY(image_for(creation, component));
        auto made = ManifestComponent::from_definition(component, std::move(record.vitals));
        TRY(bound.add(made));
        builder.component(std::move(made));
    }
    return std::move(builder).build();
}

/// Whether a document, which can only grow, is already too large to be written.
bool past_cap(const Vmf& document) {
    return !json::pretty(document, json::max_document_size - 1).has_value();
}

/// Nothing but arrays, as deep as the value that it stands for.
json::Value stand_in(std::size_t depth) {
    json::Value value = nullptr;
    for (std::size_t level = 0; level < depth; ++level) value = json::Array{std::move(value)};
    return value;
}

/// Once the document is past the cap it is refused when it is written, and the data is checked as
/// it would be but held only as a stand-in of its depth: two trees of OEM data, or one beside the
/// infos of the components, could cost twice what one document may.
Result<json::Value> oem_data(const ManifestDefinitionContent& content, std::string_view kind,
                             const Vmf& document) {
    const bool wanted = !past_cap(document);
    if (const auto* value = std::get_if<json::Value>(&content)) {
        return wanted ? *value : stand_in(value->depth());
    }
    const auto text =
        TRY(json::read_text_document(std::get<Path>(content)), "Failed to read {} file", kind);
    constexpr auto unparsable = "Failed to parse OEM file as JSON";
    if (!wanted) return stand_in(TRY(json::depth_of(text), unparsable));
    return json::parse(text).context(unparsable);
}

Result<Vmf> build_document(Manifest manifest, const ManifestDefinition& definition) {
    Vmf document = vmf::from_manifest(std::move(manifest));
    if (definition.oem) {
        TRY(vmf::set_oem(document, TRY(oem_data(*definition.oem, "OEM", document))),
            "Failed to set VMF OEM data");
    }
    if (const auto& signature = definition.signature; signature && signature->key_file) {
        TRY(vmf::sign_with_files(document, *signature->key_file, signature->cert_files),
            "Failed to sign VMF");
    }
    if (definition.meta_oem) {
        TRY(vmf::set_meta_oem(document, TRY(oem_data(*definition.meta_oem, "meta OEM", document))),
            "Failed to set VMF meta OEM data");
    }
    return document;
}

Result<> change_dir(const Path& dir) {
    return util::set_working_dir(dir).context("Failed to set working directory");
}

}  // namespace

Result<NewManifest> create_manifest(ImageFs& store, const ManifestRequest& request) {
    if (request.version) TRY(util::require_utf8(*request.version, "Version"));
    const auto definition =
        TRY(ManifestDefinition::load(request.profile), "Failed to parse manifest profile");
    Creation creation(store, request);

    // The profile's paths are relative to its own directory, and messages show them as written.
    const Path invocation_dir = TRY(util::working_dir(), "Failed to retrieve current directory");
    if (request.profile.has_parent_path()) TRY(change_dir(request.profile.parent_path()));
    auto manifest = TRY(build_manifest(creation, definition));
    const auto header = manifest.header;
    auto document = TRY(build_document(std::move(manifest), definition));
    TRY(change_dir(invocation_dir));
    TRY(creation.check_activation());

    return NewManifest{header, std::move(document)};
}

Result<std::string> install_new_manifest(ImageFs& store, const Vmf& document,
                                         std::optional<Activation> activation) {
    constexpr auto not_written = "Failed to write VMF";
    TRY(store.make_writable(), "Failed to make ImageFS writable");
    const Path staged =
        TRY(vmf::write_to_dir(document, TRY(store.staging_dir(), not_written)), not_written);
    auto file = TRY(store.add_manifest(staged), "Failed to add manifest to ImageFS");
    if (activation) {
        TRY(activation->actives.activate_manifest(file, activation->rank), not_activated);
    }
    return file;
}

}  // namespace velmora
