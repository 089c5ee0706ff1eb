#include "util/json.h"

#include <algorithm>
#include <map>

#include "util/text.h"

namespace velmora::json {

Object::Object(std::initializer_list<Member> members) : members_(members) {}

Object::Object(std::vector<Member> members, Repeats repeats) {
    // An index, because a search for each member would let a large object take quadratic time. Its
    // keys are views into members that never move.
    std::map<std::string_view, Member*> by_key;
    members_.reserve(members.size());
    for (auto& member : members) {
        if (const auto earlier = by_key.find(member.key); earlier != by_key.end()) {
            earlier->second->value = std::move(member.value);
            earlier->second->key_position = member.key_position;
            earlier->second->repeated = repeats == Repeats::Mark;
        } else {
            Member& added = members_.emplace_back(std::move(member));
            added.repeated = false;
            by_key.emplace(added.key, &added);
        }
    }
}

const Value* Object::find(std::string_view key) const {
    const auto member = std::ranges::find(members_, key, &Member::key);
    return member != members_.end() ? &member->value : nullptr;
}

Value* Object::find(std::string_view key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
}

void Object::insert(std::string_view key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
    } else {
        members_.push_back({std::string(key), std::move(value)});
    }
}

Object& Object::insert_object(std::string_view key) {
    insert(key, Object());
    return *find(key)->as<Object>();
}

void Object::insert_if_present(std::string_view key, const std::optional<std::string>& text) {
    if (text) insert(key, *text);
}

void Object::remove(std::string_view key) {
    const auto member = std::ranges::find(members_, key, &Member::key);
    if (member == members_.end()) return;
    std::iter_swap(member, members_.end() - 1);
    members_.pop_back();
}

Object Object::without(std::string_view key) const {
    Object rest = *this;
    std::erase_if(rest.members_, [&](const Member& member) { return member.key == key; });
    return rest;
}

Error too_large(const Path& file) {
    return Error(
        fmt::format("'{}' holds a document larger than {} MiB", file, max_document_size >> 20U));
}

Result<std::string> read_document(File& file, const Path& path) {
    // A regular file tells its size, which spares reading it. The bounded read is what holds: a
    // pipe or a device, or a file that grows, shows its size only as it is read.
    const auto metadata = file.metadata();
    if (metadata && metadata->size > max_document_size) return fail(too_large(path));
    auto text = file.read_to_end(max_document_size);
    if (!text && text.error().is(std::errc::file_too_large)) return fail(too_large(path));
    return text;
}

Result<std::string> read_document(const Path& path) {
    auto file = TRY(File::open(path));
    return read_document(file, path);
}

Result<std::string> read_text_document(const Path& path) {
    auto text = TRY(read_document(path));
    TRY(util::check_stream_text(text));
    return text;
}

const Value* Value::find(std::string_view key) const {
    const auto* object = as<Object>();
    return object != nullptr ? object->find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
}

std::size_t Value::depth() const {
    std::size_t inner = 0;
    if (const auto* array = as<Array>()) {
        for (const auto& element : *array) inner = std::max(inner, element.depth());
    } else if (const auto* object = as<Object>()) {
        for (const auto& member : object->members()) inner = std::max(inner, member.value.depth());
    } else {
        return 0;
    }
    return inner + 1;
}

}  // namespace velmora::json
