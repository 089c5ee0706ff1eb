#include "manifest/definition.h"

#include "image/build.h"
#include "manifest/manifest.h"
#include "util/console.h"
#include "util/toml.h"

namespace velmora {
namespace {

using record::ArrayForm;
using record::defaulted;
using record::optional;
using record::required;
using record::text;

/// A date is an object in our tree, but it is no table.
record::Read<> read_table(const json::Value& value, const record::Shape& shape,
                          std::initializer_list<record::Field> fields) {
    if (toml::kind_of(value) != "datetime") return record::read(value, shape, fields);
    return record::invalid_type(value, fmt::format("struct {}", shape.name));
}

record::Read<ManifestDefinitionComponent> read_component(const json::Value& value) {
    ManifestDefinitionComponent component{.extra = value};
    TRY(read_table(value, {"ManifestDefinitionComponent", ArrayForm::Refused},
                   {required("name", component.name, text), required("type", component.type, text),
                    optional("src_file", component.src_file, text),
                    optional("image_name", component.image_name, text),
                    optional("image_filter", component.image_filter, text),
                    defaulted("transforms", component.transforms, record::texts),
                    defaulted("src_transforms", component.src_transforms, record::texts)}));
    return component;
}

record::Read<ManifestDefinitionContent> read_content(const json::Value& value) {
    constexpr std::string_view forms[] = {"src_file", "content"};
    const auto [form, content] = TRY(toml::variant(value, forms));
    if (content == nullptr) {
        return record::fault(value, "invalid type: unit variant, expected newtype variant");
    }
    if (forms[form] == "content") return *content;
    return Path(TRY(text(*content)));
}

record::Read<ManifestDefinitionSignature> read_signature(const json::Value& value) {
    ManifestDefinitionSignature signature;
    TRY(read_table(value,
                   {.name = "ManifestDefinitionSignature",
                    .array_form = ArrayForm::SurplusIgnored,
                    .closed = true},
                   {optional("key_file", signature.key_file, text),
                    required("cert_files", signature.cert_files, record::texts)}));
    return signature;
}

record::Read<ManifestDefinition> read_definition(const json::Value& value) {
    ManifestDefinition definition;
    TRY(record::read(
        value, {.name = "ManifestDefinition", .closed = true},
        {optional("name", definition.name, text), optional("version", definition.version, text),
         required("components", definition.components, record::list_of(read_component)),
         optional("oem", definition.oem, read_content),
         optional("meta_oem", definition.meta_oem, read_content),
         optional("signature", definition.signature, read_signature)}));
    return definition;
}

}  // namespace

Result<ManifestDefinition> ManifestDefinition::load(const Path& path) {
    // Its `oem` and `meta_oem` content may be large, but no larger than a TOML text.
    auto definition = toml::read(TRY(toml::read_file(path)), read_definition);
    if (definition) return definition;
    return console::report_invalid_data(definition.error().message());
}

Result<ImageSpec> ImageSpec::from_component(const ManifestDefinitionComponent& component) {
    if (!component.src_file) return fail(ErrorKind::NotFound);
    return ImageSpec{.src_path = *component.src_file,
                     .name = component.image_name,
                     .src_transforms = component.src_transforms,
                     .transforms = component.transforms};
}

ManifestComponent ManifestComponent::from_definition(const ManifestDefinitionComponent& definition,
                                                     ImageVitals vitals) {
    const auto carried = [&](std::string_view key) -> std::optional<std::string> {
        const json::Value* value = definition.extra.find(key);
        const auto* string = value != nullptr ? value->as<std::string>() : nullptr;
        if (string == nullptr) return std::nullopt;
        return *string;
    };
    return {.name = definition.name,
            .type = definition.type,
            .vitals = std::move(vitals),
            .cmdline = {carried("cmdline"), carried("cmdline_append"), carried("cmdline_allow"),
                        carried("cmdline_remove"), carried("cmdline_replace")},
            .dir = {carried("dir")}};
}

}  // namespace velmora
