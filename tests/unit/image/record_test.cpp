/*
 * Reads image records and the shorter blob information from JSON, and compares them after writing
 * them back, or checks the message of the failure. Texts are composed with "#" for a hash, and
 * blob_info() wraps the vitals under test in a fixed, valid origin, so that a fault can only come
 * from the vitals. The RecordFile tests go through files in a temporary directory, except for the
 * one that reads a device.
 */
#include "image/record.h"

#include "support.h"

namespace velmora {
namespace {

using testing::StartsWith;

/// With each "#" replaced by a valid hash.
std::string with_hashes(std::string_view text) {
    std::string result;
    for (const char c : text) result += c == '#' ? std::string(64, 'a') : std::string(1, c);
    return result;
}

std::string blob_info(std::string_view vitals) {
    // The hashes are filled in after formatting, so a "#" within the vitals is replaced too.
    return with_hashes(
        fmt::format(R"({{"vitals":{},"origin":["2020-01-01T00:00:00Z","f","0","#"]}})", vitals));
}

// Objects and positional arrays are both read, and a transform may be a bare string. Sizes may
// carry a plus sign or leading zeros. An unknown member may repeat, and one that repeats in a
// transform keeps its first place but takes its last value: z is 0, then 1, and is written as 1
// ahead of a.
TEST(BlobInfo, EveryAcceptedFormIsWrittenBackInOne) {
    const auto canonical = with_hashes(
        R"({"vitals":{"filesize":"18446744073709551615","sha256":"#",)"
        R"("transforms":[{"type":"vab"},{"type":"x","z":1,"a":[]}]},)"
        R"("origin":{"created":"2020-01-01T00:00:00Z","srcFilename":"f","srcFilesize":"0","srcSha256":"#"}})");
    for (
        const auto& text : {
            canonical + " \n",
            blob_info(R"(["+18446744073709551615","#",["vab",{"z":1,"type":"x","a":[]}]])"),
            blob_info(
                R"({"note":1,"note":2,"transforms":[{"type":"vab"},{"type":"x","z":0,"a":[],"z":1}],)"
                R"("sha256":"#","filesize":"018446744073709551615"})"),
        }) {
        EXPECT_EQ(must(BlobInfo::read(text)).write_compact(), canonical);
    }
}

TEST(ImageVitals, AreTakenOutOfAValueThatMayChangeAndCopiedFromOneThatMayNot) {
    const auto text =
        with_hashes(R"({"filesize":"1","sha256":"#","transforms":[{"type":"x","a":[1]}]})");
    auto value = parsed(text);
    // The const view selects the overload that copies, so the value must still print as the
    // original text.
    const auto copied = must(ImageVitals::from_content(std::as_const(value)));
    EXPECT_EQ(json::compact(value), text);
    const auto taken = must(ImageVitals::from_content(value));
    EXPECT_EQ(json::compact(copied.transforms.at(0).info), R"({"a":[1]})");
    EXPECT_EQ(json::compact(taken.transforms.at(0).info), R"({"a":[1]})");
    // The transform's members have been moved out, which leaves an empty object in the array.
    EXPECT_EQ(json::compact(*value.find("transforms")), "[{}]");
}

TEST(BlobInfo, EachFaultHasItsMessageAndAPosition) {
    // The digits are counted in bytes and checked for length first, so the two bad characters
    // stand in strings of exactly 64 bytes: 5 + 1 + 58 for "g", and 5 + 2 + 57 for the two-byte
    // character. The message still names that character whole.
    const std::pair<std::string, const char*> cases[] = {
        {"{}", "missing field `filesize`"},
        {R"({"filesize":"1","filesize":"1"})", "duplicate field `filesize`"},
        {R"(["1"])", "invalid length 1, expected struct ImageVitals with 3 elements"},
        {"true", "invalid type: boolean `true`, expected struct ImageVitals"},
        {R"([17,"#"])", "invalid type: integer `17`, expected a string"},
        {R"(["","#"])", "cannot parse integer from empty string"},
        {R"(["+","#"])", "invalid digit found in string"},
        {R"(["-1","#"])", "invalid digit found in string"},
        {R"(["17 ","#"])", "invalid digit found in string"},
        {R"(["18446744073709551616","#"])", "number too large to fit in target type"},
        {R"(["1","#a"])", "Odd number of digits"},
        {R"(["1","aa"])", "Invalid string length"},
        {R"(["1","aaaaag)" + std::string(58, 'a') + "\"]", "Invalid character 'g' at position 5"},
        {R"(["1","aaaaa\u00e9)" + std::string(57, 'a') + "\"]",
         "Invalid character '\u00e9' at position 5"},
        {R"([null,"#"])", "invalid type: null, expected a string"},
        {R"(["1","#",{}])", "invalid type: map, expected a sequence"},
        {R"(["1","#",[1.5]])", "invalid type: floating point `1.5`, expected string or map"},
        {R"(["1","#",[{}]])", "missing field `type`"},
        {R"(["1","#",[{"type":"a","type":"b"}]])", "duplicate field `type`"},
    };
    for (const auto& [vitals, message] : cases) {
        // Only the start of the position is compared, as the column differs from case to case.
        EXPECT_THAT(failure_of(BlobInfo::read(blob_info(vitals))),
                    StartsWith(message + std::string(" at line 1 column ")));
    }
}

using RecordFile = InTempDir;

TEST_F(RecordFile, EveryPrefixIsAnError) {
    const auto text =
        ImageRecord{.name = "n", .tags = {"t"}, .vitals = {.transforms = {{"vab"}}}}.write_pretty();
    EXPECT_EQ(must(ImageRecord::read_file(write("r", text))).write_pretty(), text);
    // This includes the text that lacks just its last character, so write_pretty() must end with
    // the closing brace: after a trailing newline, that prefix would still be a complete document.
    for (std::size_t length = 0; length < text.size(); ++length) {
        EXPECT_THAT(failure_of(ImageRecord::read_file(write("r", text.substr(0, length)))),
                    StartsWith("Failed to parse JSON in 'r' <- "));
    }
}

TEST_F(RecordFile, ANullOptionalMemberIsAbsent) {
    const auto text = ImageRecord{}.write_pretty();
    // The new text brings its own opening brace, so substr(1) drops the one that was there.
    const auto nulls = R"({"name":null,"tags":null,"transforms":null,)" + text.substr(1);
    EXPECT_EQ(must(ImageRecord::read_file(write("r", nulls))).write_pretty(), text);
    // In the positional form, a null third element equals one left out.
    EXPECT_EQ(must(BlobInfo::read(blob_info(R"(["1","#",null])"))).write_compact(),
              must(BlobInfo::read(blob_info(R"(["1","#"])"))).write_compact());
}

TEST_F(RecordFile, AnEndlessOneIsAnError) {
    // The device reports no size and never ends, so the limit has to be applied while reading.
    EXPECT_THAT(failure_of(ImageRecord::read_file("/dev/zero")),
                testing::HasSubstr("'/dev/zero' holds a document larger than 4 MiB"));
}

}  // namespace
}  // namespace velmora
