/*
 * Builds images in a temporary directory and checks what is left after a failure, when two
 * specifications count as equivalent, and how an output name is derived. The equivalence test
 * builds one image and holds its record against other specifications. The tests rely on the
 * fixture to give them a directory where only their own files lie.
 */
#include "image/build.h"

#include "support.h"
#include "util/fs.h"

namespace velmora {
namespace {

using Build = InTempDir;

TEST_F(Build, ALaterStepThatFailsTakesTheEarlierFilesAlong) {
    for (const auto& [type, message] :
         {std::pair("new", "^Unknown transform type$"),
          std::pair("vab", "'vab' <- Vab Transform does not support encode$")}) {
        // The type at fault comes third, so the failure strikes with two working transforms before
        // it in the list.
        ImageSpec spec{.src_path = write("in", std::string(512, 'x')),
                       .transforms = {"crypt", "dmcrypt", type}};
        EXPECT_THAT(failure_of(image::build(spec)), testing::ContainsRegex(message));
        EXPECT_THAT(must(util::regular_files(".")), testing::ElementsAre("in"));
    }
}

TEST_F(Build, EquivalenceGoesByContentAndTransformTypesAlone) {
    const std::string content(16, 'x');
    // Source transforms are recorded ahead of the new ones, giving vab, crypt. They are not run:
    // vab cannot encode, yet this build succeeds.
    ImageSpec spec{.src_path = write("in", content),
                   .src_transforms = {"vab"},
                   .transforms = {"crypt"},
                   .output_name = {OutputName::Kind::Named, "out"}};
    const auto [path, record] = must(image::build(spec));
    EXPECT_EQ(path, "out");

    const struct {
        std::string content;
        std::vector<std::string> transforms;
        bool equivalent;
    } cases[] = {
        {content, {"vab", "crypt"}, true},
        {content, {"crypt", "vab"}, false},
        {content, {"vab"}, false},
        {std::string(16, 'y'), {"vab", "crypt"}, false},
        {content + 'x', {"vab", "crypt"}, false},
    };
    for (const auto& c : cases) {
        // This one has another path and name and lists both types as its own transforms, none of
        // which may matter.
        ImageSpec other{
            .src_path = write("other", c.content), .name = "n", .transforms = c.transforms};
        EXPECT_EQ(must(other.matches_record(record)), c.equivalent);
    }
}

TEST_F(Build, ADerivedNameDropsEveryExtension) {
    for (const auto& [source, stem] :
         {std::pair("d.d/image.tar.gz", "d.d/image"), std::pair("a..b", "a"),
          std::pair(".hidden", ".hidden"), std::pair(".a.b", ".a")}) {
        // The name takes the first four bytes of the hash, so 0xab followed by zeros gives
        // "ab000000". As the hash is given, the sources need not exist.
        EXPECT_EQ(must(image::vif_file_name(source, Hash{0xab})),
                  stem + std::string("_ab000000.vif"));
    }
    // Without a hash the file itself is read; e3b0c442 begins the SHA-256 of empty content.
    EXPECT_EQ(must(image::vif_file_name(write("empty.img", ""), std::nullopt)),
              "empty_e3b0c442.vif");
}

}  // namespace
}  // namespace velmora
