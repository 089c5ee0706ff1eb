#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "util/json.h"

namespace velmora::json {
namespace {

/// Feeds the text to the library's lexer, and notes the last character that it has read. Whitespace
/// does not count, since the lexer looks one character past a number.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    TrackingIterator(const char* next, Position& last_read) : next_(next), last_read_(&last_read) {}

    // Outside a string the lexer would take a NUL for the end of the text, and it would skip a
    // byte-order mark. Show it a character in their place that is wrong wherever it stands. In a
    // string it reports a NUL as the control character that it is.
    char operator*() const {
        const bool at_start = here_.line == 1 && here_.column == 0;
        const bool hidden = (*next_ == '\0' && !in_string_) || (at_start && *next_ == '\xef');
        return hidden ? '\x01' : *next_;
    }

    TrackingIterator& operator++() {
        const char read = *next_++;
        here_ = read == '\n' ? Position{here_.line + 1, 0} : Position{here_.line, here_.column + 1};
        if (read != ' ' && read != '\n' && read != '\r' && read != '\t') *last_read_ = here_;
        // Of the characters of an escape, only the one after the backslash can be a quotation mark.
        if (escaped_) {
            escaped_ = false;
        } else if (read == '"') {
            in_string_ = !in_string_;
        } else {
            escaped_ = in_string_ && read == '\\';
        }
        return *this;
    }

    bool operator==(const TrackingIterator& other) const { return next_ == other.next_; }

private:
    const char* next_;
    Position here_{.line = 1};
    Position* last_read_;
    bool in_string_ = false;
    bool escaped_ = false;
};

/// The library's reason for a syntax error, without its position and without the text it quotes.
std::string_view reason_of(std::string_view what) {
    constexpr std::string_view lead = " - ";
    what = what.substr(0, what.find("; last read"));
    const auto start = what.find(lead);
    return start != std::string_view::npos ? what.substr(start + lead.size()) : "syntax error";
}

/// Runs the library's parser over a text and words its faults. The depth is checked here, before
/// the library's own recursion could exhaust the stack.
class Reader : public nlohmann::json::json_sax_t {
public:
    bool parse_error(std::size_t /*offset*/, const std::string& /*token*/,
                     const nlohmann::json::exception& error) final {
        constexpr int number_overflow = 406;
        if (done_) {
            failure_ = "trailing characters";
        } else if (error.id == number_overflow) {
            failure_ = "number out of range";
        } else {
            failure_ = reason_of(error.what());
        }
        return false;
    }

    bool binary(binary_t& /*value*/) final { return false; }

protected:
    Result<> run(std::string_view text) {
        if (nlohmann::json::sax_parse(TrackingIterator(text.begin(), position_),
                                      TrackingIterator(text.end(), position_), this) &&
            done_) {
            return {};
        }
        return fail(error_at(failure_, position_));
    }

    /// Whether another container may open inside those that are open.
    bool may_open(std::size_t open) {
        if (open < max_depth) return true;
        failure_ = "recursion limit exceeded";
        return false;
    }

    /// Once the outermost value is whole, anything but whitespace is a fault of its own.
    void note_done(std::size_t open) { done_ = open == 0; }

    Position position_{.line = 1};

private:
    bool done_ = false;
    std::string failure_;
};

/// How many elements or members each array and object has, in the order in which they open, from
/// a glance at the brackets, commas and quotation marks alone: it takes a small part of the time
/// that the reader takes. The tree is then built with exactly the room that each container needs,
/// since the slack that growing by doubling leaves can make a tree twice as large. The counts are
/// exact for a text that the reader takes. For one that it refuses they may be wrong, which costs
/// only room that is set aside and never written. The glance stops where the reader would refuse a
/// container as too deep.
std::vector<std::uint32_t> sizes_of(std::string_view text) {
    // Four bytes a container, grown as they are found: the room that growing leaves over is never
    // written, and the kernel counts no memory for it, where counting first would read the text
    // twice more.
    std::vector<std::uint32_t> sizes;
    std::array<std::uint32_t, max_depth> open{};
    std::size_t depth = 0;
    // Whether the next character that is not whitespace begins an element or a member.
    bool starting = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char here = text[at];
        if (here == ' ' || here == '\n' || here == '\r' || here == '\t') continue;
        if (starting && here != ']' && here != '}') ++sizes[open[depth - 1]];
        starting = false;
        switch (here) {
            case '[':
            case '{':
                if (depth == max_depth) return sizes;
                open[depth++] = static_cast<std::uint32_t>(sizes.size());
                sizes.push_back(0);
                starting = true;
                break;
            case ']':
            case '}':
                if (depth == 0) return sizes;
                --depth;
                break;
            case ',': starting = depth > 0; break;
            case '"':
                // To the quotation mark that ends it: one that an odd run of backslashes escapes
                // does not.
                for (;;) {
                    at = text.find('"', at + 1);
                    if (at == std::string_view::npos) return sizes;
                    std::size_t escapes = 0;
                    while (text[at - 1 - escapes] == '\\') ++escapes;
                    if (escapes % 2 == 0) break;
                }
                break;
            default: break;
        }
    }
    return sizes;
}

/// Reads a text through and gives how many arrays and objects stand inside one another at the
/// deepest, without building its tree.
class DepthReader final : public Reader {
public:
    Result<std::size_t> depth_of(std::string_view text) {
        TRY(run(text));
        return depth_;
    }

    bool null() override { return scalar(); }
    bool boolean(bool /*value*/) override { return scalar(); }
    bool number_unsigned(std::uint64_t /*value*/) override { return scalar(); }
    bool number_integer(std::int64_t /*value*/) override { return scalar(); }
    bool number_float(double /*value*/, const std::string& /*text*/) override { return scalar(); }
    bool string(std::string& /*value*/) override { return scalar(); }

    bool start_array(std::size_t /*size*/) override { return open(); }
    bool end_array() override { return close(); }
    bool start_object(std::size_t /*size*/) override { return open(); }
    bool key(std::string& /*key*/) override { return true; }
    bool end_object() override { return close(); }

private:
    bool scalar() {
        note_done(open_);
        return true;
    }

    bool open() {
        if (!may_open(open_)) return false;
        depth_ = std::max(depth_, ++open_);
        return true;
    }

    bool close() {
        note_done(--open_);
        return true;
    }

    std::size_t open_ = 0;
    std::size_t depth_ = 0;
};

class TreeBuilder final : public Reader {
public:
    TreeBuilder(std::vector<std::uint32_t> sizes, Repeats repeats)
        : sizes_(std::move(sizes)), repeats_(repeats) {}

    Result<Value> build(std::string_view text) {
        TRY(run(text));
        // A whole text holds exactly one value.
        if (!root_) return fail(ErrorKind::InvalidData);
        return *std::move(root_);
    }

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_unsigned(std::uint64_t value) override { return add(value); }
    // Called only for numbers with a minus sign, so a zero is "-0", which no integer can hold.
    bool number_integer(std::int64_t value) override { return value == 0 ? add(-0.0) : add(value); }
    bool number_float(double value, const std::string& /*text*/) override { return add(value); }
    bool string(std::string& value) override { return add(std::move(value)); }

    bool start_array(std::size_t /*size*/) override {
        if (!may_open(open_.size())) return false;
        open_.emplace_back().elements.reserve(next_size());
        return true;
    }
    bool end_array() override { return add(std::move(close().elements)); }

    bool start_object(std::size_t /*size*/) override {
        if (!may_open(open_.size())) return false;
        open_.emplace_back().members.reserve(next_size());
        return true;
    }
    bool key(std::string& key) override {
        open_.back().members.push_back({.key = std::move(key), .key_position = position_});
        return true;
    }
    bool end_object() override { return add(Object(std::move(close().members), repeats_)); }

private:
    /// An array or object that is not closed yet. An object gets a key before any value.
    struct Container {
        Array elements;
        std::vector<Member> members;
    };

    /// None past the last count, which only a text that the reader refuses can reach.
    std::uint32_t next_size() { return next_ < sizes_.size() ? sizes_[next_++] : 0; }

    Container close() {
        Container innermost = std::move(open_.back());
        open_.pop_back();
        return innermost;
    }

    bool add(Value value) {
        value.position = position_;
        if (open_.empty()) {
            root_ = std::move(value);
        } else if (open_.back().members.empty()) {
            open_.back().elements.push_back(std::move(value));
        } else {
            open_.back().members.back().value = std::move(value);
        }
        note_done(open_.size());
        return true;
    }

    std::vector<std::uint32_t> sizes_;
    std::size_t next_ = 0;
    Repeats repeats_;
    std::vector<Container> open_;
    std::optional<Value> root_;
};

}  // namespace

namespace {

Result<> check_size(std::string_view text) {
    if (text.size() <= max_document_size) return {};
    return fail("The document is larger than {} MiB", max_document_size >> 20U);
}

}  // namespace

Result<Value> parse(std::string_view text, Repeats repeats) {
    TRY(check_size(text));
    return TreeBuilder(sizes_of(text), repeats).build(text);
}

Result<std::size_t> depth_of(std::string_view text) {
    TRY(check_size(text));
    return DepthReader().depth_of(text);
}

Error error_at(std::string_view message, Position position) {
    return Error(fmt::format("{} at line {} column {}", message, position.line, position.column));
}

}  // namespace velmora::json
