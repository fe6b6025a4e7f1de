/*
 * Parses a date-time strictly from left to right with one shared position that the small readers
 * move forward. Each field is range-checked as soon as it is read, and the first mismatch ends the
 * parse with no value. Once the whole text is consumed, the date becomes a day count, the time and
 * offset are added as seconds, and the milliseconds come last.
 */
#include "common/time/rfc3339.h"

namespace zarn::common {

namespace {

// Reads exactly `count` decimal digits at `position`.
std::optional<int> digits(std::string_view text, std::size_t& position, std::size_t count)
{
    if (position + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t index = 0; index < count; ++index) {
        char const c = text[position + index];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // Moves only after all the digits have passed, so a failed read leaves the position alone.
    position += count;
    return value;
}

bool expect(std::string_view text, std::size_t& position, char wanted)
{
    if (position >= text.size() || text[position] != wanted)
        return false;
    ++position;
    return true;
}

bool is_leap_year(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month)
{
    // The month must already be within 1 to 12, as it indexes the table.
    constexpr int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end.
    year -= month <= 2;
    // Rounds down for negative years too: January of year 0 becomes year -1, era -1, year_of_era
    // 399.
    std::int64_t const era = (year >= 0 ? year : year - 399) / 400;
    auto const year_of_era = static_cast<unsigned>(year - era * 400);
    // Five months from March on have 153 days, and the division spreads them as 31, 30, 31, 30,
    // 31.
    unsigned const day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    unsigned const day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era of 400 years has 146097 days. 1970-01-01 gives era 4, year 369 and day 306, so 584388
    // + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

}

std::optional<std::int64_t> parse_rfc3339_unix_ms(std::string_view text)
{
    std::size_t position = 0;
    auto const year = digits(text, position, 4);
    if (!year || !expect(text, position, '-'))
        return std::nullopt;
    auto const month = digits(text, position, 2);
    if (!month || *month < 1 || *month > 12 || !expect(text, position, '-'))
        return std::nullopt;
    auto const day = digits(text, position, 2);
    if (!day || *day < 1 || *day > days_in_month(*year, *month))
        return std::nullopt;
    if (position >= text.size() || (text[position] != 'T' && text[position] != 't' && text[position] != ' '))
        return std::nullopt;
    ++position;
    auto const hour = digits(text, position, 2);
    if (!hour || *hour > 23 || !expect(text, position, ':'))
        return std::nullopt;
    auto const minute = digits(text, position, 2);
    if (!minute || *minute > 59 || !expect(text, position, ':'))
        return std::nullopt;
    auto const second = digits(text, position, 2);
    if (!second || *second > 60)
        return std::nullopt;
    int millisecond = 0;
    if (position < text.size() && text[position] == '.') {
        ++position;
        std::size_t const start = position;
        // Digits past the third are consumed but not counted: ".1259" gives 125.
        while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
            if (position - start < 3)
                millisecond = millisecond * 10 + (text[position] - '0');
            ++position;
        }
        if (position == start)
            return std::nullopt;
        // Scales short fractions up: ".5" was read as 5 and becomes 500.
        for (std::size_t taken = position - start; taken < 3; ++taken)
            millisecond *= 10;
    }
    int offset_minutes = 0;
    if (position >= text.size())
        return std::nullopt;
    char const sign = text[position++];
    if (sign == '+' || sign == '-') {
        auto const offset_hour = digits(text, position, 2);
        if (!offset_hour || *offset_hour > 23 || !expect(text, position, ':'))
            return std::nullopt;
        auto const offset_minute = digits(text, position, 2);
        if (!offset_minute || *offset_minute > 59)
            return std::nullopt;
        // Local time is ahead of UTC for "+", so the offset is subtracted below: 12:30+02:00 is
        // 10:30 UTC.
        offset_minutes = (*offset_hour * 60 + *offset_minute) * (sign == '-' ? -1 : 1);
    } else if (sign != 'Z' && sign != 'z') {
        return std::nullopt;
    }
    if (position != text.size())
        return std::nullopt;
    std::int64_t const days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    std::int64_t const seconds = days * 86'400 + *hour * 3'600 + *minute * 60 + *second - offset_minutes * 60;
    // The fraction counts forward before 1970 too: 23:59:59.250Z on 1969-12-31 is -1000 + 250 =
    // -750.
    return seconds * 1'000 + millisecond;
}

}
