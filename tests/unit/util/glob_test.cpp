#include "util/glob.h"

#include "support.h"

namespace velmora {
namespace {

using enum Glob::Syntax;

TEST(Glob, Matching) {
    const struct {
        Glob::Syntax syntax;
        const char* pattern;
        std::vector<const char*> matching;
        std::vector<const char*> others;
    } cases[] = {
        {Extended, "", {""}, {"a"}},
        {Extended,
         "a?c",
         {"abc", "a/c", "aéc",
          "a\xff"
          "c"},
         {"ac", "abbc", "Abc", "abcd"}},
        {Extended, "*.v*f", {".vf", "a/b.vmf", "a.vf.vf"}, {"a.vmfx"}},
        {Extended, "a/**/b", {"a/x/y/b"}, {"a/x/c"}},
        {Extended, "**", {"", "a/b"}, {}},
        {Extended, "[a-cxà-ü]", {"b", "x", "é"}, {"d", "-", "", "ab"}},
        {Extended, "[!a-c]", {"d", "!"}, {"b", ""}},
        {Extended, "[]-][-a]", {"]-", "-a"}, {"a-"}},
        {Extended, "{a,b*,}[,}]", {"a,", "bcd}", ","}, {"ab,", "a"}},
        {Extended, "{a,ab}{c,bc}", {"ac", "abc", "abbc"}, {"ab"}},
        {Extended, R"(\*\{[\]]a,b)", {"*{]a,b"}, {"x{]a,b"}},
        {Basic, R"({a,b}\*)", {R"({a,b}\x)"}, {"a*"}},
    };
    for (const auto& c : cases) {
        const auto glob = must(Glob::compile(c.pattern, c.syntax));
        for (const char* text : c.matching) {
            EXPECT_TRUE(glob.matches(text)) << c.pattern << ' ' << text;
        }
        for (const char* text : c.others) {
            EXPECT_FALSE(glob.matches(text)) << c.pattern << ' ' << text;
        }
    }
}

TEST(Glob, MalformedPatternsDoNotCompile) {
    for (const char* pattern :
         {"[", "[]", "[!", "[a-", "[z-a]", "{a", "a}", "{a,{b}}", "a\\", "a**", "**a", "***"}) {
        EXPECT_FALSE(Glob::compile(pattern, Extended)) << pattern;
    }
}

// A matcher that backtracks or expands braces would not come back from these.
TEST(Glob, HostilePatternsEnd) {
    for (const std::string piece : {"*a", "{a,a,}", "{*,?*}"}) {
        std::string pattern;
        for (int i = 0; i < 200; ++i) pattern += piece;
        EXPECT_FALSE(must(Glob::compile(pattern + 'b', Extended)).matches(std::string(400, 'a')));
    }
}

}  // namespace
}  // namespace velmora
