// The text pad page: three lines of 16 characters kept in dat, filled from the display's
// keypad and redrawn in full, and a counter that advances every quarter second.
#include "app/app.h"
#include "link/display.h"
#include "link/uart.h"

namespace {

constexpr uint LINES = 3;
constexpr uint LINE_LEN = 16;
constexpr uint FIRST_CHAR = 5;  // r[5]: the first character of a text report
constexpr uchar SPACE = 0x20;

}  // namespace

extern "C" {

uchar dat[LINES * LINE_LEN];
uchar DNUM;
const unsigned int ZB[6] = {397, 213, 397, 273, 397, 333};
uchar DSPNUM;

// Each line: AA 55, x and y of the line, its 16 bytes as they are, the tail.
OUT_OF_LINE void printf(const uchar* p) {
    for (i = 0; i < LINES; ++i) {
        send_str(CMD551);
        send16(ZB[2 * i]);
        send16(ZB[2 * i + 1]);
        for (k = 0; k < LINE_LEN; ++k) {
            Uart_transmit(p[LINE_LEN * i + k]);
        }
        send_str(CMDTTL);
    }
}

// The first min(n, 16) characters, then spaces to the end of the line: always 16 bytes. A line
// start that leaves no room for 16 bytes in dat writes nothing.
OUT_OF_LINE void WRXRAM(uchar n, const uchar* p) {
    if (DNUM > sizeof(dat) - LINE_LEN) {
        return;
    }
    for (i = 0; i < LINE_LEN; ++i) {
        dat[DNUM + i] = i < n ? p[FIRST_CHAR + i] : SPACE;
    }
}

// r[3] is the line (1 to 3), r[4] the number of characters. A line number outside 1 to 3 stores
// nothing but still restores the area and redraws the three lines.
OUT_OF_LINE void TXT_report(const uchar* r, uchar len) {
    const uint n = report_length(len);
    if (n < FIRST_CHAR) {
        return;  // no line number or count
    }
    const uchar line = r[3];
    const uchar count = r[4];
    const bool valid = line >= 1 && line <= LINES;
    const uint copied = valid ? (count < LINE_LEN ? count : LINE_LEN) : 0;
    if (n < FIRST_CHAR + copied) {
        return;  // fewer characters than it claims
    }
    send_str(CMD71);
    if (valid) {
        DNUM = static_cast<uchar>((line - 1) * LINE_LEN);
        if (count != 0) {
            WRXRAM(count, r);
        }
    }
    printf(dat);
}

OUT_OF_LINE void TXT_count(void) {
    send_str(CMD55);
    HEXDSP(DSPNUM, 0);
    DSPNUM += 1;
}

}
