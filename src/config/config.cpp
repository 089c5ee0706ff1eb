/*
 * Turns TOML text into a `Config` and checks it on the way. `load` picks the file, `from_text`
 * parses it, and `Config::from_toml` passes each table on to the `from_toml` of its section. Every
 * section lists its keys with the members they fill, and the read writes straight into a local
 * that is returned only if all of it succeeded. A fault at any depth is passed up unchanged in
 * effect: it rejects the whole text, not just the section.
 */
#include "config/config.h"

#include <algorithm>
#include <cctype>

#include "util/toml.h"

namespace velmora {
namespace {

using record::boolean;
using record::defaulted;
using record::optional;
using record::required;
using record::text;

// All the tables are read through here, so they share one rule for the array form.
record::Read<> read_section(const json::Value& value, std::string_view name,
                            std::initializer_list<record::Field> fields) {
    return record::read(value, {name, record::ArrayForm::SurplusIgnored}, fields);
}

/// A field that holds one of `names`, which are in the order of the enumeration's values.
template <class Policy>
record::Field policy(std::string_view key, Policy& target, std::vector<std::string_view> names) {
    // The reader runs after this function has returned, so it owns the list of names.
    const auto read = [names = std::move(names)](const json::Value& value) -> record::Read<Policy> {
        const auto [index, content] = TRY(toml::variant(value, names));
        // Content beside the name is accepted only as an empty table, since no value of these
        // enumerations carries data.
        if (content != nullptr) {
            if (const auto kind = toml::kind_of(*content); kind != "table") {
                return record::fault(*content, fmt::format("expected table, found {}", kind));
            }
            // The kind was checked above, and the pointer is used without a null test because of
            // that.
            if (!content->as<json::Object>()->members().empty()) {
                return record::fault(*content, "expected empty table");
            }
        }
        // The position in the list becomes the value: of "none", "mask", "deactivate", "mask" is
        // at 1 and gives `BootFailure::Mask`. A list out of step with its enumeration would still
        // compile and give wrong values.
        return static_cast<Policy>(index);
    };
    // Each target starts out as `None`, the first value of its enumeration, and keeps that if the
    // key is missing.
    return defaulted(key, target, read);
}

}  // namespace

// 30 gives thirty seconds, 0 no waiting, and -1 an absent duration, which means no limit. -2 is
// out of range.
record::Read<Timeout> Timeout::from_toml(const json::Value& value) {
    if (const auto* seconds = value.as<std::int64_t>()) {
        if (*seconds >= 0) return Timeout{std::chrono::seconds(*seconds)};
        if (*seconds == -1) return Timeout{std::nullopt};
        return record::fault(value, fmt::format("out of range: {}", *seconds));
    }
    if (const auto* word = value.as<std::string>()) {
        // The parameter is unsigned because `std::tolower` is undefined for negative values other
        // than EOF, which bytes above 0x7F would be where `char` is signed.
        const auto lower = [](unsigned char c) { return std::tolower(c); };
        // Only the word from the file is lowered, so "None" and "NONE" match too; the literal has
        // to stay in lower case.
        if (std::ranges::equal(*word, std::string_view("none"), {}, lower)) {
            return Timeout{std::nullopt};
        }
        return record::fault(value, fmt::format("Invalid value: {}", *word));
    }
    // Whatever is neither an integer nor a string ends here, a fraction such as 1.5 included.
    return record::invalid_type(value, R"(an integer >= 0, or -1 or "none" for no timeout)");
}

record::Read<ImageFSConfig> ImageFSConfig::from_toml(const json::Value& value) {
    ImageFSConfig c;
    TRY(read_section(
        value, "ImageFSConfig",
        {required("dev", c.dev, text), defaulted("timeout", c.timeout, Timeout::from_toml)}));
    return c;
}

// `fsck` and `create` have to be spelled out in the file: the `false` in the struct does not stand
// in for a missing key.
record::Read<DataFSConfig> DataFSConfig::from_toml(const json::Value& value) {
    DataFSConfig c;
    TRY(read_section(
        value, "DataFSConfig",
        {required("dev", c.dev, text), defaulted("timeout", c.timeout, Timeout::from_toml),
         required("fsck", c.fsck, boolean), required("create", c.create, boolean)}));
    return c;
}

// Device and size stay plain text here; neither is checked for form.
record::Read<RootFSConfig> RootFSConfig::from_toml(const json::Value& value) {
    RootFSConfig c;
    TRY(read_section(
        value, "RootFSConfig",
        {optional("rw_dev", c.rw_dev, text), optional("rw_size", c.rw_size, text),
         policy("persist", c.persist, {"none", "all", "keeplist", "reformat"}),
         optional("seed_dir", c.seed_dir, text), optional("keep_list", c.keep_list, text)}));
    return c;
}

// `boot_failure` is free text in this section, unlike the key of the same name in `Config`, which
// takes one of three words.
record::Read<RunConfig> RunConfig::from_toml(const json::Value& value) {
    RunConfig c;
    TRY(read_section(
        value, "RunConfig",
        {optional("top", c.top, text), optional("pre_find_manifest", c.pre_find_manifest, text),
         optional("pre_boot_manifest", c.pre_boot_manifest, text),
         optional("post_mountpoints", c.post_mountpoints, text),
         optional("pre_kexec", c.pre_kexec, text), optional("post_kexec", c.post_kexec, text),
         optional("pre_switch_root", c.pre_switch_root, text), optional("filter", c.filter, text),
         optional("no_valid_vmf", c.no_valid_vmf, text),
         optional("boot_failure", c.boot_failure, text)}));
    return c;
}

// An absent key and an empty string stay distinct, as the members are optional.
record::Read<KernelConfig> KernelConfig::from_toml(const json::Value& value) {
    KernelConfig c;
    TRY(read_section(
        value, "KernelConfig",
        {optional("cmdline", c.cmdline, text), optional("cmdline_append", c.cmdline_append, text),
         optional("cmdline_allow", c.cmdline_allow, text),
         optional("cmdline_remove", c.cmdline_remove, text),
         optional("cmdline_replace", c.cmdline_replace, text)}));
    return c;
}

// A section may be missing, but one that is there has to be valid. The optional switches keep
// three states: absent, false and true.
record::Read<Config> Config::from_toml(const json::Value& value) {
    Config c;
    TRY(read_section(
        value, "Config",
        {optional("imagefs", c.imagefs, ImageFSConfig::from_toml),
         optional("datafs", c.datafs, DataFSConfig::from_toml),
         optional("rootfs", c.rootfs, RootFSConfig::from_toml),
         optional("run", c.run, RunConfig::from_toml),
         optional("kernel", c.kernel, KernelConfig::from_toml),
         optional("udev_disks", c.udev_disks, boolean), optional("keys", c.keys, text),
         optional("skip_vif_hash", c.skip_vif_hash, boolean),
         optional("skip_vmf_signature", c.skip_vmf_signature, boolean),
         optional("shell_on_failure", c.shell_on_failure, boolean),
         optional("reboot_on_failure", c.reboot_on_failure, boolean),
         optional("pre_hash_all_components", c.pre_hash_all_components, boolean),
         policy("solution_hash_failure", c.solution_hash_failure, {"none", "delete"}),
         policy("boot_failure", c.boot_failure, {"none", "mask", "deactivate"}),
         policy("vmf_authorization_method", c.vmf_authorization_method, {"none", "hook"})}));
    return c;
}

Result<Config> Config::from_text(std::string_view text) { return toml::read(text, from_toml); }

std::optional<Config> Config::load() {
    // The first path is relative, so it depends on the working directory of the process.
    for (const auto* path : {"velmora.conf", "/etc/velmora.conf"}) {
        // One that is too large to read is passed over like one that cannot be read.
        const auto content = toml::read_file(path);
        if (!content) continue;
        if (auto config = from_text(*content)) return *std::move(config);
        // A file that was read but has a fault ends the search, so the one in /etc never stands in
        // for a broken local one. The fault itself is not reported.
        break;
    }
    return std::nullopt;
}

}  // namespace velmora
