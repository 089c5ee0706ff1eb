#include "common_name.h"

#include <algorithm>
#include <cctype>

#include "util/hex.h"
#include "util/openssl.h"

namespace velmora::bootauth {
namespace {

std::string escaped(std::string_view value) {
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const bool at_edge = i == 0 || i + 1 == value.size();
        if (const auto byte = static_cast<unsigned char>(c); byte < 0x20 || byte == 0x7f) {
            text += fmt::format("\\{:02x}", byte);
            continue;
        }
        if (std::string_view(R"("+,;<>\)").contains(c) || (c == '#' && i == 0) ||
            (c == ' ' && at_edge)) {
            text += '\\';
        }
        text += c;
    }
    return text;
}

bool is_plain_string(const ASN1_STRING* value) {
    const int type = ASN1_STRING_type(value);
    return type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING ||
           type == V_ASN1_IA5STRING || type == V_ASN1_T61STRING;
}

Result<std::string> dotted(const ASN1_OBJECT* type) {
    constexpr int numeric = 1;
    const int length = OBJ_obj2txt(nullptr, 0, type, numeric);
    TRY(openssl::check(length));
    std::string text(static_cast<std::size_t>(length), '\0');
    TRY(openssl::check(OBJ_obj2txt(text.data(), length + 1, type, numeric)));
    return text;
}

Result<std::string> attribute_text(const X509_NAME_ENTRY* attribute) {
    const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object(attribute);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(attribute);
    const int nid = OBJ_obj2nid(type);
    if (nid == NID_undef || !is_plain_string(value)) {
        const auto der = TRY(openssl::to_der(value, i2d_ASN1_PRINTABLE));
        return TRY(dotted(type)) + "=#" + hex::encode(der);
    }

    std::string name = OBJ_nid2sn(nid);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::toupper(c); });
    const ByteView bytes(ASN1_STRING_get0_data(value),
                         static_cast<std::size_t>(ASN1_STRING_length(value)));
    return name + '=' + escaped(text_of(bytes));
}

/// OpenSSL keeps a name as a flat list of attributes, each with the number of its RDN.
Result<std::vector<std::string>> rdn_texts(const X509_NAME* name) {
    std::vector<std::string> rdns;
    int current = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* attribute = X509_NAME_get_entry(name, i);
        const auto text = TRY(attribute_text(attribute));
        if (const int rdn = X509_NAME_ENTRY_set(attribute); std::exchange(current, rdn) == rdn) {
            rdns.back() += '+' + text;
        } else {
            rdns.push_back(text);
        }
    }
    return rdns;
}

}  // namespace

Result<std::optional<std::string>> subject_common_name(ByteView der) {
    const auto certificate = TRY(openssl::take_der<openssl::Certificate>(der, d2i_X509));
    if (!der.empty()) return fail("{} bytes follow the certificate", der.size());

    constexpr std::string_view prefix = "CN=";
    for (const auto& rdn : TRY(rdn_texts(X509_get_subject_name(certificate.get())))) {
        if (rdn.starts_with(prefix)) return rdn.substr(prefix.size());
    }
    return std::nullopt;
}

}  // namespace velmora::bootauth
