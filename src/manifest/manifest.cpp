#include "manifest/manifest.h"

#include "util/base64.h"

namespace velmora {
namespace {

using record::defaulted;
using record::optional;
using record::required;
using record::text;

record::Read<Uuid> read_uuid(const json::Value& value) {
    if (const auto uuid = Uuid::parse(TRY(text(value)))) return *uuid;
    return record::invalid_type(value, "a UUID string");
}

record::Read<Bytes> read_base64(const json::Value& value) {
    return record::parsed(value, [](std::string_view digits) { return base64::decode(digits); });
}

record::Read<std::size_t> read_content_type(const json::Value& value) {
    constexpr std::string_view types[] = {"file"};
    return record::variant_index(value, types);
}

record::Read<ManifestRootfs> read_rootfs(const json::Value& value) {
    ManifestRootfs rootfs;
    TRY(record::read(
        value, {"ManifestRootfs"},
        {defaulted("content", rootfs.content, record::list_of(ManifestFsContent::from_value))}));
    return rootfs;
}

template <class V>
record::Read<ManifestComponent> read_component(V& value) {
    constexpr record::Shape shape{"ManifestComponent", record::ArrayForm::Refused};
    ManifestComponent component;
    TRY(record::read(
        value, shape,
        {required("name", component.name, text), required("type", component.type, text),
         optional("filename", component.filename, text),
         optional("filterOn", component.filterOn, text)}));
    component.vitals = TRY(ImageVitals::from_content(value));
    auto& edits = component.cmdline;
    TRY(record::read(value, shape,
                     {optional("cmdline", edits.cmdline, text),
                      optional("cmdlineAppend", edits.cmdlineAppend, text),
                      optional("cmdlineAllow", edits.cmdlineAllow, text),
                      optional("cmdlineRemove", edits.cmdlineRemove, text),
                      optional("cmdlineReplace", edits.cmdlineReplace, text)}));
    TRY(record::read(value, shape, {optional("dir", component.dir.dir, text)}));
    return component;
}

template <class V>
std::optional<Manifest> read_manifest(V& value) {
    Manifest manifest;
    auto& [header, components, rootfs] = manifest;
    const auto component_of = [](auto&& component) {
        return ManifestComponent::from_value(std::forward<decltype(component)>(component));
    };
    const auto read =
        record::read(value, {"Manifest", record::ArrayForm::Refused},
                     {required("uuid", header.uuid, read_uuid), optional("name", header.name, text),
                      optional("version", header.version, text),
                      required("components", components, record::list_of(component_of)),
                      // When it is there it must be a rootfs, so a null makes no manifest.
                      record::omittable("rootfs", rootfs, read_rootfs)});
    if (!read) return std::nullopt;
    return manifest;
}

}  // namespace

record::Read<ManifestComponent> ManifestComponent::from_value(const json::Value& value) {
    return read_component(value);
}

record::Read<ManifestComponent> ManifestComponent::from_value(json::Value&& value) {
    return read_component(value);
}

json::Value ManifestComponent::to_value() const& { return ManifestComponent(*this).to_value(); }

json::Value ManifestComponent::to_value() && {
    json::Object object;
    object.insert("name", std::move(name));
    object.insert("type", std::move(type));
    object.insert_if_present("filename", filename);
    object.insert_if_present("filterOn", filterOn);
    std::move(vitals).write_entries(object);
    object.insert_if_present("cmdline", cmdline.cmdline);
    object.insert_if_present("cmdlineAppend", cmdline.cmdlineAppend);
    object.insert_if_present("cmdlineAllow", cmdline.cmdlineAllow);
    object.insert_if_present("cmdlineRemove", cmdline.cmdlineRemove);
    object.insert_if_present("cmdlineReplace", cmdline.cmdlineReplace);
    object.insert_if_present("dir", dir.dir);
    return object;
}

Result<> ManifestComponent::clear_transform_secrets() {
    for (auto& entry : vitals.transforms) {
        TRY(entry.remove_secrets(), "Failed to remove secrets for transform '{}'", entry.type);
    }
    return {};
}

record::Read<ManifestFsContent> ManifestFsContent::from_value(const json::Value& value) {
    std::size_t type = 0;
    ManifestFsContent content;
    TRY(record::read(
        value, {"ManifestFsFileContent"},
        {required("type", type, read_content_type), required("path", content.file.path, text),
         required("data", content.file.data, read_base64)}));
    return content;
}

json::Value ManifestFsContent::to_value() const {
    return json::Object{{"type", "file"}, {"path", file.path}, {"data", base64::encode(file.data)}};
}

std::string ManifestHeader::display_line() const {
    return fmt::format("{}  {} / {}", uuid.to_string(), name.value_or("()"),
                       version.value_or("()"));
}

std::optional<Manifest> Manifest::from_value(const json::Value& value) {
    return read_manifest(value);
}

std::optional<Manifest> Manifest::from_value(json::Value&& value) { return read_manifest(value); }

json::Value Manifest::to_value() const& { return Manifest(*this).to_value(); }

json::Value Manifest::to_value() && {
    json::Object object{{"uuid", header.uuid.to_string()}};
    object.insert_if_present("name", header.name);
    object.insert_if_present("version", header.version);
    json::Array entries;
    entries.reserve(components.size());
    for (auto& component : components) entries.push_back(std::move(component).to_value());
    components.clear();
    object.insert("components", std::move(entries));
    if (!rootfs.content.empty()) {
        object.insert_object("rootfs").insert(
            "content", json::array_of(rootfs.content, &ManifestFsContent::to_value));
    }
    return object;
}

Result<> Manifest::clear_transform_secrets() {
    for (auto& component : components) {
        TRY(component.clear_transform_secrets(),
            "Failed to clear transform secrets for component '{}'", component.name);
    }
    return {};
}

ManifestBuilder& ManifestBuilder::name(std::string name) {
    manifest_.header.name = std::move(name);
    return *this;
}

ManifestBuilder& ManifestBuilder::version(std::string version) {
    manifest_.header.version = std::move(version);
    return *this;
}

ManifestBuilder& ManifestBuilder::component(ManifestComponent component) {
    manifest_.components.push_back(std::move(component));
    return *this;
}

Result<Manifest> ManifestBuilder::build() && {
    manifest_.header.uuid = TRY(Uuid::random());
    return std::move(manifest_);
}

}  // namespace velmora
