// vos-bootauth: judges the manifest on standard input by the name of its signer. That the signer is
// who the certificate says, and did sign, is for the caller to have checked.

#include <algorithm>
#include <exception>

#include "common_name.h"
#include "util/base64.h"
#include "util/console.h"
#include "util/fs.h"
#include "util/glob.h"
#include "util/json.h"
#include "util/stream.h"
#include "util/text.h"

namespace velmora::bootauth {
namespace {

constexpr auto test_mode_path = "/run/vos/testMode";
constexpr auto manufacturer_path = "/run/vos/mfgAuthority";
constexpr auto vendor_path = "/run/vos/authority";

constexpr int exit_done = 0;
constexpr int exit_error = 1;
constexpr int exit_matched = 10;
constexpr int exit_not_matched = 20;

/// Puts the reason after `lead`, since this program reports a failure as one message.
template <class T>
Result<T> explained(std::string_view lead, Result<T> result) {
    if (result) return result;
    return fail("{}{}", lead, result.error().message());
}

/// No more than the parser would take.
Result<std::string> read_standard_input() {
    return TRY(File::standard_input()).read_text(json::max_document_size);
}

const json::Value* object_member(const json::Value& holder, std::string_view key) {
    const json::Value* member = holder.find(key);
    return member != nullptr && member->as<json::Object>() != nullptr ? member : nullptr;
}

/// The member "certificates" that counts, or null.
const json::Value* find_certificates(const json::Value& root) {
    // The signature is verified against this block alone. Anyone can add to `meta`, so certificates
    // anywhere else could be somebody else's.
    const json::Value* meta = root.find("meta");
    if (const json::Value* auth = meta != nullptr ? meta->find("auth") : nullptr) {
        return auth->find("certificates");
    }

    for (const json::Value* holder = &root; holder != nullptr;) {
        const json::Value* certificates = holder->find("certificates");
        if (certificates != nullptr && !certificates->is_null()) return certificates;
        const json::Value* auth = object_member(*holder, "auth");
        holder = auth != nullptr ? auth : object_member(*holder, "meta");
    }
    return nullptr;
}

/// In Base64.
Result<std::string> read_signer_certificate() {
    const auto input = TRY(explained("Failed to read stdin: ", read_standard_input()));
    const auto document = TRY(explained("Failed to parse stdin as JSON: ", json::parse(input)));

    const json::Value* certificates = find_certificates(document);
    const auto* list = certificates != nullptr ? certificates->as<json::Array>() : nullptr;
    if (list == nullptr || list->empty() || list->front().is_null()) {
        return fail("No certificates found in input structure");
    }
    if (const auto* text = list->front().as<std::string>()) return *text;
    return fail("Unexpected JSON datatype in input structure");
}

Result<std::optional<std::string>> decode_common_name(std::string_view certificate) {
    const auto der = TRY(explained("Failed to decode certificate base64:\n",
                                   base64::decode(certificate, base64::Dialect::Strict)));
    return explained("Failed to parse certificate DER: ", subject_common_name(der));
}

/// Empty if there is none to be had. No pattern matches that, and it has no vendor authority.
std::string common_name_of(std::string_view certificate) {
    const auto name = decode_common_name(certificate);
    if (!name) console::err("{}", name.error().message());
    const auto found = name.value_or(std::nullopt);
    if (!found) console::err("Certificate common name not found");
    return found.value_or("");
}

/// "prod.vendor.manufacturer" gives "vendor".
std::optional<std::string_view> vendor_authority_from_cn(std::string_view common_name) {
    const auto dot = common_name.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto rest = common_name.substr(dot + 1);
    return rest.substr(0, rest.rfind('.'));
}

/// Empty if the device has none.
std::string manufacturer_authority() {
    const auto text = util::read_text_file(manufacturer_path).value_or("");
    return std::string(util::trim(util::split(text, "\n").front()));
}

Result<std::vector<Glob>> accepted_names() {
    std::vector<std::string_view> classes = {"prod"};
    if (util::exists(test_mode_path)) {
        console::err("Accepting TEST certs");
        classes.emplace_back("test");
    }

    std::vector<std::string> endings = {"*"};
    if (const auto authority = manufacturer_authority(); !authority.empty()) {
        console::err("Manufacturer Authority: {}", authority);
        endings = {authority, "*." + authority};
    } else {
        console::err("No manufacturer authority specified");
    }

    std::vector<Glob> patterns;
    for (const auto signer_class : classes) {
        for (const auto& ending : endings) {
            patterns.push_back(TRY(
                Glob::compile(fmt::format("{}.{}", signer_class, ending), Glob::Syntax::Basic)));
        }
    }
    return patterns;
}

// The exit status is the answer, whether or not anyone reads the lines.
Result<int> check_authorization(std::string_view common_name) {
    const auto patterns = TRY(explained("Internal error:\n", accepted_names()));
    console::out("Subject CN: {}", common_name);
    const bool matched =
        std::ranges::any_of(patterns, [&](const Glob& glob) { return glob.matches(common_name); });
    console::out("Cert CN {}", matched ? "matched" : "NOT matched");
    return matched ? exit_matched : exit_not_matched;
}

Result<int> print_vendor_authority(std::string_view common_name) {
    if (const auto authority = vendor_authority_from_cn(common_name)) {
        console::out("{}", *authority);
    }
    TRY(console::finish());
    return exit_done;
}

Result<> store_vendor_authority(std::string_view authority) {
    TRY(util::create_directories(Path(vendor_path).parent_path()));
    return util::write_file(vendor_path, authority);
}

Result<int> write_vendor_authority(std::string_view common_name) {
    if (const auto authority = vendor_authority_from_cn(common_name)) {
        console::err("Writing vendor authority: {}", *authority);
        TRY(explained("Failed to write vendor authority:\n", store_vendor_authority(*authority)));
    }
    return exit_done;
}

struct Action {
    std::string_view name;
    Result<int> (*run)(std::string_view common_name);
};

/// The first is the default.
constexpr Action actions[] = {
    {"check-authorization", check_authorization},
    {"print-vendor-authority", print_vendor_authority},
    {"write-vendor-authority", write_vendor_authority},
};

Result<int> run(std::string_view action_name) {
    const Action* action = std::ranges::find(actions, action_name, &Action::name);
    if (action == std::end(actions)) return fail("Unrecognized action: {}", action_name);
    return action->run(common_name_of(TRY(read_signer_certificate())));
}

}  // namespace
}  // namespace velmora::bootauth

int main(int argc, char** argv) try {
    using namespace velmora;
    console::start();
    const auto status = bootauth::run(argc > 1 ? argv[1] : bootauth::actions[0].name);
    if (!status) console::err("{}", status.error().message());
    return status.value_or(bootauth::exit_error);
} catch (const std::exception& error) {
    // In practice, memory has run out.
    for (const char* piece : {error.what(), "\n"}) velmora::console::write_err(piece);
    return velmora::bootauth::exit_error;
}
