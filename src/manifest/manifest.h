// The manifest: which images one boot needs. Its records, and their JSON form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "image/record.h"
#include "util/record.h"
#include "util/uuid.h"

namespace velmora {

struct ManifestDefinitionComponent;

/// Edits of the kernel command line. Carried for the boot flow, never interpreted here.
struct ManifestCmdline {
    std::optional<std::string> cmdline;
    std::optional<std::string> cmdlineAppend;
    std::optional<std::string> cmdlineAllow;
    std::optional<std::string> cmdlineRemove;
    std::optional<std::string> cmdlineReplace;
};

struct ManifestDir {
    std::optional<std::string> dir;
};

/// One image of the boot. In JSON, the members of its parts stand flat beside its own.
struct ManifestComponent {
    /// Given an rvalue, it takes what it keeps out of the value.
    static record::Read<ManifestComponent> from_value(const json::Value& value);
    static record::Read<ManifestComponent> from_value(json::Value&& value);
    static ManifestComponent from_definition(const ManifestDefinitionComponent& definition,
                                             ImageVitals vitals);

    [[nodiscard]] json::Value to_value() const&;
    /// The same, made of this component.
    [[nodiscard]] json::Value to_value() &&;

    Result<> clear_transform_secrets();

    std::string name;
    std::string type;
    /// As the author of the manifest wrote it: not to be trusted as a path.
    std::optional<std::string> filename;
    std::optional<std::string> filterOn;
    ImageVitals vitals;
    ManifestCmdline cmdline;
    ManifestDir dir;
};

struct ManifestFsFileContent {
    std::string path;
    Bytes data;
};

/// Something that the boot flow puts into the root file system. A file is the only kind so far.
struct ManifestFsContent {
    static record::Read<ManifestFsContent> from_value(const json::Value& value);
    [[nodiscard]] json::Value to_value() const;

    ManifestFsFileContent file;
};

struct ManifestRootfs {
    std::vector<ManifestFsContent> content;
};

struct ManifestHeader {
    /// "UUID  name / version", with "()" for what is missing.
    [[nodiscard]] std::string display_line() const;

    Uuid uuid;
    std::optional<std::string> name;
    std::optional<std::string> version;
};

struct Manifest {
    /// Nothing unless the value is a whole, valid manifest. Other members are passed over. Given
    /// an rvalue, it takes what it keeps out of the value, which would otherwise cost twice.
    static std::optional<Manifest> from_value(const json::Value& value);
    static std::optional<Manifest> from_value(json::Value&& value);
    [[nodiscard]] json::Value to_value() const&;
    /// The same, made of this manifest.
    [[nodiscard]] json::Value to_value() &&;

    [[nodiscard]] std::string display_line() const { return header.display_line(); }

    Result<> clear_transform_secrets();

    ManifestHeader header;
    std::vector<ManifestComponent> components;
    ManifestRootfs rootfs;
};

class ManifestBuilder {
public:
    ManifestBuilder& name(std::string name);
    ManifestBuilder& version(std::string version);
    ManifestBuilder& component(ManifestComponent component);

    /// With a fresh random UUID.
    Result<Manifest> build() &&;

private:
    Manifest manifest_;
};

}  // namespace velmora
