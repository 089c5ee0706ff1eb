/*
 * Reads single reference lines and writes them back, so that one string comparison covers both
 * directions. A line holds two hashes, a reserved field, a name and optional tags. Lines that do
 * not read as a reference are expected to give "(none)".
 */
#include "image/reference.h"

#include "support.h"

namespace velmora {
namespace {

/// The line as it is written back, or "(none)" for one that does not read as a reference.
std::string written_back(const std::string& text) {
    const auto reference = ImageReference::parse_line(text);
    return reference ? reference->to_line() : "(none)";
}

TEST(ImageReference, ALineIsReadByItsFieldsAndWrittenBackInOneForm) {
    const std::string blob(64, 'a');
    // Between them, the two spellings use every hexadecimal digit in both cases; the upper one
    // must come back in lower case.
    const auto object = "0123456789abcdef" + std::string(48, 'f');
    const auto upper = "0123456789ABCDEF" + std::string(48, 'F');
    const auto line = fmt::format("{} {} - web 1 beta", blob, object);
    const auto none = std::string("(none)");
    // Runs of spaces, tabs and carriage returns separate fields, but a vertical tab does not. The
    // faulty hashes have 63 or 65 digits, or 64 characters with a "g" among them. The byte 0xff is
    // not valid UTF-8, and is refused in a name and in a tag alike.
    for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
             {line, line},
             {fmt::format("\t {}  {}\t-\r web 1  beta \r", blob, upper), line},
             // What stands in the reserved field is carried along.
             {fmt::format("{} {} x web", blob, object), fmt::format("{} {} x web", blob, object)},
             {"", none},
             {" \t\r\f", none},
             {fmt::format("{} {} -", blob, object), none},
             {fmt::format("{} {} - \xff", blob, object), none},
             {fmt::format("{} {} - web \xff", blob, object), none},
             {fmt::format("{} {} - web", blob.substr(1), object), none},
             {fmt::format("{}a {} - web", blob, object), none},
             {fmt::format("{} {}g - web", blob, object.substr(1)), none},
             {fmt::format("{}{} - web", blob, object), none},
             {fmt::format("{}\v{} - web", blob, object), none},
         }) {
        EXPECT_EQ(written_back(text), expected) << text;
    }
}

}  // namespace
}  // namespace velmora
