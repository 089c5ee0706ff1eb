/*
 * Converts between RFC 3339 text and a count of UTC seconds with nanoseconds beside it.
 * Timestamp::parse runs a Scanner through the text, with one scan function for each part in the
 * order in which the parts stand. The Scanner remembers a mismatch instead of reporting it at
 * once, so the parts are read without checks between them and the verdict falls in one place,
 * before a Timestamp is built.
 */
#include "util/timestamp.h"

#include <algorithm>

#include "util/text.h"

namespace velmora {
namespace {

namespace chrono = std::chrono;

constexpr std::uint32_t nanoseconds_per_second = 1'000'000'000;

/// Eats a text from the front. After the first mismatch its answers mean nothing.
class Scanner {
public:
    explicit Scanner(std::string_view text) : rest_(text) {}

    /// Takes the next character if it is one of these; else answers NUL.
    char accept(std::string_view choices) {
        if (rest_.empty() || !choices.contains(rest_.front())) return '\0';
        const char taken = rest_.front();
        rest_.remove_prefix(1);
        return taken;
    }

    // Unlike accept, makes a missing character a lasting mismatch that matched_all reports.
    char expect(std::string_view choices) {
        const char taken = accept(choices);
        matched_ = matched_ && taken != '\0';
        return taken;
    }

    // Takes exactly this many digits and checks only the upper bound. On a mismatch the NUL adds
    // -48 instead of a digit, which at five digits or fewer cannot overflow an int.
    int number(std::size_t digits, int maximum) {
        int value = 0;
        for (std::size_t i = 0; i < digits; ++i) value = value * 10 + (expect("0123456789") - '0');
        matched_ = matched_ && value <= maximum;
        return value;
    }

    [[nodiscard]] std::size_t digits_ahead() const {
        return static_cast<std::size_t>(std::ranges::find_if_not(rest_, util::is_digit) -
                                        rest_.begin());
    }

    [[nodiscard]] bool matched_all() const { return matched_ && rest_.empty(); }

private:
    std::string_view rest_;
    bool matched_ = true;
};

chrono::year_month_day scan_date(Scanner& in) {
    // An offset can push a year out of four digits, and what we write we must be able to read.
    const char sign = in.accept("+-");
    // A fifth digit needs a sign: "+10000-01-01" is read, while "10000-01-01" fails at the fifth
    // digit, where a hyphen is expected. The maximum stays inside the range of chrono::year, which
    // ends at 32767.
    const int year = in.number(sign != '\0' && in.digits_ahead() > 4 ? 5 : 4, 32000);
    in.expect("-");
    const int month = in.number(2, 12);
    in.expect("-");
    const int day = in.number(2, 31);
    return chrono::year(sign == '-' ? -year : year) / month / day;
}

chrono::minutes scan_hours_and_minutes(Scanner& in) {
    const chrono::hours hours(in.number(2, 23));
    in.expect(":");
    return hours + chrono::minutes(in.number(2, 59));
}

std::uint32_t scan_fraction(Scanner& in) {
    std::uint32_t nanoseconds = 0;
    std::uint32_t weight = nanoseconds_per_second;
    // The first digit weighs 100,000,000, so ".5" gives 500,000,000, and a point without a digit
    // is a mismatch. A tenth digit weighs 0, and the loop below swallows those after it, so the
    // rest is cut off, not rounded.
    do {
        weight /= 10;
        nanoseconds += weight * static_cast<std::uint32_t>(in.number(1, 9));
    } while (in.digits_ahead() > 0 && weight > 0);
    while (in.accept("0123456789") != '\0') {
    }
    return nanoseconds;
}

chrono::minutes scan_offset(Scanner& in) {
    if (in.accept("Zz") != '\0') return {};
    const bool behind = in.expect("+-") == '-';
    const auto offset = scan_hours_and_minutes(in);
    return behind ? -offset : offset;
}

std::string fraction_text(std::uint32_t nanoseconds) {
    if (nanoseconds == 0) return "";
    // 120,000,000 becomes ".120". Zero has to return earlier, as this trimming would leave it a
    // bare point.
    auto text = fmt::format(".{:09}", nanoseconds);
    while (text.ends_with("000")) text.resize(text.size() - 3);
    return text;
}

}  // namespace

Timestamp Timestamp::now() {
    const auto now = chrono::system_clock::now();
    // floor rounds down even before 1970, so the remainder is never negative and fits the unsigned
    // field.
    const auto whole = chrono::floor<chrono::seconds>(now);
    return {whole, static_cast<std::uint32_t>(chrono::nanoseconds(now - whole).count())};
}

Result<Timestamp> Timestamp::parse(std::string_view text) {
    Scanner in(text);
    const auto date = scan_date(in);
    in.expect("Tt ");
    const auto time = scan_hours_and_minutes(in);
    in.expect(":");
    const int second = in.number(2, 60);
    const std::uint32_t fraction = in.accept(".") != '\0' ? scan_fraction(in) : 0;
    const auto offset = scan_offset(in);
    // The scanner lets a month or day of 00 and a 30 February through; date.ok() refuses them
    // before the date is converted.
    if (!in.matched_all() || !date.ok()) return fail("not an RFC 3339 date and time");

    // Subtracting the offset gives UTC: 12:00+02:00 is 10:00. A leap second such as 23:59:60.5 is
    // kept as second 59 with 1,500,000,000 nanoseconds, which to_string turns back into 60.5.
    return Timestamp{chrono::sys_days(date) + time - offset + chrono::seconds(std::min(second, 59)),
                     fraction + (second == 60 ? nanoseconds_per_second : 0)};
}

std::string Timestamp::to_string() const {
    const auto midnight = chrono::floor<chrono::days>(seconds);
    const chrono::year_month_day date(midnight);
    const chrono::hh_mm_ss time(seconds - midnight);
    // Outside 0 to 9999 the year is written with a sign, which scan_date needs to read it back: -1
    // gives "-0001" and 10000 gives "+10000".
    const int year = static_cast<int>(date.year());
    return fmt::format(
        "{}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z",
        year >= 0 && year <= 9999 ? fmt::format("{:04}", year) : fmt::format("{:+05}", year),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        time.hours().count(), time.minutes().count(),
        time.seconds().count() + nanoseconds / nanoseconds_per_second,
        fraction_text(nanoseconds % nanoseconds_per_second));
}

}  // namespace velmora
