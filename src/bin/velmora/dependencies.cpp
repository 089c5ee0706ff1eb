/*
 * Gathers hash and file name pairs in an ordered set, so that what several manifests share prints
 * once, sorted by hash and then name, an entry without a name first.
 */
#include "dependencies.h"

#include "util/console.h"
#include "util/hex.h"

namespace velmora {

void Dependencies::add(const Manifest& manifest) {
    for (const auto& component : manifest.components) {
        if (missing_from_ != nullptr && manifest::check_component_file(component, *missing_from_)) {
            continue;
        }
        dependencies_.insert({component.vitals.sha256, component.filename});
    }
}

void Dependencies::print() const {
    for (const auto& [sha256, filename] : dependencies_) {
        console::out("{}{}", hex::encode(sha256), filename ? ' ' + *filename : "");
    }
}

}  // namespace velmora
