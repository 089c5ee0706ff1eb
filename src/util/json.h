// JSON values with ordered objects, and the one reader and one writer of JSON text.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/file.h"
#include "util/path.h"

namespace velmora::json {

/// The most arrays and objects that may stand one inside the other.
constexpr std::size_t max_depth = 127;

/// The most text that one document may hold once it is decoded: plain, or inflated. The costliest
/// shapes, arrays nested deep or an envelope of empty entries, take under 40 bytes for each byte of
/// text, so that no document that passes takes more than 256 MiB to read.
constexpr std::size_t max_document_size = std::size_t{4} << 20U;

/// That a file holds more than `max_document_size`.
Error too_large(const Path& file);

/// The rest of an open file, of at most `limit` bytes. A larger one is refused by its size before
/// it is read whole, naming the file and what it holds: "'FILE' holds a KIND larger than 4 MiB".
Result<std::string> read_capped(File& file, const Path& path, std::string_view kind,
                                std::size_t limit);

/// The rest of an open file, refused by its size before it is read whole.
Result<std::string> read_document(File& file, const Path& path);
Result<std::string> read_document(const Path& path);
/// The same, and it must be UTF-8.
Result<std::string> read_text_document(const Path& path);

/// Where in its text a value was found, counted from 1. All zero for a value built in memory.
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::uint32_t width = 0;
};

/// The last value of a repeated key counts. A reader of records also wants to know that it
/// happened.
enum class Repeats { Overlook, Mark };

class Value;
struct Member;

using Array = std::vector<Value>;

/// Members in the order of their insertion, which signatures depend on. Each key stands once.
class Object {
public:
    Object() = default;
    Object(std::initializer_list<Member> members);
    /// Of members with one key, the last value stays, in the place of the first.
    explicit Object(std::vector<Member> members, Repeats repeats = Repeats::Overlook);

    [[nodiscard]] const Value* find(std::string_view key) const;
    Value* find(std::string_view key);

    /// Replaces a value in its place, or adds a member at the end.
    void insert(std::string_view key, Value value);
    /// The same with an empty object, which it gives.
    Object& insert_object(std::string_view key);
    /// The same, unless the text is absent.
    void insert_if_present(std::string_view key, const std::optional<std::string>& text);
    /// The last member moves into the gap.
    void remove(std::string_view key);
    /// A copy with the other members in their order.
    [[nodiscard]] Object without(std::string_view key) const&;
    /// The same, made of this one.
    [[nodiscard]] Object without(std::string_view key) &&;

    [[nodiscard]] const std::vector<Member>& members() const { return members_; }
    /// For a reader that takes values apart. The keys must stay as they are.
    std::span<Member> members_to_take();

private:
    std::vector<Member> members_;
};

class Value {
public:
    using Data = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                              std::string, Array, Object>;

    Value() = default;

    template <class T>
        requires(!std::same_as<std::remove_cvref_t<T>, Value> && std::constructible_from<Data, T>)
    Value(T&& data) : data_(std::forward<T>(data)) {}

    /// Null if the value is of another type.
    template <class T>
    [[nodiscard]] const T* as() const {
        return std::get_if<T>(&data_);
    }
    template <class T>
    T* as() {
        return std::get_if<T>(&data_);
    }

    [[nodiscard]] bool is_null() const { return as<std::nullptr_t>() != nullptr; }
    [[nodiscard]] const Data& data() const { return data_; }

    /// Null unless this is an object with that member.
    [[nodiscard]] const Value* find(std::string_view key) const;
    Value* find(std::string_view key);

    /// How many arrays and objects stand one inside the other here.
    [[nodiscard]] std::size_t depth() const;

    Position position;

private:
    Data data_;
};

struct Member {
    std::string key;
    Value value;
    Position key_position;
    /// The key stood more than once in a text read with `Repeats::Mark`.
    bool repeated = false;
};

/// An array of whatever `convert` makes of each element.
template <class Range, class Convert = std::identity>
Array array_of(const Range& elements, Convert convert = {}) {
    Array array;
    for (const auto& element : elements) array.emplace_back(std::invoke(convert, element));
    return array;
}

/// Exactly one value, in UTF-8 without a byte-order mark, of at most `max_document_size`. No error
/// quotes the text, which may hold keys.
Result<Value> parse(std::string_view text, Repeats repeats = Repeats::Overlook);
/// What `parse` would refuse, or else the `depth()` of the value, without the cost of its tree.
Result<std::size_t> depth_of(std::string_view text);

/// Whether `parse` takes back what this writer wrote, which it can refuse only for its size or its
/// depth. A writer asks before the text goes anywhere, so that nothing is written that no reader
/// reads.
[[nodiscard]] bool reads_back(std::string_view text);

/// `message`, followed by " at line L column C".
Error error_at(std::string_view message, Position position);

/// Without any whitespace. These are the bytes that get signed: they can never change.
std::string compact(const Value& value);
/// The same, without first copying the object into a value.
std::string compact(const Object& object);
/// `compact(object.without(key))`, without the copy, which for a large document would double what
/// it takes to hold it.
std::string compact_without(const Object& object, std::string_view key);

/// A line for each member and element, indented by two blanks a level. No final line feed.
std::string pretty(const Value& value);
/// The same, or nothing if it would be longer than `limit`. That is found out having written little
/// more than `limit`, though indenting can make the text of a document of 4 MiB a hundred times as
/// long.
std::optional<std::string> pretty(const Value& value, std::size_t limit);
/// The same for the members of an object.
std::optional<std::string> pretty(const Object& object, std::size_t limit);
/// The same, handed to `sink` in pieces as it is written, so that it is never held whole.
void pretty(const Value& value, const std::function<void(std::string_view)>& sink);

}  // namespace velmora::json
