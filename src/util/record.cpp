/*
 * Reads records out of a parsed tree by a list of fields, each of which checks one value and
 * stores it in its target. Both `read` overloads go through `read_fields`, which picks the object
 * or the array form, and from there `read_field` runs the field's own reader. The first fault ends
 * the reading and travels back up, gaining a key at each level of nested records; targets filled
 * before it keep their new values. The same templates serve const and mutable trees, and only a
 * mutable one lets readers move values out.
 */
#include "util/record.h"

#include <algorithm>
#include <cmath>

namespace velmora::record {
namespace {

/// A value in the wrong place may well be a key, and a key is a long run of hex digits.
std::string without_keys(std::string_view rest) {
    constexpr std::string_view digits = "0123456789abcdefABCDEF";
    constexpr std::string_view placeholder = "<secret>";
    constexpr std::size_t shortest_key = 32;
    std::string shown;
    while (!rest.empty()) {
        // When only digits are left the search gives npos and `substr` takes the whole rest. When
        // another character is in front it gives 0, raised to 1 so that the loop moves on.
        const auto run = rest.substr(0, std::max<std::size_t>(rest.find_first_not_of(digits), 1));
        // A run of 31 digits is shown as it is, one of 32 or more becomes the placeholder, and the
        // text around it stays.
        shown += run.size() < shortest_key ? run : placeholder;
        rest.remove_prefix(run.size());
    }
    return shown;
}

struct Describe {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool value) const { return fmt::format("boolean `{}`", value); }
    std::string operator()(std::integral auto value) const {
        return fmt::format("integer `{}`", value);
    }
    std::string operator()(double value) const {
        // JSON has no form for infinities and NaN, so those are left to fmt.
        return fmt::format("floating point `{}`",
                           std::isfinite(value) ? json::compact(value) : fmt::to_string(value));
    }
    std::string operator()(const std::string& value) const {
        return "string " + json::compact(without_keys(value));
    }
    std::string operator()(const json::Array& /*value*/) const { return "sequence"; }
    std::string operator()(const json::Object& /*value*/) const { return "map"; }
};

std::string one_of(std::span<const std::string_view> names) {
    // The format supplies the outer backticks and the separator the inner ones: two names give
    // "`a` or `b`", three give "one of `a`, `b`, `c`".
    if (names.size() <= 2) return fmt::format("`{}`", fmt::join(names, "` or `"));
    return fmt::format("one of `{}`", fmt::join(names, "`, `"));
}

// Points at the key instead of the value, for faults where the key itself is what is wrong.
std::unexpected<Fault> key_fault(const json::Member& member, std::string message) {
    return std::unexpected(Fault{std::move(message), member.key_position});
}

template <class V>
std::unexpected<Fault> unknown_field(const json::Member& member,
                                     std::span<const BasicField<V>> fields) {
    std::vector<std::string_view> keys(fields.size());
    std::ranges::transform(fields, keys.begin(), &BasicField<V>::key);
    return key_fault(member,
                     fmt::format("unknown field `{}`, expected {}", member.key, one_of(keys)));
}

template <class V>
Read<> read_field(const BasicField<V>& field, V& value) {
    const bool may_be_null =
        field.presence == Presence::Optional || field.presence == Presence::Defaulted;
    // Returning before the reader runs leaves the target as the caller set it up, which is where a
    // default value comes from.
    if (may_be_null && value.is_null()) return {};
    auto result = field.read(value);
    if (!result) {
        auto& path = result.error().path;
        // The innermost field adds its key first, so each outer level puts its own in front: "b"
        // under "a" becomes "a.b".
        path = fmt::format("{}{}{}", field.key, path.empty() ? "" : ".", path);
    }
    return result;
}

/// The members of an object, as a reader of `V` may use them.
std::span<const json::Member> members_of(const json::Object& object) { return object.members(); }
std::span<json::Member> members_of(json::Object& object) { return object.members_to_take(); }

// Works in two passes: the members are read in the order they have in the object, then the fields
// are searched for a required one that is absent. A bad value is therefore reported ahead of a
// missing field.
template <class V, class O>
Read<> from_table(const json::Value& value, O& object, const Shape& shape,
                  std::span<const BasicField<V>> fields) {
    for (auto& member : members_of(object)) {
        const auto field = std::ranges::find(fields, member.key, &BasicField<V>::key);
        if (field == fields.end()) {
            if (shape.closed) return unknown_field(member, fields);
            continue;
        }
        // Comes after the lookup, so in a shape that is not closed a repeated key that no field
        // asks for is passed over like any other.
        if (member.repeated) {
            return key_fault(member, fmt::format("duplicate field `{}`", member.key));
        }
        TRY(read_field(*field, member.value));
    }
    for (const auto& field : fields) {
        if (field.presence == Presence::Required && object.find(field.key) == nullptr) {
            return fault(value, fmt::format("missing field `{}`", field.key));
        }
    }
    return {};
}

template <class V, class A>
Read<> from_array(const json::Value& value, A& array, const Shape& shape,
                  std::span<const BasicField<V>> fields) {
    const auto invalid_length = [&](std::size_t length) {
        return fault(value, fmt::format("invalid length {}, expected struct {} with {} elements",
                                        length, shape.name, fields.size()));
    };
    // Values belong to fields by position. With three fields and two values, a third field that is
    // Required or Optional gives "invalid length 2", while a Defaulted or Omittable one keeps its
    // target untouched.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i < array.size()) {
            TRY(read_field(fields[i], array[i]));
        } else if (fields[i].presence == Presence::Required ||
                   fields[i].presence == Presence::Optional) {
            return invalid_length(i);
        }
    }
    // Surplus values are noticed only after the expected ones were read, so a bad value among
    // those is reported first.
    if (array.size() > fields.size() && shape.array_form == ArrayForm::Exact) {
        return invalid_length(array.size());
    }
    return {};
}

template <class V>
Read<> read_fields(V& value, const Shape& shape, std::span<const BasicField<V>> fields) {
    if (auto* object = value.template as<json::Object>()) {
        return from_table(value, *object, shape, fields);
    }
    auto* array = value.template as<json::Array>();
    if (array != nullptr && shape.array_form != ArrayForm::Refused) {
        return from_array(value, *array, shape, fields);
    }
    // An array also ends here when the shape refuses that form, and is then described as
    // "sequence".
    return invalid_type(value, fmt::format("struct {}", shape.name));
}

}  // namespace

std::unexpected<Fault> fault(const json::Value& value, std::string message) {
    return std::unexpected(Fault{std::move(message), value.position});
}

std::unexpected<Fault> invalid_type(const json::Value& value, std::string_view expected) {
    return fault(value, fmt::format("invalid type: {}, expected {}",
                                    std::visit(Describe(), value.data()), expected));
}

Read<std::string> text(const json::Value& value) {
    if (const auto* string = value.as<std::string>()) return *string;
    return invalid_type(value, "a string");
}

Read<std::vector<std::string>> texts(const json::Value& value) { return list(value, text); }

Read<bool> boolean(const json::Value& value) {
    if (const auto* truth = value.as<bool>()) return *truth;
    return invalid_type(value, "a boolean");
}

Read<json::Object> object(const json::Value& value) {
    // The value is only borrowed, so the object is copied out of it.
    if (const auto* members = value.as<json::Object>()) return *members;
    return invalid_type(value, "a map");
}

// `value` only gives the fault its position; `name` may have been found elsewhere in it. The index
// returned is the place in `names`, so the order of that list must agree with what the caller
// makes of the index.
Read<std::size_t> variant_index(const json::Value& value, std::string_view name,
                                std::span<const std::string_view> names) {
    const auto found = std::ranges::find(names, name);
    if (found != names.end()) return static_cast<std::size_t>(found - names.begin());
    return fault(value, fmt::format("unknown variant `{}`, expected {}", name, one_of(names)));
}

Read<std::size_t> variant_index(const json::Value& value, std::span<const std::string_view> names) {
    if (const auto* name = value.as<std::string>()) return variant_index(value, *name, names);
    return invalid_type(value, "variant identifier");
}

Read<> read(const json::Value& value, const Shape& shape, std::initializer_list<Field> fields) {
    return read_fields(value, shape, std::span(fields));
}

// With a mutable `value` the templates choose `members_to_take`, and the fields hand their readers
// rvalues to move from.
Read<> read(json::Value& value, const Shape& shape, std::initializer_list<TakingField> fields) {
    return read_fields(value, shape, std::span(fields));
}

}  // namespace velmora::record
