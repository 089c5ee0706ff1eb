#include "image/transform/transform_spec.h"

#include "image/transform/transform.h"

namespace velmora {
namespace {

record::Read<TransformSpec> read_entry(const json::Value& value) {
    if (const auto* type = value.as<std::string>()) return TransformSpec{*type};
    const auto* object = value.as<json::Object>();
    if (object == nullptr) return record::invalid_type(value, "string or map");

    TransformSpec spec;
    TRY(record::read(value, {"TransformSpec"},
                     {record::required("type", spec.type, record::text)}));
    spec.info = object->without("type");
    return spec;
}

}  // namespace

record::Read<std::vector<TransformSpec>> TransformSpec::read_list(const json::Value& value) {
    return record::list(value, read_entry);
}

json::Value TransformSpec::serialize() const {
    auto members = info.members();
    members.insert(members.begin(), {"type", type});
    return json::Object(std::move(members));
}

Result<> TransformSpec::set_info_text(std::string_view text) {
    info = TRY(record::from_json(text, record::object));
    return {};
}

Result<> TransformSpec::remove_secrets() {
    const Transform* transform = TRY(transform::lookup(type));
    return set_info_text(TRY(transform->remove_secrets(info_text())));
}

}  // namespace velmora
