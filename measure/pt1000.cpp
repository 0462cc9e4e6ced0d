// The PT1000 table, the interpolation in it and the temperature text.
#include "link/display.h"
#include "link/uart.h"
#include "measure/timer.h"

extern "C" {

uint AD_R;
uint TMPNOW;
uchar T_F;

// Resistance of a PT1000 sensor in tenths of an ohm, one entry per degree from -50 to +200
// degree C (entry n is n - 50 degree C): the IEC 60751 Callendar-Van Dusen values rounded to the
// nearest unit, except +11, +124 and +138 degree C, which are one unit higher.
constexpr uint PT1000[251] = {
    8031, 8070, 8110, 8150, 8189, 8229, 8269, 8308, 8348, 8387,  // -50 .. -41
    8427, 8467, 8506, 8546, 8585, 8625, 8664, 8704, 8743, 8783,  // -40 .. -31
    8822, 8862, 8901, 8940, 8980, 9019, 9059, 9098, 9137, 9177,  // -30 .. -21
    9216, 9255, 9295, 9334, 9373, 9412, 9452, 9491, 9530, 9569,  // -20 .. -11
    9609, 9648, 9687, 9726, 9765, 9804, 9844, 9883, 9922, 9961,  // -10 .. -1
    10000, 10039, 10078, 10117, 10156, 10195, 10234, 10273, 10312, 10351,  // +0 .. +9
    10390, 10430, 10468, 10507, 10546, 10585, 10624, 10663, 10702, 10740,  // +10 .. +19
    10779, 10818, 10857, 10896, 10935, 10973, 11012, 11051, 11090, 11129,  // +20 .. +29
    11167, 11206, 11245, 11283, 11322, 11361, 11400, 11438, 11477, 11515,  // +30 .. +39
    11554, 11593, 11631, 11670, 11708, 11747, 11786, 11824, 11863, 11901,  // +40 .. +49
    11940, 11978, 12017, 12055, 12094, 12132, 12171, 12209, 12247, 12286,  // +50 .. +59
    12324, 12363, 12401, 12439, 12478, 12516, 12554, 12593, 12631, 12669,  // +60 .. +69
    12708, 12746, 12784, 12822, 12861, 12899, 12937, 12975, 13013, 13052,  // +70 .. +79
    13090, 13128, 13166, 13204, 13242, 13280, 13318, 13357, 13395, 13433,  // +80 .. +89
    13471, 13509, 13547, 13585, 13623, 13661, 13699, 13737, 13775, 13813,  // +90 .. +99
    13851, 13888, 13926, 13964, 14002, 14040, 14078, 14116, 14154, 14191,  // +100 .. +109
    14229, 14267, 14305, 14343, 14380, 14418, 14456, 14494, 14531, 14569,  // +110 .. +119
    14607, 14644, 14682, 14720, 14758, 14795, 14833, 14870, 14908, 14946,  // +120 .. +129
    14983, 15021, 15058, 15096, 15133, 15171, 15208, 15246, 15284, 15321,  // +130 .. +139
    15358, 15396, 15433, 15471, 15508, 15546, 15583, 15620, 15658, 15695,  // +140 .. +149
    15733, 15770, 15807, 15845, 15882, 15919, 15956, 15994, 16031, 16068,  // +150 .. +159
    16105, 16143, 16180, 16217, 16254, 16291, 16329, 16366, 16403, 16440,  // +160 .. +169
    16477, 16514, 16551, 16589, 16626, 16663, 16700, 16737, 16774, 16811,  // +170 .. +179
    16848, 16885, 16922, 16959, 16996, 17033, 17070, 17107, 17143, 17180,  // +180 .. +189
    17217, 17254, 17291, 17328, 17365, 17402, 17438, 17475, 17512, 17549,  // +190 .. +199
    17586,  // +200
};

}

namespace {

constexpr bool rises_by_36_to_40() {
    for (unsigned n = 1; n < 251; ++n) {
        const uint step = PT1000[n] - PT1000[n - 1];
        if (PT1000[n] <= PT1000[n - 1] || step < 36 || step > 40) return false;
    }
    return true;
}
static_assert(rises_by_36_to_40());
static_assert(PT1000[0] == 8031 && PT1000[1] == 8070 && PT1000[49] == 9961 &&
              PT1000[50] == 10000 && PT1000[51] == 10039 && PT1000[249] == 17549 &&
              PT1000[250] == 17586);
static_assert(PT1000[61] == 10430 && PT1000[174] == 14758 && PT1000[188] == 15284);

}  // namespace

extern "C" {

// TMPNOW = magnitude in tenths of a degree, interpolated linearly between the two entries that
// bracket AD_R and rounded toward the colder side. The caller picks the range by the sign; a
// resistance outside the range gives that range's end, so the table is never read out of bounds.
// Both ranges work out t, the temperature in tenths of a degree above -50 (entry n is 10 n); an
// exact entry is the interpolation's upper end, 10 tenths above the entry before it.
OUT_OF_LINE void CHECK(uchar i) {
    if (i > 1) {
        return;
    }
    const uint first = i == 0 ? 0 : 50;  // the entries of the range: -50 to 0, or 0 to +200
    const uint last = i == 0 ? 50 : 250;
    const uint r = AD_R;
    uint t;
    if (r <= PT1000[first]) {
        t = 10 * first;
    } else if (r >= PT1000[last]) {
        t = 10 * last;
    } else {
        uint n = first + 1;
        while (PT1000[n] < r) {
            ++n;
        }
        t = 10 * (n - 1) + 10 * (r - PT1000[n - 1]) / (PT1000[n] - PT1000[n - 1]);
    }
    TMPNOW = i == 0 ? 500 - t : t - 500;
}

// [-][h]tu.d: the sign below zero, the hundreds only when not 0, then tens, units, point, tenths.
OUT_OF_LINE void TMP_text(void) {
    send_str(CMD983);
    if (T_F != 0) {
        Uart_transmit('-');
    }
    const uint t = TMPNOW;
    if (t / 1000 != 0) {
        Uart_transmit(static_cast<uchar>('0' + t / 1000));
    }
    Uart_transmit(static_cast<uchar>('0' + (t % 1000) / 100));
    Uart_transmit(static_cast<uchar>('0' + (t % 100) / 10));
    Uart_transmit('.');
    Uart_transmit(static_cast<uchar>('0' + t % 10));
    en();
}

}
