// The one reader of records. JSON and TOML are parsed into the same tree; a record is read from
// that tree by the list of its fields, so every record accepts the same forms and words its faults
// alike.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/file.h"
#include "util/json.h"

namespace velmora::record {

/// Why a value is not what it should be, and where it stands.
struct Fault {
    std::string message;
    json::Position position;
    /// The keys that lead to the value, outermost first and joined by dots.
    std::string path;

    /// Without the position, for a value whose text the user does not have before them.
    operator Error() const { return Error(message); }
};

/// What every reader returns. A reader is anything that can be called with a `json::Value`.
template <class T = void>
using Read = Result<T, Fault>;

template <class Reader>
using ValueOf = typename std::invoke_result_t<Reader, const json::Value&>::value_type;

std::unexpected<Fault> fault(const json::Value& value, std::string message);
/// "invalid type: integer `5`, expected a string"
std::unexpected<Fault> invalid_type(const json::Value& value, std::string_view expected);

Read<std::string> text(const json::Value& value);
Read<std::vector<std::string>> texts(const json::Value& value);
Read<bool> boolean(const json::Value& value);
Read<json::Object> object(const json::Value& value);

/// The index of `name`, found in `value`, among the names of an enumeration's variants.
Read<std::size_t> variant_index(const json::Value& value, std::string_view name,
                                std::span<const std::string_view> names);
/// The same for a value that is the name itself.
Read<std::size_t> variant_index(const json::Value& value, std::span<const std::string_view> names);

/// A string, put through `parse`.
template <class Parse>
auto parsed(const json::Value& value, Parse parse, std::string_view expected = "a string")
    -> Read<typename std::invoke_result_t<Parse, std::string_view>::value_type> {
    const auto* string = value.as<std::string>();
    if (string == nullptr) return invalid_type(value, expected);
    auto result = parse(*string);
    if (!result) return fault(value, result.error().message());
    return *std::move(result);
}

template <class Reader>
Read<std::vector<ValueOf<Reader>>> list(const json::Value& value, Reader read_element) {
    const auto* array = value.as<json::Array>();
    if (array == nullptr) return invalid_type(value, "a sequence");
    std::vector<ValueOf<Reader>> elements;
    // Growing by doubling would for a moment hold half as much again as the list, beside its tree.
    elements.reserve(array->size());
    for (const auto& element : *array) elements.push_back(TRY(read_element(element)));
    return elements;
}

/// The reader of a list of what `read_element` reads.
template <class Reader>
auto list_of(Reader read_element) {
    return [read_element](const json::Value& value) { return list(value, read_element); };
}

struct Field {
    /// A null stands for a member that is left out, unless the member is required or omittable.
    enum class Presence {
        Required,
        /// May be left out of an object, or be null, but holds its place in the array form.
        Optional,
        /// May be left out of either form, or be null.
        Defaulted,
        /// May be left out of either form, but a null is read like any other value.
        Omittable,
    };

    std::string_view key;
    Presence presence;
    std::function<Read<>(const json::Value&)> read;
};

template <class T, class Reader>
Field field(std::string_view key, Field::Presence presence, T& target, const Reader& read) {
    const auto fill = [&target,
                       read = std::decay_t<Reader>(read)](const json::Value& value) -> Read<> {
        target = TRY(read(value));
        return {};
    };
    return {key, presence, fill};
}

template <class T, class Reader>
Field required(std::string_view key, T& target, const Reader& read) {
    return field(key, Field::Presence::Required, target, read);
}

template <class T, class Reader>
Field optional(std::string_view key, std::optional<T>& target, const Reader& read) {
    return field(key, Field::Presence::Optional, target, read);
}

template <class T, class Reader>
Field defaulted(std::string_view key, T& target, const Reader& read) {
    return field(key, Field::Presence::Defaulted, target, read);
}

template <class T, class Reader>
Field omittable(std::string_view key, T& target, const Reader& read) {
    return field(key, Field::Presence::Omittable, target, read);
}

/// Whether a record may also be written as the array of its values, in the order of its fields.
enum class ArrayForm { Exact, SurplusIgnored, Refused };

struct Shape {
    std::string_view name;
    ArrayForm array_form = ArrayForm::Exact;
    /// Whether a key that is not one of the fields is a fault.
    bool closed = false;
};

/// Fills the fields' targets. Since other keys are passed over, several records can be read from
/// one object.
Read<> read(const json::Value& value, const Shape& shape, std::initializer_list<Field> fields);

/// Parses a JSON text and reads it. Every error ends with its line and column.
template <class Reader>
Result<ValueOf<Reader>> from_json(std::string_view json_text, Reader read_root) {
    auto root = read_root(TRY(json::parse(json_text, json::Repeats::Mark)));
    if (!root) return fail(json::error_at(root.error().message, root.error().position));
    return *std::move(root);
}

/// The same for a file, which is refused unread if it is too large.
template <class Reader>
Result<ValueOf<Reader>> from_json_file(const Path& path, Reader read_root) {
    return from_json(TRY(json::read_document(path)), read_root);
}

}  // namespace velmora::record
