#include "json/manifest_id.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <tuple>

namespace velmora {
namespace {

constexpr std::size_t max_nodes = 1024;
constexpr std::size_t read_step = 65536;
/// What velmora takes of a document, so that every manifest that it writes or accepts can be
/// judged, while a hostile input costs a device at boot no more than this.
constexpr std::size_t max_input_size = std::size_t{4} << 20U;

struct free_memory {
    void operator()(char* memory) const { std::free(memory); }
};

/// Memory from the C library's allocator.
using c_text = std::unique_ptr<char, free_memory>;

/// Leaves all of standard input in `text`, with a NUL after it. Gives null, or what went wrong. An
/// input larger than `max_input_size` is refused as soon as it has grown past it.
const char* read_input(c_text& text) {
    for (std::size_t length = 0;; length += read_step) {
        auto* grown = static_cast<char*>(std::realloc(text.get(), length + read_step));
        if (grown == nullptr) return "Memory allocation error";
        std::ignore = text.release();
        text.reset(grown);

        const std::size_t count = std::fread(grown + length, 1, read_step, stdin);
        if (length + count > max_input_size) return "stdin holds a document larger than 4 MiB";
        if (count == read_step) continue;
        grown[length + count] = '\0';
        return std::ferror(stdin) != 0 ? "Failure reading stdin" : nullptr;
    }
}

const char* id_in_oem_of(const json_node* holder) {
    const json_node* id = json_find_member(json_find_member(holder, "oem"), "manifestId");
    return id != nullptr && id->type == json_type::string ? id->text : nullptr;
}

}  // namespace

int conclude(int status, const char* message) {
    std::ignore = std::fprintf(stderr, "%s\n", message);
    return status;
}

const char* manifest_id_of(const json_node* root) {
    const char* unsigned_id = id_in_oem_of(json_find_member(root, "meta"));
    return unsigned_id != nullptr ? unsigned_id : id_in_oem_of(root);
}

int judge_manifest_id(int (*judge)(const char* id)) {
    // The caller goes by our exit status, so a closed pipe must not replace it with a signal.
    std::ignore = std::signal(SIGPIPE, SIG_IGN);

    c_text text;
    if (const char* failure = read_input(text)) return conclude(exit_error, failure);
    json_node nodes[max_nodes];
    const json_node* root = json_parse(text.get(), nodes);
    if (root == nullptr) return conclude(exit_error, "Error parsing JSON");
    return judge(manifest_id_of(root));
}

}  // namespace velmora
