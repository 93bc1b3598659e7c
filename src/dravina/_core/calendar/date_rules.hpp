// The calendar's date rules: plain C++ over year/month/day numbers, no
// Python. The binding (trading.cpp) takes the numbers out of date and time
// objects and uses these for the plain-date fast paths.
#pragma once

namespace date_rules {

// Year, month and day packed so that integer order is calendar order.
constexpr long day_key(int y, int m, int d) { return (static_cast<long>(y) << 9) | (m << 5) | d; }

// A time of day in microseconds, so that integer order is time order.
constexpr long long time_key(int h, int m, int s, int us) {
    return ((static_cast<long long>(h) * 60 + m) * 60 + s) * 1000000LL + us;
}

// The comparison operators, numbered as the interpreter numbers them.
enum Op { LT = 0, LE = 1, EQ = 2, NE = 3, GT = 4, GE = 5 };

constexpr bool compare(long long a, long long b, int op) {
    switch (op) {
        case LT:
            return a < b;
        case LE:
            return a <= b;
        case GT:
            return a > b;
        case GE:
            return a >= b;
        case EQ:
            return a == b;
        default:
            return a != b;
    }
}

// 0 for Monday to 6 for Sunday, for a proleptic Gregorian date.
constexpr int weekday_of(int y, int m, int d) {
    constexpr int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (m < 3) y -= 1;
    int sunday_first = (y + y / 4 - y / 100 + y / 400 + offsets[m - 1] + d) % 7;
    return (sunday_first + 6) % 7;
}

// Weekdays (Monday to Friday) are the candidate trading days.
constexpr bool is_weekday(int y, int m, int d) { return weekday_of(y, m, d) < 5; }

// The fallback rule on a packed day: a weekday not in the holiday table.
template <class Keys>
constexpr bool fallback_is_trading_day(long key, bool weekday, const Keys& holiday_keys) {
    if (!weekday) return false;
    for (long k : holiday_keys)
        if (k == key) return false;
    return true;
}

static_assert(weekday_of(2024, 1, 1) == 0 && weekday_of(2000, 2, 29) == 1 && weekday_of(2025, 1, 26) == 6);

}  // namespace date_rules
