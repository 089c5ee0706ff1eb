#include "dependencies.h"

#include <set>

#include "util/console.h"
#include "util/hex.h"

namespace velmora {
namespace {

struct Dependency {
    Hash sha256;
    std::optional<std::string> filename;

    auto operator<=>(const Dependency&) const = default;
};

}  // namespace

void print_dependencies(std::span<const Manifest> manifests, const ImageFs* missing_from) {
    std::set<Dependency> dependencies;
    for (const Manifest& manifest : manifests) {
        for (const auto& component : manifest.components) {
            if (missing_from != nullptr &&
                manifest::check_component_file(component, *missing_from)) {
                continue;
            }
            dependencies.insert({component.vitals.sha256, component.filename});
        }
    }
    for (const auto& [sha256, filename] : dependencies) {
        console::out("{}{}", hex::encode(sha256), filename ? ' ' + *filename : "");
    }
}

}  // namespace velmora
