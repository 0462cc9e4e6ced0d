// Senders of the frames built at run time.
#include "app/app.h"
#include "link/display.h"
#include "link/uart.h"

extern "C" {

OUT_OF_LINE void en(void) { send_str(CMDTTL); }

// AA 70 i tail.
OUT_OF_LINE void pic_str(uchar i) {
    Uart_transmit(0xAA);
    Uart_transmit(0x70);
    Uart_transmit(i);
    en();
}

// AA 71 i, rectangle (j, 151)-(k, 232), screen position (j, 151), tail.
OUT_OF_LINE void HWTST_71(uchar i, uint j, uint k) {
    constexpr uint top = 151;
    constexpr uint bottom = 232;
    Uart_transmit(0xAA);
    Uart_transmit(0x71);
    Uart_transmit(i);
    send16(j);
    send16(top);
    send16(k);
    send16(bottom);
    send16(j);
    send16(top);
    en();
}

OUT_OF_LINE void DSP(uchar i, uchar j) {
    send_str(CMD7C1);
    Uart_transmit(i);
    Uart_transmit(j);
    send_str(CMD7C2);
}

// Uses the scratch globals i and j for the digits. Values above 999 would need a fourth digit
// and a digit character past '9' for the hundreds; they are shown as 999.
OUT_OF_LINE void HEXDSP(uint num, uchar n) {
    if (num > 999) {
        num = 999;
    }
    const bool point = WINFLG == WIN_IO;
    i = static_cast<uchar>(num / 100);
    j = static_cast<uchar>(num % 100);
    Uart_transmit('0' + i);
    if (point && n == 1) {
        Uart_transmit('.');
    }
    i = j / 10;
    j = j % 10;
    Uart_transmit('0' + i);
    if (point && n == 2) {
        Uart_transmit('.');
    }
    Uart_transmit('0' + j);
    send_str(CMDTTL);
    send_str(CMDD0);
}

}
