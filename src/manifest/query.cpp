#include "manifest/query.h"

#include "util/text.h"

namespace velmora::manifest {

Result<const json::Value*> query_value_path(const json::Value& root, std::string_view path) {
    const json::Value* current = &root;
    for (const auto segment : util::split(path, ".")) {
        if (const auto index = util::parse_unsigned<std::uint64_t>(segment)) {
            const auto* array = current->as<json::Array>();
            if (array == nullptr || *index >= array->size()) {
                return fail("Invalid index: {}", *index);
            }
            current = &(*array)[*index];
        } else {
            current = current->find(segment);
            if (current == nullptr) return fail("Invalid index: {}", segment);
        }
    }
    return current;
}

}  // namespace velmora::manifest
