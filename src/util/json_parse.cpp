#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>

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

/// The first reading: how many elements or members each array and object has, in the order in
/// which they open. The tree is then built with exactly the room that each one needs, since the
/// slack that growing by doubling leaves can make a tree twice as large.
class Sizer final : public Reader {
public:
    Result<std::vector<std::uint32_t>> sizes_of(std::string_view text) {
        // At most one for each bracket and brace, which spares it the slack of growing.
        sizes_.reserve(static_cast<std::size_t>(std::ranges::count(text, '[') +
                                                std::ranges::count(text, '{')));
        TRY(run(text));
        return std::move(sizes_);
    }

    /// How many arrays and objects stand inside one another at the deepest.
    [[nodiscard]] std::size_t depth() const { return depth_; }

    bool null() override { return scalar(); }
    bool boolean(bool /*value*/) override { return scalar(); }
    bool number_unsigned(std::uint64_t /*value*/) override { return scalar(); }
    bool number_integer(std::int64_t /*value*/) override { return scalar(); }
    bool number_float(double /*value*/, const std::string& /*text*/) override { return scalar(); }
    bool string(std::string& /*value*/) override { return scalar(); }

    bool start_array(std::size_t /*size*/) override { return open(false); }
    bool end_array() override { return close(); }
    bool start_object(std::size_t /*size*/) override { return open(true); }
    bool key(std::string& /*key*/) override {
        ++sizes_[open_.back().index];
        return true;
    }
    bool end_object() override { return close(); }

private:
    struct Open {
        std::size_t index;
        bool object;
    };

    /// A value counts for an array; in an object its key has counted.
    void count() {
        if (!open_.empty() && !open_.back().object) ++sizes_[open_.back().index];
    }

    bool scalar() {
        count();
        note_done(open_.size());
        return true;
    }

    bool open(bool object) {
        if (!may_open(open_.size())) return false;
        count();
        open_.push_back({sizes_.size(), object});
        sizes_.push_back(0);
        depth_ = std::max(depth_, open_.size());
        return true;
    }

    bool close() {
        open_.pop_back();
        note_done(open_.size());
        return true;
    }

    std::vector<Open> open_;
    std::vector<std::uint32_t> sizes_;
    std::size_t depth_ = 0;
};

/// The second reading, which the first has shown to succeed.
class TreeBuilder final : public Reader {
public:
    TreeBuilder(std::span<const std::uint32_t> sizes, Repeats repeats)
        : sizes_(sizes), repeats_(repeats) {}

    Result<Value> build(std::string_view text) {
        TRY(run(text));
        // The first reading has shown that there is exactly one value.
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
        open_.emplace_back().elements.reserve(next_size());
        return true;
    }
    bool end_array() override { return add(std::move(close().elements)); }

    bool start_object(std::size_t /*size*/) override {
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

    std::uint32_t next_size() { return sizes_[next_++]; }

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

    std::span<const std::uint32_t> sizes_;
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
    const auto sizes = TRY(Sizer().sizes_of(text));
    return TreeBuilder(sizes, repeats).build(text);
}

Result<std::size_t> depth_of(std::string_view text) {
    TRY(check_size(text));
    Sizer sizer;
    TRY(sizer.sizes_of(text));
    return sizer.depth();
}

Error error_at(std::string_view message, Position position) {
    return Error(fmt::format("{} at line {} column {}", message, position.line, position.column));
}

}  // namespace velmora::json
