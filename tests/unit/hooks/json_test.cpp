/*
 * Parses JSON texts with the hook's parser and compares the trees that it builds in nodes supplied
 * by the caller. tree_of() copies a text into a buffer that may be written to, parses it, and has
 * shown() flatten the tree into one line, or gives "(rejected)" for a null root. The tests for
 * accepted and malformed texts and for depth go through it, while the lookup test holds its own
 * buffer and nodes.
 */
#include "json/json.h"

#include "support.h"

namespace velmora {
namespace {

// Writes a scalar as type number and text, and a container as its bracket, each child followed by
// ";", and a closing ".". So {"b":"x"} becomes "{b=2:x;.". The numbers are the underlying values
// of json_type, so reordering that enumeration changes the expected strings.
std::string shown(const json_node& node) {
    std::string text = node.name != nullptr ? fmt::format("{}=", node.name) : "";
    // A null text is what marks a container here.
    if (node.text != nullptr) {
        return text + fmt::format("{}:{}", std::to_underlying(node.type), node.text);
    }
    text += node.type == json_type::object ? '{' : '[';
    for (const json_node* child = node.first_child; child != nullptr; child = child->next) {
        text += shown(*child) + ';';
    }
    return text + '.';
}

/// In a buffer of exactly its size, so that the sanitizer sees any step beyond it.
std::vector<char> buffer_of(const std::string& text) {
    return {text.c_str(), text.c_str() + text.size() + 1};
}

std::string tree_of(const std::string& text) {
    auto buffer = buffer_of(text);
    // The depth test counts on this number: 1024 nodes and no more.
    std::vector<json_node> nodes(1024);
    const json_node* root = json_parse(buffer.data(), nodes);
    return root != nullptr ? shown(*root) : "(rejected)";
}

// Commas are optional and may repeat, text after the root is ignored, and an escape beyond ASCII
// comes out as "?". A number keeps its spelling, which is why 1e400 can pass.
TEST(HookJson, AcceptsItsLooseDialect) {
    const std::pair<const char*, const char*> cases[] = {
        {" \f{} and the rest", "{."},
        {R"({,"a" : [[]{}] "b":"x""a":null,,})", "{a=[[.;{.;.;b=2:x;a=6:null;."},
        {"[true false,null]", "[3:true;3:false;6:null;."},
        {R"(["a\u00e9b\"\\\/\t"])", "[2:a?b\"\\/\t;."},
        {"[-0 0.0,1e400,1E-2]", "[4:-0;5:0.0;5:1e400;5:1E-2;."},
        {"[9223372036854775807,-9223372036854775808]",
         "[4:9223372036854775807;4:-9223372036854775808;."},
    };
    for (const auto& [text, tree] : cases) {
        EXPECT_EQ(tree_of(text), tree);
        // Cuts just before the last closing bracket, so that the root is never closed and each
        // prefix, the empty one included, has to be rejected. From " \f{} and the rest" this
        // leaves " \f{".
        const std::string whole = std::string(text).substr(0, std::string(text).find_last_of("]}"));
        for (std::size_t length = 0; length <= whole.size(); ++length) {
            EXPECT_EQ(tree_of(whole.substr(0, length)), "(rejected)");
        }
    }
}

// An integer one beyond the 64-bit signed range is refused, not turned into a floating-point
// number.
TEST(HookJson, RejectsMalformedValues) {
    for (const char* value : {"01",
                              "-",
                              "+1",
                              ".5",
                              "1.",
                              "1e",
                              "1e+",
                              "1x",
                              "truex",
                              "nul",
                              "9223372036854775808",
                              "-9223372036854775809",
                              "10000000000000000000",
                              R"("\q")",
                              R"("\u12g4")",
                              "[}",
                              "{]",
                              R"({"a"})",
                              R"({"a":})",
                              R"({"a":,1})",
                              "{a:1}"}) {
        // The brackets make each value an element, so the fault lies inside a root that is
        // otherwise well formed.
        EXPECT_EQ(tree_of(fmt::format("[{}]", value)), "(rejected)") << value;
    }
}

TEST(HookJson, DepthIsLimitedOnlyByTheNodes) {
    // Each array takes one node, so 1024 nested arrays just fit and one more does not.
    EXPECT_NE(tree_of(std::string(1024, '[') + std::string(1024, ']')), "(rejected)");
    EXPECT_EQ(tree_of(std::string(1025, '[') + std::string(1025, ']')), "(rejected)");
}

TEST(HookJson, TheFirstMemberOfANameIsFoundAndOnlyInAnObject) {
    auto buffer = buffer_of(R"({"a":1,"a":2,"list":["a"]})");
    json_node nodes[8];
    const json_node* root = json_parse(buffer.data(), nodes);
    EXPECT_STREQ(json_find_member(root, "a")->text, "1");
    // The list holds the string "a" as an element, which has no name and must not be taken for a
    // member.
    EXPECT_EQ(json_find_member(json_find_member(root, "list"), "a"), nullptr);
    EXPECT_EQ(json_find_member(json_find_member(root, "a"), "a"), nullptr);
}

}  // namespace
}  // namespace velmora
