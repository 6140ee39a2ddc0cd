// Doubles nearest to the powers of ten 1e-85 .. 1e47, for the decimal conversion.
// Printed by freeform/tools/gen_pow10_table.py, which rounds each exact power with integer
// arithmetic (/usr/bin/python3 freeform/tools/gen_pow10_table.py > freeform/pow10_table_impl.h);
// freeform/tests/pow10_table_test.cpp re-checks each entry against the exact power.
#pragma once

namespace freeform::detail {

inline constexpr int pow10_min = -85;
inline constexpr int pow10_max = 47;

inline constexpr double pow10_table[pow10_max - pow10_min + 1] = {
    0x1.8ddbcc7f40ba6p-283,  // 1e-85
    0x1.f152bf9f10e90p-280,  // 1e-84
    0x1.36d3b7c36a91ap-276,  // 1e-83
    0x1.8488a5b445360p-273,  // 1e-82
    0x1.e5aacf2156838p-270,  // 1e-81
    0x1.2f8ac174d6123p-266,  // 1e-80
    0x1.7b6d71d20b96cp-263,  // 1e-79
    0x1.da48ce468e7c7p-260,  // 1e-78
    0x1.286d80ec190dcp-256,  // 1e-77
    0x1.7288e1271f513p-253,  // 1e-76
    0x1.cf2b1970e7258p-250,  // 1e-75
    0x1.217aefe690777p-246,  // 1e-74
    0x1.69d9abe034955p-243,  // 1e-73
    0x1.c45016d841baap-240,  // 1e-72
    0x1.1ab20e472914ap-236,  // 1e-71
    0x1.615e91d8f359dp-233,  // 1e-70
    0x1.b9b6364f30304p-230,  // 1e-69
    0x1.1411e1f17e1e3p-226,  // 1e-68
    0x1.59165a6ddda5bp-223,  // 1e-67
    0x1.af5bf109550f2p-220,  // 1e-66
    0x1.0d9976a5d5297p-216,  // 1e-65
    0x1.50ffd44f4a73dp-213,  // 1e-64
    0x1.a53fc9631d10dp-210,  // 1e-63
    0x1.0747ddddf22a8p-206,  // 1e-62
    0x1.4919d5556eb52p-203,  // 1e-61
    0x1.9b604aaaca626p-200,  // 1e-60
    0x1.011c2eaabe7d8p-196,  // 1e-59
    0x1.41633a556e1cep-193,  // 1e-58
    0x1.91bc08eac9a41p-190,  // 1e-57
    0x1.f62b0b257c0d2p-187,  // 1e-56
    0x1.39dae6f76d883p-183,  // 1e-55
    0x1.8851a0b548ea4p-180,  // 1e-54
    0x1.ea6608e29b24dp-177,  // 1e-53
    0x1.327fc58da0f70p-173,  // 1e-52
    0x1.7f1fb6f10934cp-170,  // 1e-51
    0x1.dee7a4ad4b81fp-167,  // 1e-50
    0x1.2b50c6ec4f313p-163,  // 1e-49
    0x1.7624f8a762fd8p-160,  // 1e-48
    0x1.d3ae36d13bbcep-157,  // 1e-47
    0x1.244ce242c5561p-153,  // 1e-46
    0x1.6d601ad376ab9p-150,  // 1e-45
    0x1.c8b8218854567p-147,  // 1e-44
    0x1.1d7314f534b61p-143,  // 1e-43
    0x1.64cfda3281e39p-140,  // 1e-42
    0x1.be03d0bf225c7p-137,  // 1e-41
    0x1.16c262777579cp-133,  // 1e-40
    0x1.5c72fb1552d83p-130,  // 1e-39
    0x1.b38fb9daa78e4p-127,  // 1e-38
    0x1.1039d428a8b8fp-123,  // 1e-37
    0x1.54484932d2e72p-120,  // 1e-36
    0x1.a95a5b7f87a0fp-117,  // 1e-35
    0x1.09d8792fb4c49p-113,  // 1e-34
    0x1.4c4e977ba1f5cp-110,  // 1e-33
    0x1.9f623d5a8a733p-107,  // 1e-32
    0x1.039d665896880p-103,  // 1e-31
    0x1.4484bfeebc2a0p-100,  // 1e-30
    0x1.95a5efea6b347p-97,  // 1e-29
    0x1.fb0f6be506019p-94,  // 1e-28
    0x1.3ce9a36f23c10p-90,  // 1e-27
    0x1.8c240c4aecb14p-87,  // 1e-26
    0x1.ef2d0f5da7dd9p-84,  // 1e-25
    0x1.357c299a88ea7p-80,  // 1e-24
    0x1.82db34012b251p-77,  // 1e-23
    0x1.e392010175ee6p-74,  // 1e-22
    0x1.2e3b40a0e9b4fp-70,  // 1e-21
    0x1.79ca10c924223p-67,  // 1e-20
    0x1.d83c94fb6d2acp-64,  // 1e-19
    0x1.2725dd1d243acp-60,  // 1e-18
    0x1.70ef54646d497p-57,  // 1e-17
    0x1.cd2b297d889bcp-54,  // 1e-16
    0x1.203af9ee75616p-50,  // 1e-15
    0x1.6849b86a12b9bp-47,  // 1e-14
    0x1.c25c268497682p-44,  // 1e-13
    0x1.19799812dea11p-40,  // 1e-12
    0x1.5fd7fe1796495p-37,  // 1e-11
    0x1.b7cdfd9d7bdbbp-34,  // 1e-10
    0x1.12e0be826d695p-30,  // 1e-9
    0x1.5798ee2308c3ap-27,  // 1e-8
    0x1.ad7f29abcaf48p-24,  // 1e-7
    0x1.0c6f7a0b5ed8dp-20,  // 1e-6
    0x1.4f8b588e368f1p-17,  // 1e-5
    0x1.a36e2eb1c432dp-14,  // 1e-4
    0x1.0624dd2f1a9fcp-10,  // 1e-3
    0x1.47ae147ae147bp-7,  // 1e-2
    0x1.999999999999ap-4,  // 1e-1
    0x1.0000000000000p+0,  // 1e0
    0x1.4000000000000p+3,  // 1e1
    0x1.9000000000000p+6,  // 1e2
    0x1.f400000000000p+9,  // 1e3
    0x1.3880000000000p+13,  // 1e4
    0x1.86a0000000000p+16,  // 1e5
    0x1.e848000000000p+19,  // 1e6
    0x1.312d000000000p+23,  // 1e7
    0x1.7d78400000000p+26,  // 1e8
    0x1.dcd6500000000p+29,  // 1e9
    0x1.2a05f20000000p+33,  // 1e10
    0x1.74876e8000000p+36,  // 1e11
    0x1.d1a94a2000000p+39,  // 1e12
    0x1.2309ce5400000p+43,  // 1e13
    0x1.6bcc41e900000p+46,  // 1e14
    0x1.c6bf526340000p+49,  // 1e15
    0x1.1c37937e08000p+53,  // 1e16
    0x1.6345785d8a000p+56,  // 1e17
    0x1.bc16d674ec800p+59,  // 1e18
    0x1.158e460913d00p+63,  // 1e19
    0x1.5af1d78b58c40p+66,  // 1e20
    0x1.b1ae4d6e2ef50p+69,  // 1e21
    0x1.0f0cf064dd592p+73,  // 1e22
    0x1.52d02c7e14af6p+76,  // 1e23
    0x1.a784379d99db4p+79,  // 1e24
    0x1.08b2a2c280291p+83,  // 1e25
    0x1.4adf4b7320335p+86,  // 1e26
    0x1.9d971e4fe8402p+89,  // 1e27
    0x1.027e72f1f1281p+93,  // 1e28
    0x1.431e0fae6d721p+96,  // 1e29
    0x1.93e5939a08ceap+99,  // 1e30
    0x1.f8def8808b024p+102,  // 1e31
    0x1.3b8b5b5056e17p+106,  // 1e32
    0x1.8a6e32246c99cp+109,  // 1e33
    0x1.ed09bead87c03p+112,  // 1e34
    0x1.3426172c74d82p+116,  // 1e35
    0x1.812f9cf7920e3p+119,  // 1e36
    0x1.e17b84357691bp+122,  // 1e37
    0x1.2ced32a16a1b1p+126,  // 1e38
    0x1.78287f49c4a1dp+129,  // 1e39
    0x1.d6329f1c35ca5p+132,  // 1e40
    0x1.25dfa371a19e7p+136,  // 1e41
    0x1.6f578c4e0a061p+139,  // 1e42
    0x1.cb2d6f618c879p+142,  // 1e43
    0x1.1efc659cf7d4cp+146,  // 1e44
    0x1.66bb7f0435c9ep+149,  // 1e45
    0x1.c06a5ec5433c6p+152,  // 1e46
    0x1.18427b3b4a05cp+156,  // 1e47
};

// The double nearest to 10^j, pow10_min <= j <= pow10_max.
constexpr double pow10(int j) noexcept { return pow10_table[j - pow10_min]; }

}  // namespace freeform::detail
