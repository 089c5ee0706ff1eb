/*
 * Turns JSON values into text by walking them depth first and appending to one string. Arrays and
 * objects go back through the same put overloads for their items. The walk can stop once the text
 * passes a limit, or empty the string into a sink as it goes. A stopped walk leaves broken JSON,
 * so limited results are checked for length before they are returned.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>

#include "util/json.h"

namespace velmora::json {
namespace {

/// The fewest digits that read back as `magnitude`, laid out as every verifier of our signatures
/// lays them out: 100.0, 12.5, 0.00001, 1e16, 1.5e-7.
std::string magnitude_text(double magnitude) {
    // At most 23 characters are needed: 17 digits, a point and an exponent such as e-308.
    char buffer[32];
    const std::string_view scientific(
        buffer,
        std::to_chars(buffer, std::end(buffer), magnitude, std::chars_format::scientific).ptr);
    const auto mantissa = scientific.substr(0, scientific.find('e'));
    auto exponent_text = scientific.substr(mantissa.size() + 1);
    // from_chars takes a minus sign but no plus, so the "+16" of 1e+16 has to lose its sign first.
    if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exponent_text.begin(), exponent_text.end(), exponent);

    if (exponent < -5 || exponent > 15) return fmt::format("{}e{}", mantissa, exponent);

    std::string digits(mantissa);
    std::erase(digits, '.');
    if (exponent < 0) {
        // For 1e-05 the exponent is -5, so four zeros and the digit 1 follow the point: 0.00001.
        return "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }

    const auto whole = static_cast<std::size_t>(exponent) + 1;
    // Pads so that a digit always follows the point. For 100 the digits are "1" and whole is 3, so
    // "1000" becomes 100.0; for 12.5, "125" is long enough already.
    if (digits.size() <= whole) digits.resize(whole + 1, '0');
    return digits.insert(whole, 1, '.');
}

class Writer {
public:
    enum class Layout { Compact, Pretty };

    /// Stops soon after the text grows past `limit`, so that what a deep document spreads to in
    /// its pretty layout is never held whole.
    template <class Item>
    static std::string write(const Item& item, Layout layout, std::size_t limit = SIZE_MAX) {
        Writer writer(layout, limit);
        writer.put(item);
        return std::move(writer.text_);
    }

    static void write_to(const Value& value, const std::function<void(std::string_view)>& sink) {
        Writer writer(Layout::Pretty, SIZE_MAX);
        writer.sink_ = &sink;
        writer.put(value);
        sink(writer.text_);
    }

    static std::string write_without(const Object& object, std::string_view key) {
        Writer writer(Layout::Compact, SIZE_MAX);
        writer.text_ += '{';
        // The first member may be the one left out, so the comma depends on what was written, not
        // on position. Only members of this object are dropped; the same key deeper down stays.
        bool first = true;
        for (const Member& member : object.members()) {
            if (member.key == key) continue;
            if (!first) writer.text_ += ',';
            first = false;
            writer.put(member);
        }
        writer.text_ += '}';
        return std::move(writer.text_);
    }

private:
    Writer(Layout layout, std::size_t limit) : layout_(layout), limit_(limit) {}

    [[nodiscard]] bool full() const { return text_.size() > limit_; }

    // Runs only between items, so a piece can be longer than piece_size by a whole string.
    // Clearing the text also restarts the count that full() looks at, so a sink goes only with an
    // unlimited writer.
    void hand_on() {
        constexpr std::size_t piece_size = 65536;
        if (sink_ == nullptr || text_.size() < piece_size) return;
        (*sink_)(text_);
        text_.clear();
    }

    void put(const Value& value) {
        std::visit([this](const auto& data) { put(data); }, value.data());
    }

    void put(std::nullptr_t) { text_ += "null"; }
    void put(bool value) { text_ += value ? "true" : "false"; }
    void put(std::uint64_t value) { text_ += std::to_string(value); }
    void put(std::int64_t value) { text_ += std::to_string(value); }

    void put(double value) {
        // Only TOML has these.
        if (!std::isfinite(value)) {
            put(nullptr);
            return;
        }
        // Unlike a comparison with zero, this keeps the sign of negative zero, written as -0.0.
        if (std::signbit(value)) text_ += '-';
        text_ += magnitude_text(std::abs(value));
    }

    void put(const std::string& string) {
        text_ += '"';
        for (const char c : string) {
            // Checked for each character, so one huge string cannot run far past the limit. The
            // missing quote does no harm, as this text is thrown away.
            if (full()) return;
            put_escaped(c);
        }
        text_ += '"';
    }

    void put(const Member& member) {
        put(member.key);
        text_ += layout_ == Layout::Pretty ? ": " : ":";
        put(member.value);
    }

    void put(const Array& array) { put_all('[', array, ']'); }
    void put(const Object& object) { put_all('{', object.members(), '}'); }

    void put_escaped(char c) {
        switch (c) {
            case '"': text_ += "\\\""; break;
            case '\\': text_ += "\\\\"; break;
            case '\b': text_ += "\\b"; break;
            case '\f': text_ += "\\f"; break;
            case '\n': text_ += "\\n"; break;
            case '\r': text_ += "\\r"; break;
            case '\t': text_ += "\\t"; break;
            default:
                // Where char is signed, the bytes of a UTF-8 sequence are negative and would pass
                // for control characters without the cast.
                if (const auto byte = static_cast<unsigned char>(c); byte < 0x20) {
                    text_ += fmt::format("\\u{:04x}", byte);
                } else {
                    text_ += c;
                }
        }
    }

    template <class Item>
    void put_all(char open, const std::vector<Item>& items, char close) {
        text_ += open;
        ++level_;
        for (const Item& item : items) {
            if (full()) return;
            hand_on();
            // Tells the first item by its address, so the loop must bind references and not
            // copies.
            if (&item != items.data()) text_ += ',';
            break_line();
            put(item);
        }
        --level_;
        // The level is already lowered, so the bracket lines up with the line that opened it. An
        // empty list stays [] on one line.
        if (!items.empty()) break_line();
        text_ += close;
    }

    void break_line() {
        if (layout_ == Layout::Pretty) text_.append(1, '\n').append(2 * level_, ' ');
    }

    Layout layout_;
    std::size_t limit_;
    const std::function<void(std::string_view)>* sink_ = nullptr;
    std::size_t level_ = 0;
    std::string text_;
};

template <class Item>
std::optional<std::string> pretty_within(const Item& item, std::size_t limit) {
    auto text = Writer::write(item, Writer::Layout::Pretty, limit);
    // The writer stops only when the text is longer than the limit, so this also catches every
    // text cut short. One of exactly `limit` bytes is whole.
    if (text.size() > limit) return std::nullopt;
    return text;
}

}  // namespace

std::string compact(const Value& value) { return Writer::write(value, Writer::Layout::Compact); }

std::string compact(const Object& object) { return Writer::write(object, Writer::Layout::Compact); }

std::string pretty(const Value& value) { return Writer::write(value, Writer::Layout::Pretty); }

std::string compact_without(const Object& object, std::string_view key) {
    return Writer::write_without(object, key);
}

void pretty(const Value& value, const std::function<void(std::string_view)>& sink) {
    Writer::write_to(value, sink);
}

std::optional<std::string> pretty(const Value& value, std::size_t limit) {
    return pretty_within(value, limit);
}

std::optional<std::string> pretty(const Object& object, std::size_t limit) {
    return pretty_within(object, limit);
}

bool reads_back(std::string_view text) {
    return text.size() <= max_document_size && depth_of(text).has_value();
}

}  // namespace velmora::json
