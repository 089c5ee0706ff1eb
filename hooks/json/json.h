// A JSON parser for the early boot system. It works in place in the caller's text and the caller's
// array of nodes: it allocates nothing, does not recurse and needs no C++ runtime.
//
// It is looser than JSON: commas are optional, a \u escape becomes "?", text is not checked to be
// UTF-8, and whatever follows the outermost container is ignored.
#pragma once

#include <cstdint>
#include <span>

namespace velmora {

enum class json_type : std::int32_t { object, array, string, boolean, integer, real, null };

struct json_node {
    /// The next sibling. While a container is still open: the container around it.
    json_node* next;
    /// Null unless this is a member of an object.
    const char* name;
    /// Of a string, unescaped; of a number or literal, as written. Null for a container.
    const char* text;
    json_node* first_child;
    json_node* last_child;
    json_type type;
};

/// Gives the root, or null unless `text` starts with an object or array whose values fit `nodes`.
/// The text is overwritten, and the tree points into it.
const json_node* json_parse(char* text, std::span<json_node> nodes);

/// The first member of that name. Null if there is none, or if `node` is null or no object.
const json_node* json_find_member(const json_node* node, const char* key);

}  // namespace velmora
