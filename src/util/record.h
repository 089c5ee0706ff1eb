// The one reader of records. JSON and TOML are parsed into the same tree; a record is read from
// that tree by the list of its fields, so every record accepts the same forms and words its faults
// alike.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

/// What every reader returns. A reader is anything that can be called with a `json::Value`: as
/// `const json::Value&`, which it only looks at, or as `json::Value&&`, which it may take apart,
/// moving out what it keeps rather than copying it. A record that keeps a large subtree of a
/// document, such as a transform's info, would otherwise double what the document costs.
template <class T = void>
using Read = Result<T, Fault>;

template <class Reader>
using ValueOf = typename std::invoke_result_t<Reader, json::Value&&>::value_type;

/// How a reader is handed a value that is `const json::Value` or `json::Value`.
template <class V>
using Handed = std::conditional_t<std::is_const_v<V>, V&, V&&>;

template <class V>
Handed<V> handed(V& value) {
    if constexpr (std::is_const_v<V>) {
        return value;  // NOLINT(bugprone-return-const-ref-from-parameter): a part of a held tree
    } else {
        return std::move(value);
    }
}

template <class Reader, class V>
concept ReaderOf = std::invocable<const Reader&, Handed<V>>;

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

template <class V, class Reader>
    requires std::same_as<std::remove_const_t<V>, json::Value> && ReaderOf<Reader, V>
Read<std::vector<ValueOf<Reader>>> list(V& value, Reader read_element) {
    auto* array = value.template as<json::Array>();
    if (array == nullptr) return invalid_type(value, "a sequence");
    std::vector<ValueOf<Reader>> elements;
    // Growing by doubling would for a moment hold half as much again as the list, beside its tree.
    elements.reserve(array->size());
    for (auto& element : *array) elements.push_back(TRY(read_element(handed(element))));
    return elements;
}

/// The reader of a list of what `read_element` reads.
template <class Reader>
auto list_of(Reader read_element) {
    return [read_element]<class V>(V&& value)
        requires ReaderOf<Reader, std::remove_reference_t<V>>
    { return list(value, read_element); };
}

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

/// A field of a record whose value is a `V`: `const json::Value`, or `json::Value` that may be
/// taken apart.
template <class V>
struct BasicField {
    using Presence = record::Presence;

    std::string_view key;
    Presence presence;
    std::function<Read<>(V&)> read;
};

using Field = BasicField<const json::Value>;
using TakingField = BasicField<json::Value>;

/// A field that fills `target`, which becomes a field of either kind that its reader can read.
template <class T, class Reader>
struct FieldOf {
    std::string_view key;
    Presence presence;
    T* target;
    Reader read;

    template <class V>
        requires ReaderOf<Reader, V>
    operator BasicField<V>() const {  // NOLINT(google-explicit-constructor): as a field is listed
        return {key, presence, [target = target, read = read](V& value) -> Read<> {
                    *target = TRY(read(handed(value)));
                    return {};
                }};
    }
};

template <class T, class Reader>
FieldOf<T, std::decay_t<Reader>> field(std::string_view key, Presence presence, T& target,
                                       const Reader& read) {
    return {key, presence, &target, read};
}

template <class T, class Reader>
auto required(std::string_view key, T& target, const Reader& read) {
    return field(key, Presence::Required, target, read);
}

template <class T, class Reader>
auto optional(std::string_view key, std::optional<T>& target, const Reader& read) {
    return field(key, Presence::Optional, target, read);
}

template <class T, class Reader>
auto defaulted(std::string_view key, T& target, const Reader& read) {
    return field(key, Presence::Defaulted, target, read);
}

template <class T, class Reader>
auto omittable(std::string_view key, T& target, const Reader& read) {
    return field(key, Presence::Omittable, target, read);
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
/// The same, moving out of `value` what the fields' readers take: the rest stays for other records.
Read<> read(json::Value& value, const Shape& shape, std::initializer_list<TakingField> fields);

/// Parses a JSON text and reads it. Every error ends with its line and column.
template <class Reader>
Result<ValueOf<Reader>> from_json(std::string_view json_text, Reader read_root) {
    auto tree = TRY(json::parse(json_text, json::Repeats::Mark));
    auto root = read_root(std::move(tree));
    if (!root) return fail(json::error_at(root.error().message, root.error().position));
    return *std::move(root);
}

/// The same for a file, which is refused unread if it is too large.
template <class Reader>
Result<ValueOf<Reader>> from_json_file(const Path& path, Reader read_root) {
    return from_json(TRY(json::read_document(path)), read_root);
}

}  // namespace velmora::record
