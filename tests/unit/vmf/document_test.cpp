#include "vmf/document.h"

#include "support.h"

namespace velmora {
namespace {

TEST(Document, OemSettersKeepTheOrderThatSignaturesDependOn) {
    const auto absent = std::nullopt;
    const struct {
        const char* before;
        decltype(&vmf::set_oem) set;
        std::optional<json::Value> value;
        const char* after;
    } cases[] = {
        {R"({"meta":1})", vmf::set_oem, true, R"({"meta":1,"oem":true})"},
        {R"({"oem":1,"a":2})", vmf::set_oem, true, R"({"oem":true,"a":2})"},
        {R"({"a":1,"oem":2,"b":3,"meta":4})", vmf::set_oem, absent, R"({"a":1,"meta":4,"b":3})"},
        {R"({"oem":1})", vmf::set_oem, absent, "{}"},
        {R"({"meta":{"auth":1}})", vmf::set_meta_oem, true, R"({"meta":{"auth":1,"oem":true}})"},
        {R"({"meta":"x","a":1})", vmf::set_meta_oem, true, R"({"meta":{"oem":true},"a":1})"},
        {"{}", vmf::set_meta_oem, absent, R"({"meta":{}})"},
        {"[]", vmf::set_oem, true, "invalid data"},
        {"[]", vmf::set_meta_oem, true, "invalid data"},
    };
    for (const auto& c : cases) {
        auto document = parsed(c.before);
        const auto result = c.set(document, c.value);
        EXPECT_EQ(result ? json::compact(document) : failure_of(result), c.after);
    }
}

TEST(Document, ASignatureBlockIsAnObjectOrExactlyAPair) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"certificates":[],"signature":"","x":1})", true},
        {R"(["",[""]])", true},
        {R"(["",[""],1])", false},
        {R"({"signature":""})", false},
        {R"({"signature":"","certificates":[1]})", false},
    };
    for (const auto& [block, readable] : cases) {
        const auto document = parsed(fmt::format(R"({{"meta":{{"auth":{}}}}})", block));
        EXPECT_EQ(vmf::read_auth(document).has_value(), readable) << block;
    }
}

}  // namespace
}  // namespace velmora
