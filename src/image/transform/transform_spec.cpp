/*
 * Reads transform specs out of JSON and writes them back. Both read_list overloads share the
 * templates below, where the constness of V decides whether info is copied or moved. The serialize
 * overloads go the other way, and set_info_text and remove_secrets change only info.
 */
#include "image/transform/transform_spec.h"

#include "image/transform/transform.h"

namespace velmora {
namespace {

/// Copies the info out of a value that it may only look at, and moves it out of one that it may
/// take apart.
template <class V>
record::Read<TransformSpec> read_entry(V& value) {
    if (const auto* type = value.template as<std::string>()) return TransformSpec{*type};
    auto* object = value.template as<json::Object>();
    if (object == nullptr) return record::invalid_type(value, "string or map");

    TransformSpec spec;
    // Read through a const view, so that the object is still whole when info is taken from it
    // below.
    TRY(record::read(std::as_const(value), {"TransformSpec"},
                     {record::required("type", spec.type, record::text)}));
    if constexpr (std::is_const_v<V>) {
        spec.info = object->without("type");
    } else {
        spec.info = std::move(*object).without("type");
    }
    return spec;
}

template <class V>
record::Read<std::vector<TransformSpec>> read_entries(V& value) {
    return record::list(value, [](auto&& entry) { return read_entry(entry); });
}

}  // namespace

record::Read<std::vector<TransformSpec>> TransformSpec::read_list(const json::Value& value) {
    return read_entries(value);
}

// A named rvalue reference is a non-const lvalue, so V is json::Value here and read_entry moves.
record::Read<std::vector<TransformSpec>> TransformSpec::read_list(json::Value&& value) {
    return read_entries(value);
}

// The copy is a temporary, which selects the && overload instead of recursing.
json::Value TransformSpec::serialize() const& { return TransformSpec(*this).serialize(); }

json::Value TransformSpec::serialize() && {
    std::vector<json::Member> members;
    members.reserve(info.members().size() + 1);
    members.push_back({"type", std::move(type)});
    for (auto& member : info.members_to_take()) members.push_back(std::move(member));
    info = {};
    return json::Object(std::move(members));
}

Result<> TransformSpec::set_info_text(std::string_view text) {
    // If parsing fails, TRY returns before the assignment and the old info stays.
    info = TRY(record::from_json(text, record::object));
    return {};
}

Result<> TransformSpec::remove_secrets() {
    TRY(transform::lookup(type))->remove_secrets(info);
    return {};
}

}  // namespace velmora
