// vos-manifest-blockcheck: rejects the manifest on standard input if its ID is on the block list.

#include <cstdio>
#include <string_view>
#include <tuple>

#include "json/manifest_id.h"

namespace velmora {
namespace {

constexpr const char* block_list_path = "/mnt/imagefs/vos/blockedManifests";

constexpr int exit_accepted = 0;
constexpr int exit_rejected = 20;

/// Compares the lines of a text with an ID as the text goes by, so a line of any length needs no
/// memory.
class LineMatcher {
public:
    explicit LineMatcher(std::string_view id) : id_(id) {}

    /// Gives true at the end of a line that is the ID, with or without one carriage return after
    /// it.
    bool feed(char c) {
        if (c == '\n') {
            const std::size_t length = length_ - (ends_in_return_ ? 1 : 0);
            const bool matched = same_ && length == id_.size();
            *this = LineMatcher(id_);
            return matched;
        }
        if (length_ < id_.size() && id_[length_] != c) same_ = false;
        ends_in_return_ = c == '\r';
        ++length_;
        return false;
    }

    /// The same for a last line that has no line feed.
    bool finish() { return length_ > 0 && feed('\n'); }

private:
    std::string_view id_;
    std::size_t length_ = 0;
    bool same_ = true;
    bool ends_in_return_ = false;
};

/// A list that cannot be read blocks nothing.
bool is_manifest_blocked(std::string_view id) {
    std::FILE* list = std::fopen(block_list_path, "re");
    if (list == nullptr) return false;
    LineMatcher matcher(id);
    int c = std::getc(list);
    while (c != EOF && !matcher.feed(static_cast<char>(c))) c = std::getc(list);
    std::ignore = std::fclose(list);
    return c != EOF || matcher.finish();
}

int check_id(const char* id) {
    if (id == nullptr) return conclude(exit_accepted, "manifestId property not found. Accepting.");
    if (is_manifest_blocked(id)) {
        return conclude(exit_rejected, "Manifest ID is blocked. Rejecting.");
    }
    return conclude(exit_accepted, "Manifest ID is not blocked");
}

}  // namespace
}  // namespace velmora

int main() { return velmora::judge_manifest_id(velmora::check_id); }
