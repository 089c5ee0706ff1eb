// One entry of an image's list of transforms.
#pragma once

#include <string>
#include <vector>

#include "util/record.h"

namespace velmora {

struct TransformSpec {
    /// Each element is an object with a "type", or a bare type name. Given an rvalue, the infos
    /// are moved out of it.
    static record::Read<std::vector<TransformSpec>> read_list(const json::Value& value);
    static record::Read<std::vector<TransformSpec>> read_list(json::Value&& value);

    /// "type" first, then the info members.
    [[nodiscard]] json::Value serialize() const&;
    [[nodiscard]] json::Value serialize() &&;

    [[nodiscard]] std::string info_text() const { return json::compact(info); }
    Result<> set_info_text(std::string_view text);

    [[nodiscard]] bool holds_key() const { return info.find("key") != nullptr; }
    /// Whether the source already had it, so that it was only recorded.
    [[nodiscard]] bool came_with_source() const { return info.members().empty(); }
    /// In place.
    Result<> remove_secrets();

    /// Any text; it is checked only when the transform is needed.
    std::string type;
    /// Empty for a transform that the source already had.
    json::Object info;
};

}  // namespace velmora
