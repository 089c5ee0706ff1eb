// velmora vmf: single manifest files.

#include "commands.h"
#include "common.h"
#include "create_manifest.h"
#include "dependencies.h"
#include "install.h"
#include "util/console.h"
#include "vmf/evmf.h"
#include "vmf/signature.h"

namespace velmora::cmd_vmf {
namespace {

constexpr auto default_trust_dir = "/usr/share/velmora-certs";

Result<Vmf> load(const Path& file) { return vmf::load_file(file).context("Failed to parse VMF"); }

Result<> write(const Vmf& document, const Path& file) {
    return vmf::write_file(document, file).context("Failed to write VMF");
}

Result<> install(ImageFs& store, const Args& args) {
    InstallRequest request{.search_paths = args.values("searchpath"),
                           .activate = args.has("activate")};
    request.recipients = TRY(recipient_keys(args));
    for (const auto& file : args.values("FILE")) {
        request.file = file;
        TRY(install_manifest(store, request));
    }
    return {};
}

Result<> create(ImageFs& store, const Args& args) {
    ManifestRequest request{.profile = args.value("profile"), .version = args.find("version")};
    if (args.has("activate")) request.activation = Activation{store.actives(), 0};
    const Vmf document = TRY(create_manifest(store, request)).document;

    const bool installing = args.has("install") || request.activation;
    if (installing) TRY(install_new_manifest(store, document, request.activation));
    const auto& name = args.value("NAME");
    if (args.has("to") || !installing) {
        TRY(write(document, Path(args.find("to").value_or("")) / name));
    }
    console::out("{}", name);
    return {};
}

Result<> sign(const Args& args) {
    const auto& file = args.value("FILE");
    auto document = TRY(load(file));
    TRY(vmf::sign_with_files(document, args.value("key"), args.values("cert")),
        "Failed to sign VMF");
    return write(document, args.find("output").value_or(file));
}

Result<> verify(const Args& args) {
    const auto verdict = [](bool valid) { return valid ? "Valid" : "INVALID"; };
    const auto document = TRY(load(args.value("FILE")));

    const bool authentic =
        TRY(vmf::verify_signature(document), "Failed to perform signature verification");
    console::out("Signature: {}", verdict(authentic));

    auto trust_dirs = args.values("trustdir");
    if (trust_dirs.empty()) trust_dirs.emplace_back(default_trust_dir);
    const bool trusted = vmf::verify_trust_chain(document, trust_dirs).value_or(false);
    console::out("Trust Chain: {}", verdict(trusted));

    if (!authentic || !trusted) return fail_silently();
    return {};
}

Result<> encrypt_file(const Path& file, const std::optional<Path>& dir,
                      std::span<const Key> recipients) {
    const auto name = util::file_name(file);
    if (!name) return fail("'{}' has no file name", file);
    return vmf::encrypt_evmf(file, vmf::encrypted_name(dir ? *dir / *name : file), recipients);
}

Result<> encrypt(const Args& args) {
    const auto recipients = TRY(recipient_keys(args)).value_or(std::vector<Key>());
    for (const auto& file : args.values("FILE")) {
        TRY(encrypt_file(file, args.find("to"), recipients), "Failed to encrypt VMF");
    }
    return {};
}

Result<> decrypt(const Args& args) {
    const auto keys = keys::load_keys(args.find("keys"));
    for (const auto& file : args.values("FILE")) {
        console::out("{}", TRY(vmf::decrypt_evmf(file, keys), "Failed to decrypt VMF"));
    }
    return {};
}

Result<> list_dependencies_of_files(const Args& args, const ImageFs* missing_from) {
    Dependencies dependencies(missing_from);
    for (const auto& file : args.values("FILE")) {
        const auto manifest = Manifest::from_value(TRY(load(file)));
        if (!manifest) return fail("Failed to load manifest");
        dependencies.add(*manifest);
    }
    dependencies.print();
    return {};
}

Result<> list_missing(ImageFs& store, const Args& args) {
    return list_dependencies_of_files(args, &store);
}

Result<> list_dependencies(const Args& args) {
    return args.has("missing") ? on_store<list_missing, StoreUse::Read>(args)
                               : list_dependencies_of_files(args, nullptr);
}

}  // namespace

Command build() {
    // clang-format off
    return {
        .name = "vmf",
        .about = "View/manipulate VMF manifests",
        .commands = {
            {
                .name = "install",
                .about = "Install a VMF into the ImageFS",
                .args = {
                    flag("activate", "Activate the VMF after installing").also_as('a'),
                    option("keys", "FILE",
                        "Encrypt the VMF during installation, using specified JSON file for array of recipient keys")
                        .also_as('k'),
                    option("searchpath", "PATH/URL",
                        "Location(s) for fetching files (default is same as manifest)")
                        .also_as('S').repeated(),
                    positional("FILE", "The VMF(s) to install").repeated(),
                },
                .run = on_store<install>,
            },
            {
                .name = "create",
                .about = "Create a new VMF",
                .args = {
                    option("to", "DIR", "Directory to write the VMF").also_as('t'),
                    flag("install",
                        "Install the VMF into the ImageFS instead of writing to the current dir"),
                    flag("activate", "Activate the VMF after creating (implies --install)")
                        .also_as('a'),
                    option("profile", "PROFILE", "The source profile for the new VMF").mandatory(),
                    option("version", "VERSION",
                        "Override the VMF version with this value (overrides profile)"),
                    positional("NAME",
                        "The base name for the new VMF (will be appended with UUID and '.vmf' extension)"),
                },
                .run = on_store<create>,
            },
            {
                .name = "sign",
                .about = "Sign an existing VMF",
                .args = {
                    option("key", "FILE", "PEM file containing the private signing key")
                        .also_as('k').mandatory(),
                    option("cert", "FILE",
                        "PEM file containing a certificate to include in the VMF signature block")
                        .mandatory().repeated(),
                    option("output", "FILE",
                        "Filename to write with the signed VMF (default is input file)")
                        .also_as('o'),
                    positional("FILE", "The source VMF to sign"),
                },
                .run = sign,
            },
            {
                .name = "verify",
                .about = "Verify signature on an existing VMF",
                .args = {
                    option("trustdir", "DIR", "Directory containing trusted certificates")
                        .repeated(),
                    positional("FILE", "The VMF to verify"),
                },
                .run = verify,
            },
            {
                .name = "encrypt",
                .about = "Encrypt a VMF, making it an EVMF",
                .args = {
                    option("keys", "FILE", "JSON file containing array of recipient keys")
                        .also_as('k').mandatory(),
                    option("to", "DIR", "Directory to write the EVMF(s)").only_as('t'),
                    positional("FILE", "The source VMF(s) for the new EVMF(s)").repeated(),
                },
                .run = encrypt,
            },
            {
                .name = "decrypt",
                .about = "Decrypt an EVMF, showing the contained VMF",
                .args = {
                    option("keys", "FILE", "JSON file containing array of keys to try")
                        .also_as('k'),
                    positional("FILE", "The source EVMF(s)").repeated(),
                },
                .run = decrypt,
            },
            {
                .name = "list-dependencies",
                .about = "List images/blobs required by this VMF",
                .args = {
                    missing_flag,
                    positional("FILE", "The VMF(s) to examine").repeated(),
                },
                .run = list_dependencies,
            },
        },
    };
    // clang-format on
}

}  // namespace velmora::cmd_vmf
