// The clock page: the hands follow the display module's clock, read by the quarter-second poll;
// twelve typed digits set that clock.
#include "app/app.h"
#include "link/display.h"
#include "link/uart.h"

namespace {

constexpr uint SET_DIGITS = 12;       // characters of a time setting
constexpr uint SET_REPORT_LEN = 17;   // up to the last character r[16]
constexpr uint COUNT_REPORT_LEN = 5;  // up to the character count r[4]

inline __attribute__((always_inline)) uchar bcd(uchar b) { return (b >> 4) * 10 + (b & 0x0F); }

}  // namespace

extern "C" {

uchar RTCOLD;
uchar HRNUM, MINNUM, SECNUM;
uchar QQ;
uint ZZ;

// r[6], r[7], r[8]: hour, minute, second in BCD. The face is restored, then the hands are drawn
// hour, minute, second on a dial of 720 steps.
OUT_OF_LINE void RTC_report(const uchar* r) {
    RTCOLD = r[8];
    HRNUM = bcd(r[6]);
    MINNUM = bcd(r[7]);
    SECNUM = bcd(r[8]);
    send_str(CMD71TP);
    send_str(HRPOS);
    send16(HRNUM * 60u + MINNUM);
    send_str(RTCCEN);
    ZZ = MINNUM * 12u;
    QQ = SECNUM / 5;
    ZZ = ZZ + QQ;
    send_str(MINPOS);
    send16(ZZ);
    send_str(RTCCEN);
    send_str(SECPOS);
    send16(SECNUM * 12u);
    send_str(RTCCEN);
}

// r[4] is the number of characters, r[5] to r[16] the twelve digits, packed two per byte in BCD
// (the first digit's 0x3 falls out of the byte).
OUT_OF_LINE void RTC_set(const uchar* r, uchar len) {
    const uint n = report_length(len);
    if (n < COUNT_REPORT_LEN) {
        return;
    }
    const bool set = r[4] == SET_DIGITS;
    if (set && n < SET_REPORT_LEN) {
        return;  // fewer characters than it claims
    }
    send_str(CMD7CTB);
    if (!set) {
        return;
    }
    send_str(CMDE7);
    for (uint pair = 0; pair < SET_DIGITS / 2; ++pair) {
        Uart_transmit(static_cast<uchar>((r[5 + 2 * pair] << 4) + (r[6 + 2 * pair] - 0x30)));
    }
    en();
}

}
