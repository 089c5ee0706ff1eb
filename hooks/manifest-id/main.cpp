// vos-manifest-id: prints the ID of the manifest on standard input.

#include <cstdio>

#include "json/manifest_id.h"

namespace velmora {
namespace {

int print_id(const char* id) {
    if (id == nullptr) return conclude(exit_error, "manifestId property not found.");
    if (std::puts(id) == EOF || std::fclose(stdout) == EOF) {
        return conclude(exit_error, "Failure writing stdout");
    }
    return 0;
}

}  // namespace
}  // namespace velmora

int main() { return velmora::judge_manifest_id(velmora::print_id); }
