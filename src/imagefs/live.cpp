#include "imagefs/live.h"

#include "util/file.h"
#include "util/text.h"

namespace velmora::manifests {

Result<std::optional<std::string>> live_manifest_name() {
    // As bytes: a stray one in some other parameter must not cost the live manifest its protection.
    const auto command_line =
        TRY(util::read_file("/proc/cmdline"), "Failed to read kernel command line");
    constexpr std::string_view prefix = "vmf=";
    for (const auto word : util::words(command_line)) {
        if (word == "vmf") return std::string();
        if (word.starts_with(prefix)) return std::string(word.substr(prefix.size()));
    }
    return std::nullopt;
}

std::string live_manifest_name_or_empty() {
    return live_manifest_name().value_or(std::nullopt).value_or("");
}

}  // namespace velmora::manifests
