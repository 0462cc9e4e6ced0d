// The measurement processing of the I/O page: 128 samples make a voltage reading, which is sent
// at once; 512 samples of the PT1000 input make a new temperature, sent by the temperature text.
#include "link/display.h"
#include "link/uart.h"
#include "measure/timer.h"

namespace {

constexpr uint VOLT_SAMPLES = 128;  // mean = sum >> 7
constexpr uint PT_SAMPLES = 512;    // sum >> 5 = 16 times the mean
constexpr uint FULL_SCALE = 16 * 1023;  // 16 times the converter's full scale
constexpr uint UPPER_LEG = 100000;      // divider's upper leg, 10 kilo-ohm in 0.1 ohm

// The scalings of the three voltage channels as fractions in lowest terms: mean / 2.025 is
// mean * 40 / 81, mean / 5.08 is mean * 25 / 127, mean / 3.1 is mean * 10 / 31, each quotient
// truncated. For every mean of 0 to 1023 this gives what the division in double precision gives,
// without the software floating point. A mean is at most 2^25 (a 32-bit sum >> 7), so the
// product stays below 2^32 even for a sum with more samples than counted.
struct Scale {
    uint8_t num;
    uint8_t den;
};

// Checked when building: no product overflows, and every mean of a full count is scaled as the
// double division truncated would scale it.
constexpr bool scales_as(Scale scale, double divisor) {
    if (static_cast<uint64_t>(scale.num) * (0xFFFFFFFFu >> 7) > 0xFFFFFFFFu) return false;
    for (uint mean = 0; mean <= 1023; ++mean) {
        if (mean * scale.num / scale.den != static_cast<uint>(mean / divisor)) return false;
    }
    return true;
}

// A voltage channel: its sample flag, count, sum and reading, its scaling, where its text frame
// goes and after which digit the point stands.
struct VoltageChannel {
    uchar* flag;
    uchar* count;
    uint* sum;
    uint* reading;
    Scale scale;
    uchar point;
    uint16_t x;
    uint16_t y;
};
constexpr VoltageChannel CHANNEL_AD0 = {&AD0OK, &ADTIME0, &AD0, &ADNUM0, {40, 81}, 1, 234, 299};
constexpr VoltageChannel CHANNEL_AD1 = {&AD1OK, &ADTIME1, &AD1, &ADNUM1, {25, 127}, 2, 234, 380};
constexpr VoltageChannel CHANNEL_AD3 = {&AD3OK, &ADTIME3, &AD3, &ADNUM3, {10, 31}, 1, 572, 380};
static_assert(scales_as(CHANNEL_AD0.scale, 2.025));  // shown d.dd
static_assert(scales_as(CHANNEL_AD1.scale, 5.08));   // shown dd.d
static_assert(scales_as(CHANNEL_AD3.scale, 3.1));    // shown d.dd

// One voltage channel: count the sample; on the 128th, send the mean scaled as a text frame,
// then start the next reading. One routine for the three channels, so kept out of line.
__attribute__((noinline)) void voltage_channel(const VoltageChannel& c) {
    *c.flag = 0;
    *c.count += 1;
    if (*c.count != VOLT_SAMPLES) {
        return;
    }
    *c.reading = *c.sum >> 7;
    *c.reading = *c.reading * c.scale.num / c.scale.den;
    send_str(CMD551);
    send16(c.x);
    send16(c.y);
    HEXDSP(*c.reading, c.point);
    *c.count = 0;
    *c.reading = 0;
    *c.sum = 0;
}

// The PT1000 channel: on the 512th sample, the resistance of the sensor, the lower leg of a
// divider under the converter's full scale, and from it the temperature.
inline __attribute__((always_inline)) void pt1000_channel() {
    AD2OK = 0;
    ADTIME2 += 1;
    if (ADTIME2 != PT_SAMPLES) {
        return;
    }
    AD2 = AD2 >> 5;
    const uint a = AD2;
    if (a >= FULL_SCALE) {
        // Only a sum with more samples than counted gets here: the sensor reads as open, the
        // divider would divide by zero or less.
        TMPNOW = 2000;
        T_F = 0;
    } else {
        AD_R = a * UPPER_LEG / (FULL_SCALE - a);  // a < 16368: the product stays below 2^31
        if (AD_R <= PT1000[0]) {
            TMPNOW = 500;  // -50.0, the lower limit
            T_F = 1;
        } else if (AD_R < PT1000[50]) {
            CHECK(0);
            T_F = 1;
        } else if (AD_R < PT1000[250]) {
            CHECK(1);
            T_F = 0;
        } else {
            TMPNOW = 2000;  // +200.0, the upper limit
            T_F = 0;
        }
    }
    ADTIME2 = 0;
    AD_R = 0;
    AD2 = 0;
}

}  // namespace

extern "C" {

uchar ADTIME0, ADTIME1, ADTIME3;
uint ADTIME2;
uint ADNUM0, ADNUM1, ADNUM3;

// At most one channel per pass, in the order AD0, AD1, AD2, AD3.
OUT_OF_LINE void AD_process(void) {
    if (AD0OK) {
        voltage_channel(CHANNEL_AD0);
    } else if (AD1OK) {
        voltage_channel(CHANNEL_AD1);
    } else if (AD2OK) {
        pt1000_channel();
    } else if (AD3OK) {
        voltage_channel(CHANNEL_AD3);
    }
}

}
