/*
 * Loads image definitions from TOML profiles and checks the converted content, the component made
 * from a definition, and the report on a faulty text. Each text is written to the same
 * profile.toml and loaded from there. A failure has two parts: the returned error says only
 * "invalid data", while the details go to the standard error stream, which report_for() captures
 * around the load.
 */
#include "manifest/definition.h"

#include "manifest/manifest.h"
#include "support.h"

namespace velmora {
namespace {

using testing::EndsWith;

class Definition : public InTempDir {
protected:
    static Result<ManifestDefinition> load(const std::string& text) {
        return ManifestDefinition::load(write("profile.toml", text));
    }

    static std::string report_for(const std::string& text) {
        testing::internal::CaptureStderr();
        const auto failure = failure_of(load(text));
        // The text is cut to 80 characters, as some of the texts passed in run to hundreds of
        // thousands.
        EXPECT_EQ(failure, "invalid data") << text.substr(0, 80);
        return testing::internal::GetCapturedStderr();
    }
};

// A table stands where its name first appears, even if it is defined later: m.earlier joins m
// ahead of dates, and implicit precedes a because of its inner table. Numbers that JSON cannot
// express become null, and 0x10 becomes 16.
TEST_F(Definition, ContentKeepsItsDocumentOrderAndConvertsEveryType) {
    const auto definition = must(load(R"(
        components = []
        [oem.content]
        z = { y = 1, x = [true, 2.5, nan, -inf, "é.é"] }
        m.later = -1
        dates = [1979-05-27, 07:32:00.500, 1979-05-27 07:32:10, 1979-05-27T07:32:00Z,
                 1979-05-27T07:32:00+00:00, 1979-05-27T00:32:00.25-00:30]
        m.earlier = 0x10
        [[oem.content.list]]
        b = 1
        a = 2
        [oem.content.implicit.inner]
        [oem.content.a]
        [oem.content.implicit]
    )"));
    // A date or time is carried as an object with this one key. Its text is normalised: a space
    // turns into "T" and .500 into .5, but "Z" and "+00:00" stay distinct.
    const auto date = [](const char* text) {
        return fmt::format(R"({{"$__toml_private_datetime":"{}"}})", text);
    };
    // Without an oem entry the fallback is a path, on which std::get throws, so a lost entry
    // cannot pass.
    EXPECT_EQ(
        json::compact(std::get<json::Value>(definition.oem.value_or(Path()))),
        fmt::format(
            R"({{"z":{{"y":1,"x":[true,2.5,null,null,"é.é"]}},"m":{{"later":-1,"earlier":16}},)"
            R"("dates":[{},{},{},{},{},{}],"list":[{{"b":1,"a":2}}],"implicit":{{"inner":{{}}}},"a":{{}}}})",
            date("1979-05-27"), date("07:32:00.5"), date("1979-05-27T07:32:10"),
            date("1979-05-27T07:32:00Z"), date("1979-05-27T07:32:00+00:00"),
            date("1979-05-27T00:32:00.25-00:30")));
}

TEST_F(Definition, OnlyStringsOfTheKnownExtraKeysAreCarried) {
    // The number under cmdline and the string under filename are both dropped without an error, as
    // is the third element of the signature.
    const auto definition = must(load(R"(
        signature = ["key", ["cert"], "ignored"]
        [[components]]
        name = "n"
        type = "t"
        cmdline = 5
        cmdline_allow = "a"
        cmdline_remove = "r"
        cmdline_replace = "p"
        dir = "d"
        filename = "not carried"
    )"));
    // The empty second argument stands for an image without data, hence the size 0 and the hash of
    // zeros.
    EXPECT_EQ(json::compact(
                  ManifestComponent::from_definition(definition.components.at(0), {}).to_value()),
              R"({"name":"n","type":"t","filesize":"0","sha256":")" + std::string(64, '0') +
                  R"(","cmdlineAllow":"a","cmdlineRemove":"r","cmdlineReplace":"p","dir":"d"})");
}

TEST_F(Definition, EachFaultHasItsMessage) {
    // Unlike in the configuration, an unknown field is an error here. A date counts as a map where
    // a string or a record is expected, but oem, which takes a string or a table, refuses it with
    // wording of its own.
    const std::pair<const char*, const char*> cases[] = {
        {"", "missing field `components`"},
        {"description = 1",
         "unknown field `description`, expected one of `name`, `version`, `components`, `oem`, "
         "`meta_oem`, `signature`"},
        {"[components]", "invalid type: map, expected a sequence"},
        {"components = ['a\"']",
         R"(invalid type: string "a\"", expected struct ManifestDefinitionComponent)"},
        {"components = [{ name = 'n' }]", "missing field `type`"},
        {"components = [{ image_filter = ['a'] }]", "invalid type: sequence, expected a string"},
        {"name = 1979-05-27", "invalid type: map, expected a string"},
        {"signature.key_file = 'k'", "missing field `cert_files`"},
        {"signature = 07:32:00", "invalid type: map, expected struct ManifestDefinitionSignature"},
        {"signature.x = 1", "unknown field `x`, expected `key_file` or `cert_files`"},
        {"signature = ['k']",
         "invalid length 1, expected struct ManifestDefinitionSignature with 2 elements"},
        {"oem = {}", "wanted exactly 1 element, found 0 elements"},
        {"oem = { src_file = 'f', content = 1 }", "wanted exactly 1 element, more than 1 element"},
        {"oem = 'content'", "invalid type: unit variant, expected newtype variant"},
        {"oem.data = 1", "unknown variant `data`, expected `src_file` or `content`"},
        {"oem = 07:32:00", "wanted string or table"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_THAT(report_for(text),
                    testing::AllOf(testing::StartsWith("TOML parse error at line 1, column "),
                                   EndsWith(fmt::format("^\n{}\n\n", message))));
    }
}

TEST_F(Definition, HostileTextIsAnErrorAndDotsInStringsAreNot) {
    // The name grows to 300,001 characters, a nesting so deep that handling it by recursion could
    // exhaust the stack.
    std::string dotted = "a";
    // Three times over, it stays within the size of a profile.
    for (int i = 0; i < 150'000; ++i) dotted += ".a";
    // In '''a'''' the first of the four closing quotes belongs to the string, so the long key
    // after it is a real one. The length 10 is given because the text holds a null character,
    // where a plain C string would end.
    for (const auto& text :
         {dotted + " = 1", '[' + dotted + ']', "x = ['''a'''', { " + dotted + " = 1 }]",
          "x = " + std::string(200'000, '['), std::string("name = \"\0\"", 10),
          std::string("name = \"cut")}) {
        EXPECT_THAT(report_for(text), EndsWith("\n\n"));
    }
    // The same dots stand in a comment, after an escaped quote in a string, and in a multi-line
    // string. None of them nests anything, so the profile must load.
    EXPECT_TRUE(load(
        fmt::format("components = [] # {0}\nname = \"\\\"{0}\"\nversion = '''\n{0}'''", dotted)));
}

}  // namespace
}  // namespace velmora
