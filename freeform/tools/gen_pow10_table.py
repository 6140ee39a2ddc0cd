#!/usr/bin/python3
"""Prints freeform/pow10_table_impl.h: the doubles nearest to 10^j, rounded from the exact
power with integer arithmetic (round half to even), so no floating-point library is involved.

    /usr/bin/python3 freeform/tools/gen_pow10_table.py > freeform/pow10_table_impl.h
"""

POW10_MIN = -85
POW10_MAX = 47


def nearest_double(num, den):
    """(mantissa, exponent) of the double nearest to num/den > 0, a normal number:
    num/den ~ mantissa * 2^exponent with 2^52 <= mantissa < 2^53."""
    e = num.bit_length() - den.bit_length() - 53
    while True:
        scaled_num = num << -e if e < 0 else num
        scaled_den = den << e if e > 0 else den
        q, r = divmod(scaled_num, scaled_den)
        if q < 1 << 52:
            e -= 1
        elif q >= 1 << 53:
            e += 1
        else:
            break
    twice = 2 * r
    if twice > scaled_den or (twice == scaled_den and q & 1):
        q += 1
    if q == 1 << 53:
        q >>= 1
        e += 1
    return q, e


def hex_literal(mantissa, exponent):
    return "0x1.%013xp%+d" % (mantissa - (1 << 52), exponent + 52)


def main():
    lines = [
        "// Doubles nearest to the powers of ten 1e%d .. 1e%d, for the decimal conversion." % (POW10_MIN, POW10_MAX),
        "// Printed by freeform/tools/gen_pow10_table.py, which rounds each exact power with integer",
        "// arithmetic (/usr/bin/python3 freeform/tools/gen_pow10_table.py > freeform/pow10_table_impl.h);",
        "// freeform/tests/pow10_table_test.cpp re-checks each entry against the exact power.",
        "#pragma once",
        "",
        "namespace freeform::detail {",
        "",
        "inline constexpr int pow10_min = %d;" % POW10_MIN,
        "inline constexpr int pow10_max = %d;" % POW10_MAX,
        "",
        "inline constexpr double pow10_table[pow10_max - pow10_min + 1] = {",
    ]
    for j in range(POW10_MIN, POW10_MAX + 1):
        num, den = (10 ** j, 1) if j >= 0 else (1, 10 ** -j)
        lines.append("    %s,  // 1e%d" % (hex_literal(*nearest_double(num, den)), j))
    lines += [
        "};",
        "",
        "// The double nearest to 10^j, pow10_min <= j <= pow10_max.",
        "constexpr double pow10(int j) noexcept { return pow10_table[j - pow10_min]; }",
        "",
        "}  // namespace freeform::detail",
    ]
    print("\n".join(lines))


if __name__ == "__main__":
    main()
