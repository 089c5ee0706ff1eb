#include "json/json.h"

#include <cstring>

// Each step takes a position in the text and gives the one after what it read, or null to reject
// the text. None of them reads past the terminating NUL, because no rule accepts one.

namespace velmora {
namespace {

constexpr const char* whitespace = " \n\r\t\f";
constexpr const char* digits = "0123456789";

class json_pool {
public:
    explicit json_pool(std::span<json_node> nodes) : free_(nodes) {}

    /// A cleared node, or null when there are no more.
    json_node* take() {
        if (free_.empty()) return nullptr;
        json_node* node = &free_.front();
        free_ = free_.subspan(1);
        *node = {};
        return node;
    }

private:
    std::span<json_node> free_;
};

bool is_one_of(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

char* skip(char* at, const char* set) { return at + std::strspn(at, set); }

/// There must be at least one.
char* skip_digits(char* at) { return is_one_of(*at, digits) ? skip(at, digits) : nullptr; }

bool json_is_value_end(char c) { return is_one_of(c, ",}]") || is_one_of(c, whitespace); }

/// Terminates a number or literal. A closing bracket is left, and becomes the terminator when it is
/// read.
char* end_value(char* at) {
    if (!json_is_value_end(*at)) return nullptr;
    if (is_one_of(*at, "}]")) return at;
    *at = '\0';
    return at + 1;
}

/// What the escape after a backslash stands for, or NUL if it is none.
char escaped_character(const char* escape) {
    switch (*escape) {
        case '"':
        case '\\':
        case '/': return *escape;
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'u':
            for (int i = 1; i <= 4; ++i) {
                if (!is_one_of(escape[i], "0123456789abcdefABCDEF")) return '\0';
            }
            return '?';
        default: return '\0';
    }
}

/// From after the opening quote. The result is never longer than its source, so it fits in place.
char* json_unescape_string(char* at) {
    char* out = at;
    while (*at != '"') {
        const bool is_escape = *at == '\\';
        const char c = is_escape ? escaped_character(at + 1) : *at;
        if (c == '\0') return nullptr;
        if (is_escape) at += at[1] == 'u' ? 5 : 1;
        ++at;
        *out++ = c;
    }
    *out = '\0';
    return at + 1;
}

char* json_match_literal(char* at, json_node& node, const char* literal, json_type type) {
    const std::size_t length = std::strlen(literal);
    if (std::strncmp(at, literal, length) != 0) return nullptr;
    node.type = type;
    return end_value(at + length);
}

bool fits_64_bits(const char* integer, const char* end) {
    const char* limit = *integer == '-' ? "-9223372036854775808" : "9223372036854775807";
    const auto length = static_cast<std::size_t>(end - integer);
    if (length != std::strlen(limit)) return length < std::strlen(limit);
    return std::strncmp(integer, limit, length) <= 0;
}

char* parse_number(char* start, json_node& node) {
    char* at = *start == '-' ? start + 1 : start;
    at = *at == '0' ? at + 1 : skip_digits(at);
    if (at == nullptr) return nullptr;

    node.type = is_one_of(*at, ".eE") ? json_type::real : json_type::integer;
    if (node.type == json_type::integer && !fits_64_bits(start, at)) return nullptr;
    if (*at == '.') at = skip_digits(at + 1);
    if (at != nullptr && is_one_of(*at, "eE")) {
        at = skip_digits(at + (is_one_of(at[1], "+-") ? 2 : 1));
    }
    return at != nullptr ? end_value(at) : nullptr;
}

/// Of a container, only the opening bracket.
char* parse_value(char* at, json_node& node) {
    if (is_one_of(*at, "{[")) {
        node.type = *at == '{' ? json_type::object : json_type::array;
        return at + 1;
    }
    node.text = at;
    switch (*at) {
        case '"':
            node.type = json_type::string;
            node.text = at + 1;
            return json_unescape_string(at + 1);
        case 't': return json_match_literal(at, node, "true", json_type::boolean);
        case 'f': return json_match_literal(at, node, "false", json_type::boolean);
        case 'n': return json_match_literal(at, node, "null", json_type::null);
        default: return parse_number(at, node);
    }
}

/// A name, a colon and a value.
char* parse_member(char* at, json_node& node) {
    if (*at != '"') return nullptr;
    node.name = at + 1;
    at = json_unescape_string(at + 1);
    if (at == nullptr) return nullptr;
    at = skip(at, whitespace);
    return *at == ':' ? parse_value(skip(at + 1, whitespace), node) : nullptr;
}

void append(json_node& container, json_node& child) {
    (container.last_child != nullptr ? container.last_child->next : container.first_child) = &child;
    container.last_child = &child;
}

/// From after the root's opening bracket. The open containers are a stack, linked through `next`.
bool json_parse_container(char* at, json_node& root, json_pool& pool) {
    json_node* open = &root;
    while (open != nullptr) {
        const bool in_object = open->type == json_type::object;
        if (*at == ',' || is_one_of(*at, whitespace)) {
            ++at;
        } else if (*at == (in_object ? '}' : ']')) {
            *at++ = '\0';
            json_node* enclosing = open->next;
            open->next = nullptr;
            open = enclosing;
        } else {
            json_node* child = pool.take();
            if (child == nullptr) return false;
            at = in_object ? parse_member(at, *child) : parse_value(at, *child);
            if (at == nullptr) return false;
            append(*open, *child);
            if (child->type == json_type::object || child->type == json_type::array) {
                child->next = open;
                open = child;
            }
        }
    }
    return true;
}

}  // namespace

const json_node* json_parse(char* text, std::span<json_node> nodes) {
    char* start = skip(text, whitespace);
    json_pool pool(nodes);
    json_node* root = pool.take();
    if (root == nullptr || !is_one_of(*start, "{[")) return nullptr;
    return json_parse_container(parse_value(start, *root), *root, pool) ? root : nullptr;
}

const json_node* json_find_member(const json_node* node, const char* key) {
    if (node == nullptr || node->type != json_type::object) return nullptr;
    const json_node* member = node->first_child;
    while (member != nullptr && std::strcmp(member->name, key) != 0) member = member->next;
    return member;
}

}  // namespace velmora
