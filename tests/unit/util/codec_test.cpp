#include "support.h"
#include "util/base64.h"
#include "util/hash_path.h"
#include "util/hex.h"
#include "util/text.h"
#include "util/timestamp.h"
#include "util/uuid.h"

namespace velmora {
namespace {

constexpr auto refused = "(refused)";

TEST(Base64, WhatEachDialectAccepts) {
    const struct {
        const char *text, *standard, *strict, *url;
    } cases[] = {
        {"", "", "", ""},
        {"Zm9vYg==", "foob", "foob", refused},
        {"Zm9vYg", refused, refused, "foob"},
        {"Pj4+Pz8/", ">>>???", ">>>???", refused},
        {"Pj4-Pz8_", refused, refused, ">>>???"},
        {" Zm9v\n", "foo", refused, refused},
        {"Zh==", "f", refused, refused},
        {"Zh", refused, refused, refused},
        {"Zm9vY", refused, refused, refused},
        {"Zm\n9vYg=", refused, refused, refused},
        {"Z===", refused, refused, refused},
    };
    const auto decoded = [](const char* text, base64::Dialect dialect) {
        const auto bytes = base64::decode(text, dialect);
        if (bytes && dialect != base64::Dialect::Standard) {
            EXPECT_EQ(base64::encode(*bytes, dialect), text);
        }
        return std::string(bytes ? text_of(*bytes) : refused);
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoded(c.text, base64::Dialect::Standard), c.standard) << c.text;
        EXPECT_EQ(decoded(c.text, base64::Dialect::Strict), c.strict) << c.text;
        EXPECT_EQ(decoded(c.text, base64::Dialect::Url), c.url) << c.text;
    }
}

TEST(Hex, ABadCharacterIsShownItselfUnlessItWouldNotBeSeen) {
    const std::pair<std::string, const char*> cases[] = {
        {"0g", "Invalid character 'g' at position 1"},
        {"0\u00e90", "Invalid character '\u00e9' at position 1"},
        {"\U0001f600", "Invalid character '\U0001f600' at position 0"},
        {"0\n", "Invalid character '\\n' at position 1"},
        {"0\u00850", "Invalid character '\\u{85}' at position 1"},
        {"\u200b0", "Invalid character '\\u{200b}' at position 0"},
        {"0 00", "Invalid character ' ' at position 1"},
        {"0\u00a00", "Invalid character '\\u{a0}' at position 1"},
        {"0\u00a10", "Invalid character '\u00a1' at position 1"},
        {"0\u03010", "Invalid character '\\u{301}' at position 1"},
        {"0\u3000", "Invalid character '\\u{3000}' at position 1"},
        {"\U000e0041", "Invalid character '\\u{e0041}' at position 0"},
        {"0\u3164", "Invalid character '\\u{3164}' at position 1"},
        {"\u115f0", "Invalid character '\\u{115f}' at position 0"},
        {"0\u2800", "Invalid character '\\u{2800}' at position 1"},
        {"0\uffff", "Invalid character '\\u{ffff}' at position 1"},
        {"\U000e0080", "Invalid character '\\u{e0080}' at position 0"},
        {"\U00010efd", "Invalid character '\\u{10efd}' at position 0"},
        {"\uac000", "Invalid character '\uac00' at position 0"},
        {"0\xff", "Invalid character '\\xff' at position 1"},
        {"0\xc3(0", "Invalid character '\\xc3' at position 1"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(failure_of(hex::decode(text)), message) << text;
    }
}

TEST(Utf8, OverlongSurrogateAndCutOffFormsAreNotText) {
    EXPECT_TRUE(util::is_utf8("a\u00e9\ud7ff\ue000\U0010ffff"));
    for (const char* bytes :
         {"\x80", "\xc0\xaf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
        EXPECT_FALSE(util::is_utf8(bytes));
    }
}

TEST(Timestamp, IsReadWithAnyOffsetAndWrittenInUtc) {
    const std::pair<const char*, const char*> cases[] = {
        {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
        {"2024-01-01t00:30:00.12+01:00", "2023-12-31T23:30:00.120Z"},
        {"1969-12-31 23:00:00.1205-01:30", "1970-01-01T00:30:00.120500Z"},
        {"2016-12-31T23:59:60.1205000019z", "2016-12-31T23:59:60.120500001Z"},
        {"0000-01-01T00:00:00.000+01:00", "-0001-12-31T23:00:00Z"},
        {"9999-12-31T23:00:00-01:00", "+10000-01-01T00:00:00Z"},
    };
    for (const auto& [text, utc] : cases) {
        EXPECT_EQ(must(Timestamp::parse(text)).to_string(), utc);
        EXPECT_EQ(must(Timestamp::parse(utc)).to_string(), utc);
    }
    for (const char* text :
         {"", "2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:00:00",
          "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00Zx", "2024-1-01T00:00:00Z"}) {
        EXPECT_FALSE(Timestamp::parse(text)) << text;
    }
}

TEST(Uuid, OnlyTheHyphenatedFormMayBeWrapped) {
    for (const char* text :
         {"{0123456789abcdef0123456789abcdef}", "urn:uuid:0123456789abcdef0123456789abcdef",
          "0123456-789ab-cdef-0123-456789abcdef", "0123456789abcdef0123456789abcdeg", "{", ""}) {
        EXPECT_FALSE(Uuid::parse(text)) << text;
    }
}

TEST(HashPath, TakesAsManyParentsAsItNeeds) {
    const std::string rest(60, 'c');
    const Hash hash = must(hex::decode_hash("00ff" + rest));
    EXPECT_EQ(util::blob_path_for_hash(hash, 1), "00/ff" + rest);
    for (const auto& path : {"00ff" + rest, "/x/ab/00/FF" + rest, "ab/00/ff/" + rest}) {
        EXPECT_EQ(must(util::hash_from_blob_path(path)), hash);
    }
    for (const auto& path : {"blobs/ff" + rest, "0000ff" + rest, "00/ff/f" + rest, "00ff/" + rest,
                             rest, std::string()}) {
        EXPECT_EQ(failure_of(util::hash_from_blob_path(path)), "invalid data") << path;
    }
}

}  // namespace
}  // namespace velmora
