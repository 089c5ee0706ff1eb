#include <bit>
#include <cmath>
#include <random>

#include "support.h"

namespace velmora {
namespace {

using namespace std::string_literals;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Json, EveryDoubleReadsBackAsItself) {
    std::mt19937_64 bits(1);  // NOLINT(cert-msc32-c,cert-msc51-cpp): a failure must repeat
    for (int i = 0; i < 20'000; ++i) {
        // Raw bits are nearly always huge or tiny, so scale every other one into the plain layouts.
        double number = std::bit_cast<double>(bits());
        if (i % 2 == 0) number = std::ldexp(static_cast<double>(bits() >> 40U), i % 90 - 50);
        if (!std::isfinite(number)) continue;
        const auto text = json::compact(number);
        const auto again = parsed(text);
        ASSERT_THAT(again.as<double>(), testing::Pointee(number)) << text;
    }
}

TEST(Json, PrettyLayout) {
    EXPECT_EQ(json::pretty(parsed(R"({"a":[1,{"b":[]}],"c":{}})")),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {}\n}");
}

TEST(Json, PrettyTextUpToALimit) {
    for (const char* text : {R"({"a":[1,{"b":[]}],"c":{}})", R"(["\u0001\n", "x"])", "0"}) {
        const auto value = parsed(text);
        const auto whole = json::pretty(value);
        EXPECT_EQ(json::pretty(value, whole.size()), whole);
        EXPECT_EQ(json::pretty(value, whole.size() - 1), std::nullopt) << text;
    }
    // Indenting makes this more than a hundred times as long as its compact text.
    std::string deep = "[" + nested(126);
    while (deep.size() < json::max_document_size - 254) deep += "," + nested(126);
    EXPECT_EQ(json::pretty(parsed(deep + "]"), json::max_document_size), std::nullopt);
}

TEST(Json, PrettyTextInPieces) {
    std::string deep = "[" + nested(126);
    while (deep.size() < 65536) deep += "," + nested(126);
    const auto value = parsed(deep + "]");
    std::string whole;
    std::size_t largest = 0;
    json::pretty(value, [&](std::string_view piece) {
        whole += piece;
        largest = std::max(largest, piece.size());
    });
    EXPECT_EQ(whole, json::pretty(value));
    // Of some 8 MB; each piece is about 64 KiB, and at most one element more.
    EXPECT_GT(whole.size(), 100 * deep.size());
    EXPECT_LT(largest, std::size_t{128} << 10U);
}

TEST(Json, RefusesWhatIsNotExactlyOneValue) {
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"", "end of input"},
        {"{\"a\":", "end of input"},
        {"{}\n {}", "^trailing characters at line 2 column 2$"},
        {"{}\0"s, "^trailing characters"},
        {"[\0]"s, " at line 1 column 2$"},
        {"\"\0\""s, "^invalid string: control character U\\+0000 \\(NUL\\) .* column 2$"},
        {"\"\\\"\0\""s, "U\\+0000 \\(NUL\\) .* column 4$"},
        {"\"\\\\\"\0"s, "^trailing characters at line 1 column 5$"},
        {"\ufeff{}", " at line 1 column 1$"},
        {"\"\xc3\x28\"", "UTF-8"},
        {R"("\ud800")", "surrogate"},
        {"[1,]", " at line 1 column 4$"},
        {"[[1]]]", "^trailing characters at line 1 column 6$"},
        {R"(["\"]])", "^invalid string: missing closing quote"},
        {"/**/1", " at line 1 column 1$"},
        {"1e999", "^number out of range"},
        {nested(128), "^recursion limit exceeded at line 1 column 128$"},
        {std::string(1'000'000, '['), "^recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(failure_of(json::parse(c.text)), ContainsRegex(c.message));
        // A check without a tree refuses the same.
        EXPECT_EQ(failure_of(json::depth_of(c.text)), failure_of(json::parse(c.text)));
    }
    EXPECT_EQ(parsed(nested(127)).depth(), 127U);
    for (const auto* text : {"0", "[]", R"({"a":[[1],{}],"b":[]})"}) {
        EXPECT_EQ(json::depth_of(text).value_or(999), parsed(text).depth()) << text;
    }
}

TEST(Json, OfRepeatedKeysTheLastValueStaysInThePlaceOfTheFirst) {
    const struct {
        std::string text;
        std::string kept;
    } cases[] = {
        {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {R"({"b":1,"a":2,"b":3,"a":[4],"c":5,"b":6})", R"({"b":6,"a":[4],"c":5})"},
        {R"({"a":1,"a":{"a":2,"a":3}})", R"({"a":{"a":3}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::compact(parsed(c.text)), c.kept) << c.text;
    // Enough of them for a search of each to show.
    std::string many = "{";
    std::string kept = "{";
    for (int i = 0; i < 100'000; ++i) {
        many += fmt::format(R"("{0}":0,"{0}":{0},)", i);
        kept += fmt::format(R"("{0}":{0},)", i);
    }
    many.back() = '}';
    kept.back() = '}';
    EXPECT_EQ(json::compact(parsed(many)), kept);
}

/// Whether every array and object of the value has exactly as much room as it holds.
bool exactly_sized(const json::Value& value) {
    if (const auto* array = value.as<json::Array>()) {
        return array->capacity() == array->size() && std::ranges::all_of(*array, exactly_sized);
    }
    if (const auto* object = value.as<json::Object>()) {
        const auto& members = object->members();
        return members.capacity() == members.size() &&
               std::ranges::all_of(members, [](const auto& m) { return exactly_sized(m.value); });
    }
    return true;
}

TEST(Json, EachArrayAndObjectHasExactlyTheRoomThatItNeeds) {
    const std::string deep = std::string(126, '[') + "1,\"]\"" + std::string(126, ']');
    for (const std::string& text : {
             R"([0,[],{},[[]],[1,2,3],{"a":[true,false,null]}])"s,
             " [ 1 ,\n[ ] ,\t{ } ,{ \"x\" : [ 2 , 3 ] } ]\r\n"s,
             R"(["]","[","{",",","}"])"s,
             R"(["\"],[", "\\", "\\\"", "\\\\\"]", "\u005d", ","])"s,
             R"({"a,b":"}","c\\":["\\\\",{}],"d\"":[-0,1e2,"x"]})"s,
             R"({"a":1,"b":[1,2],"a":[3,4,5]})"s,
             fmt::format("[{0},{0}]", deep),
         }) {
        EXPECT_TRUE(exactly_sized(parsed(text))) << text;
    }
}

TEST(Json, ASyntaxErrorNeverQuotesTheText) {
    for (const char* text :
         {R"({"key": "5ec4e7)", R"({"key": 5ec4e7})", "{\"key\": \"5ec4e7\n\"}"}) {
        EXPECT_THAT(failure_of(json::parse(text)),
                    testing::AllOf(HasSubstr("line"), Not(HasSubstr("5e"))));
    }
}

/// An array of zeros, which costs the most memory for each byte of text, of exactly `size` bytes.
std::string zeros(std::size_t size) {
    std::string text = "[0";
    while (text.size() + 3 <= size) text += ",0";
    if (text.size() + 2 == size) text += ' ';
    return text + ']';
}

class Documents : public InTempDir {};

TEST_F(Documents, ADocumentOfTheLargestSizeIsReadAndALargerOneIsRefusedUnread) {
    const std::size_t cap = json::max_document_size;
    const auto largest = zeros(cap);
    ASSERT_EQ(largest.size(), cap);
    EXPECT_EQ(parsed(largest).as<json::Array>()->size(), (cap - 1) / 2);
    EXPECT_EQ(must(json::read_document(write("largest", largest))), largest);

    EXPECT_EQ(failure_of(json::parse(largest + ' ')), "The document is larger than 4 MiB");
    const auto refused = "'larger' holds a document larger than 4 MiB";
    EXPECT_EQ(failure_of(json::read_document(write("larger", largest + ' '))), refused);
    // Endless, or one that grows: only what is read can tell.
    EXPECT_EQ(failure_of(json::read_document("/dev/zero")),
              "'/dev/zero' holds a document larger than 4 MiB");
}

}  // namespace
}  // namespace velmora
