#pragma once
// Shared by both modules: a rounded, non-negative double to a signed 64-bit
// count, saturating instead of overflowing (a cast of a value >= 2^63 would be
// undefined behaviour).

namespace common {

inline long long saturating_llong(double non_negative_integral) {
    constexpr double two_pow_63 = 9223372036854775808.0;
    if (!(non_negative_integral < two_pow_63)) {
        return 9223372036854775807LL;
    }
    return static_cast<long long>(non_negative_integral);
}

}  // namespace common
