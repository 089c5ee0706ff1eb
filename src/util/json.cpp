/*
 * Keeps the members of an object in one vector, so a lookup is a linear search and the order of
 * members is part of the value. Building from a list folds repeated keys by sorting indexes, then
 * closes the gaps in place. The file readers check a size limit twice, against the metadata and
 * during the read, and turn either excess into the same error.
 */
#include "util/json.h"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "util/text.h"

namespace velmora::json {

Object::Object(std::initializer_list<Member> members) : members_(members) {}

Object::Object(std::vector<Member> members, Repeats repeats) : members_(std::move(members)) {
    if (members_.size() < 2) return;
    // The members in the order of their keys, and of their places among members of one key. An
    // index of four bytes for each: a copy of the members, or a map of their keys, would cost more
    // than the object itself, and a search for each one would take quadratic time.
    std::vector<std::uint32_t> order(members_.size());
    std::iota(order.begin(), order.end(), 0U);
    std::ranges::sort(order, [&](std::uint32_t a, std::uint32_t b) {
        return std::tie(members_[a].key, a) < std::tie(members_[b].key, b);
    });
    std::vector<bool> replaced(members_.size());
    for (auto run = order.begin(); run != order.end();) {
        // Equal keys are now neighbours, so a run ends at the first different key.
        const auto end = std::find_if(run + 1, order.end(), [&](std::uint32_t i) {
            return members_[i].key != members_[*run].key;
        });
        if (end - run > 1) {
            Member& first = members_[*run];
            Member& last = members_[*(end - 1)];
            // The earliest place takes the latest value: a:1, b:2, a:3 becomes a:3, b:2. The index
            // breaks ties in the sort, which is what makes the run's ends the first and last
            // occurrence.
            first.value = std::move(last.value);
            first.key_position = last.key_position;
            first.repeated = repeats == Repeats::Mark;
            for (auto later = run + 1; later != end; ++later) replaced[*later] = true;
        }
        run = end;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (replaced[i]) continue;
        // `kept` never passes `i`, so no member still to be read is overwritten. The check avoids
        // moving a member onto itself.
        if (kept != i) members_[kept] = std::move(members_[i]);
        ++kept;
    }
    if (kept < members_.size()) {
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(kept), members_.end());
        members_.shrink_to_fit();
    }
}

const Value* Object::find(std::string_view key) const {
    const auto member = std::ranges::find(members_, key, &Member::key);
    return member != members_.end() ? &member->value : nullptr;
}

Value* Object::find(std::string_view key) {
    // The cast is sound because this overload runs only on an object that is not const.
    return const_cast<Value*>(std::as_const(*this).find(key));
}

std::span<Member> Object::members_to_take() { return members_; }

void Object::insert(std::string_view key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
    } else {
        members_.push_back({std::string(key), std::move(value)});
    }
}

Object& Object::insert_object(std::string_view key) {
    insert(key, Object());
    // The key was just inserted, so find cannot give null. The reference holds only until the
    // members are moved, as when a later insert makes the vector grow.
    return *find(key)->as<Object>();
}

void Object::insert_if_present(std::string_view key, const std::optional<std::string>& text) {
    if (text) insert(key, *text);
}

void Object::remove(std::string_view key) {
    const auto member = std::ranges::find(members_, key, &Member::key);
    if (member == members_.end()) return;
    // Swapping with the last member avoids shifting the rest, at the price of order: removing b
    // from a, b, c, d leaves a, d, c. Use `without` where order matters.
    std::iter_swap(member, members_.end() - 1);
    members_.pop_back();
}

// The copy is a temporary, so this calls the overload below and not itself.
Object Object::without(std::string_view key) const& { return Object(*this).without(key); }

Object Object::without(std::string_view key) && {
    std::erase_if(members_, [&](const Member& member) { return member.key == key; });
    return std::move(*this);
}

namespace {

Error too_large(const Path& file, std::string_view kind, std::size_t limit) {
    return Error(fmt::format("'{}' holds a {} larger than {} MiB", file, kind, limit >> 20U));
}

}  // namespace

Error too_large(const Path& file) { return too_large(file, "document", max_document_size); }

Result<std::string> read_capped(File& file, const Path& path, std::string_view kind,
                                std::size_t limit) {
    // A regular file tells its size, which spares reading it. The bounded read is what holds: a
    // pipe or a device, or a file that grows, shows its size only as it is read.
    const auto metadata = file.metadata();
    // Failing to get the metadata is no error here, since the read below has its own limit.
    if (metadata && metadata->size > limit) return fail(too_large(path, kind, limit));
    auto text = file.read_to_end(limit);
    // Only the excess of size is reworded; other read errors pass through as they are.
    if (!text && text.error().is(std::errc::file_too_large)) {
        return fail(too_large(path, kind, limit));
    }
    return text;
}

Result<std::string> read_document(File& file, const Path& path) {
    return read_capped(file, path, "document", max_document_size);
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

// A scalar counts 0, an empty array or object 1, and [[1]] gives 2. The recursion goes as deep as
// the value is nested.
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
