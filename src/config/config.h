// velmora.conf. The tool uses only `keys`; the rest is for the boot flow, which reads the same
// file, and is validated here so that both agree on whether the file counts at all.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/record.h"

namespace velmora {

struct Timeout {
    /// Seconds, or -1 or "none" for no timeout.
    static record::Read<Timeout> from_toml(const json::Value& value);

    /// Absent means to wait forever; the default is not to wait.
    std::optional<std::chrono::seconds> duration = std::chrono::seconds(0);
};

enum class SolutionHashFailure { None, Delete };
enum class BootFailure { None, Mask, Deactivate };
enum class VmfAuthorizationMethod { None, Hook };
enum class PersistMode { None, All, Keeplist, Reformat };

struct ImageFSConfig {
    static record::Read<ImageFSConfig> from_toml(const json::Value& value);

    std::string dev;
    Timeout timeout;
};

struct DataFSConfig {
    static record::Read<DataFSConfig> from_toml(const json::Value& value);

    std::string dev;
    Timeout timeout;
    bool fsck = false;
    bool create = false;
};

struct RootFSConfig {
    static record::Read<RootFSConfig> from_toml(const json::Value& value);

    std::optional<std::string> rw_dev;
    std::optional<std::string> rw_size;
    PersistMode persist{};
    std::optional<std::string> seed_dir;
    std::optional<std::string> keep_list;
};

struct RunConfig {
    static record::Read<RunConfig> from_toml(const json::Value& value);

    std::optional<std::string> top;
    std::optional<std::string> pre_find_manifest;
    std::optional<std::string> pre_boot_manifest;
    std::optional<std::string> post_mountpoints;
    std::optional<std::string> pre_kexec;
    std::optional<std::string> post_kexec;
    std::optional<std::string> pre_switch_root;
    std::optional<std::string> filter;
    std::optional<std::string> no_valid_vmf;
    std::optional<std::string> boot_failure;
};

struct KernelConfig {
    static record::Read<KernelConfig> from_toml(const json::Value& value);

    std::optional<std::string> cmdline;
    std::optional<std::string> cmdline_append;
    std::optional<std::string> cmdline_allow;
    std::optional<std::string> cmdline_remove;
    std::optional<std::string> cmdline_replace;
};

struct Config {
    /// The first of ./velmora.conf and /etc/velmora.conf that can be read as text of at most
    /// `toml::max_text_size`. Nothing if neither can, or if that one has any fault.
    static std::optional<Config> load();

    static Result<Config> from_text(std::string_view text);
    static record::Read<Config> from_toml(const json::Value& value);

    std::optional<ImageFSConfig> imagefs;
    std::optional<DataFSConfig> datafs;
    std::optional<RootFSConfig> rootfs;
    std::optional<RunConfig> run;
    std::optional<KernelConfig> kernel;
    std::optional<bool> udev_disks;
    /// The path of a keys file.
    std::optional<std::string> keys;
    std::optional<bool> skip_vif_hash;
    std::optional<bool> skip_vmf_signature;
    std::optional<bool> shell_on_failure;
    std::optional<bool> reboot_on_failure;
    std::optional<bool> pre_hash_all_components;
    SolutionHashFailure solution_hash_failure{};
    BootFailure boot_failure{};
    VmfAuthorizationMethod vmf_authorization_method{};
};

}  // namespace velmora
