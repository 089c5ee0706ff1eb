#include "manifest/manifest.h"

#include "support.h"

namespace velmora {
namespace {

constexpr auto uuid = R"("uuid":"01234567-89ab-cdef-0123-456789abcdef")";

std::string vitals() { return R"("filesize":"1","sha256":")" + std::string(64, 'a') + '"'; }

std::string rewritten(const std::string& members) {
    const auto manifest = Manifest::from_value(parsed('{' + members + '}'));
    return manifest ? json::compact(manifest->to_value()) : "(no manifest)";
}

TEST(Manifest, EveryMemberSurvivesInItsPlace) {
    const auto members = fmt::format(
        R"({},"name":"n","version":"v","components":[{{"name":"c","type":"t","filename":"f","filterOn":"o",{},)"
        R"("transforms":[{{"type":"vab"}}],"cmdline":"1","cmdlineAppend":"2","cmdlineAllow":"3",)"
        R"("cmdlineRemove":"4","cmdlineReplace":"5","dir":"d"}}],)"
        R"("rootfs":{{"content":[{{"type":"file","path":"/p","data":"aGk="}}]}})",
        uuid, vitals());
    EXPECT_EQ(rewritten(members), '{' + members + '}');
}

TEST(Manifest, LooseFormsAreNormalised) {
    const std::string bare = uuid + std::string(R"(,"components":[])");
    for (const char* extra :
         {R"("name":null,"oem":1,"meta":{})", R"("rootfs":{})", R"("rootfs":[])",
          R"("rootfs":{"content":null})", R"("rootfs":[null])",
          R"("uuid":"{01234567-89AB-CDEF-0123-456789ABCDEF}")"}) {
        EXPECT_EQ(rewritten(bare + ',' + extra), '{' + bare + '}');
    }
    EXPECT_EQ(rewritten(bare + R"(,"rootfs":[[["file","/p"," aGk=\n"]]])"),
              '{' + bare + R"(,"rootfs":{"content":[{"type":"file","path":"/p","data":"aGk="}]}})");
}

TEST(Manifest, AnyFaultMeansNoManifest) {
    for (const char* fault :
         {R"("uuid":5)", R"("uuid":"x")", R"("name":5)", R"("components":null)",
          R"("components":[{}])", R"("rootfs":null)", R"("rootfs":[[["dir","/p",""]]])",
          R"("rootfs":[[["file","/p","a"]]])"}) {
        EXPECT_EQ(rewritten(fmt::format(R"({},"components":[],{})", uuid, fault)), "(no manifest)")
            << fault;
    }
    EXPECT_EQ(rewritten(uuid), "(no manifest)");
}

TEST(ManifestComponent, ReportsItsOwnMembersThenTheVitalsThenTheRest) {
    const std::pair<std::string, const char*> cases[] = {
        {"[]", "invalid type: sequence, expected struct ManifestComponent"},
        {R"({"filesize":1,"name":5})", "invalid type: integer `5`, expected a string"},
        {R"({"filesize":1,"name":"n"})", "missing field `type`"},
        {R"({"dir":1,"name":"n","type":"t"})", "missing field `filesize`"},
        {R"({"dir":1,"cmdline":[],"name":"n","type":"t",)" + vitals() + '}',
         "invalid type: sequence, expected a string"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(failure_of(ManifestComponent::from_value(parsed(text))), message);
    }
}

}  // namespace
}  // namespace velmora
