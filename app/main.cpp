// main: board start-up, the display's start-up frames, then the endless loop that runs the key
// scan, the tick work, the I/O page's measurement, the quarter-second work and one report.
#include "app/app.h"
#include "board/board_io.h"
#include "board/clocks.h"
#include "link/display.h"
#include "link/uart.h"
#include "measure/timer.h"

namespace {

constexpr uchar SLIDE_EVENTS = 20;        // quarter seconds per slide: 5 s
constexpr uchar FIRST_SLIDE = 5;
constexpr uchar LAST_SLIDE = 12;

}  // namespace

extern "C" {

uchar WINFLG;
uint RTC250;
uchar RTCOK;
uchar TNUM;
uchar PNUM;

OUT_OF_LINE void TICK_work(void) {
    timer0_status = 0;
    RTC250 += 1;
    if (WINFLG == WIN_IO) {
        RTC128 += 1;
    }
    ADC_step();
    if (RTC250 == QUARTER_TICKS) {
        RTC250 = 0;
        RTCOK = 1;
    }
}

OUT_OF_LINE void QTR_work(void) {
    RTCOK = 0;
    switch (WINFLG) {
        case WIN_TEXT: TXT_count(); break;
        case WIN_CLOCK: send_str(CMD9B); break;  // the display answers with a clock report
        case WIN_SLIDES:
            TNUM += 1;
            if (TNUM == SLIDE_EVENTS) {
                TNUM = 0;
                pic_str(PNUM);
                PNUM += 1;
                if (PNUM == LAST_SLIDE + 1) {
                    PNUM = FIRST_SLIDE;
                }
            }
            break;
        case WIN_IO: TMP_text(); break;
        default: break;
    }
}

}

int main() {
    SYS_Init();
    delay(20000);
    en();
    send_str(CMD70);
    send_str(CMDE0);
    Uart_transmit(0xAA);
    Uart_transmit(0x9B);
    Uart_transmit(0x00);
    en();
    send_str(CMDE0);
    Init_Timer0(TICK_COUNTS);

    for (;;) {
        delay(1);
        Key();
        if (timer0_status == 1) {
            TICK_work();
        }
        if (WINFLG == WIN_IO) {
            AD_process();
        }
        if (RTCOK == 1) {
            QTR_work();
        }
        if (RXFRMOK != 0) {
            // Copy the frame and give rec back at once, so the receiver can take the next frame
            // while this one is handled.
            uchar report[REC_SIZE];
            const uchar len = LEN;
            for (uint n = 0; n < REC_SIZE; ++n) {
                report[n] = rec[n];
            }
            RXFRMOK = 0;
            Dispatch(report, len);
        }
    }
}
