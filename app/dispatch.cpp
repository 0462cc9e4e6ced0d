// The report dispatch: what the firmware does for each report from the display module. Key
// reports change pages, start and stop the tick timer and switch the I/O page's outputs; text and
// clock reports go to the text pad and the clock page.
#include "app/app.h"
#include "board/board_io.h"
#include "link/display.h"
#include "link/uart.h"
#include "measure/timer.h"

namespace {

// Key groups.
constexpr uchar GROUP_MENU = 0x00;
constexpr uchar GROUP_TEXT = 0x11;
constexpr uchar GROUP_IO = 0x22;

// Bytes each report's handling reads, counted from the command byte.
constexpr uint KEY_REPORT_LEN = 3;    // command, group, code
constexpr uint CLOCK_REPORT_LEN = 9;  // up to the seconds byte r[8]

// Pictures.
constexpr uchar PIC_MENU = 0;
constexpr uchar PIC_CLOCK = 3;
constexpr uchar PIC_IO_OFF = 14;
constexpr uchar PIC_IO_ON = 15;

// The I/O page's buttons by output channel (key code - 2): the channel's flag and the left and
// right x of its button in pictures 14 and 15.
struct IoButton {
    uchar* flag;
    uint16_t left;
    uint16_t right;
};
constexpr IoButton IO_BUTTONS[8] = {
    {&LED1, 72, 150},  {&LED2, 150, 223}, {&LED3, 223, 295}, {&LED4, 295, 368},
    {&JDQ1, 428, 506}, {&JDQ2, 506, 578}, {&JDQ3, 578, 650}, {&JDQ4, 650, 724},
};

// The I/O page's toggle of one output channel (key codes 2 to 9): switch it, repaint its button
// from the picture with the channel off or on, flip its flag. The decision uses the flag alone.
inline __attribute__((always_inline)) void toggle(uchar code) {
    const uchar channel = code - 2;  // OUT_LED1 ... OUT_JDQ4
    const IoButton& button = IO_BUTTONS[channel];
    if (*button.flag != 0) {
        Out_off(channel);
        HWTST_71(PIC_IO_OFF, button.left, button.right);
    } else {
        Out_on(channel);
        HWTST_71(PIC_IO_ON, button.left, button.right);
    }
    *button.flag ^= 1;
}

inline __attribute__((always_inline)) void menu_key(uchar code) {
    Enable_Timer0();  // every key of the menu group starts the tick timer
    switch (code) {
        case 1:
            WINFLG = WIN_TEXT;
            send_str(CMD40);
            printf(dat);
            break;
        case 2:
            WINFLG = WIN_CLOCK;
            pic_str(PIC_CLOCK);
            send_str(RTCON);
            break;
        case 3:
            WINFLG = WIN_SLIDES;  // the slideshow runs from the quarter-second work
            break;
        case 4:
            WINFLG = WIN_IO;
            pic_str(PIC_IO_OFF);
            JDQ4 = 0;
            JDQ3 = 0;
            JDQ2 = 0;
            JDQ1 = 0;
            LED4 = 0;
            LED3 = 0;
            LED2 = 0;
            LED1 = 0;
            Out_all_off();
            break;
        case 5:
            send_str(CMD7CT);  // time input request; the page stays
            break;
        default: break;
    }
}

inline __attribute__((always_inline)) void text_key(uchar code) {
    if (code < 4) {
        DSP(GROUP_TEXT, code);  // a line key of the text pad: ask for the line's text
    } else if (code == 4) {
        WINFLG = WIN_MENU;
        Disable_Timer0();
        Uart_transmit(0xAA);
        Uart_transmit(0x9B);
        Uart_transmit(0x00);
        en();
        pic_str(PIC_MENU);
    }
}

inline __attribute__((always_inline)) void io_key(uchar code) {
    if (code >= 2 && code <= 9) {
        toggle(code);
    } else if (code == 10) {
        WINFLG = WIN_MENU;
        pic_str(PIC_MENU);
        Disable_Timer0();
    }
}

}  // namespace

extern "C" {

uchar LED1, LED2, LED3, LED4;
uchar JDQ1, JDQ2, JDQ3, JDQ4;

// Exactly one branch runs; a report that matches none, or is too short for what its branch
// reads, is dropped without an answer.
OUT_OF_LINE void Dispatch(const uchar* r, uchar len) {
    const uint n = report_length(len);
    if (n == 0) {
        return;
    }
    switch (r[0]) {
        case REPORT_KEY:
            if (n < KEY_REPORT_LEN) {
                return;
            }
            switch (r[1]) {
                case GROUP_MENU: menu_key(r[2]); break;
                case GROUP_TEXT: text_key(r[2]); break;
                case GROUP_IO: io_key(r[2]); break;
                default: break;
            }
            break;
        case REPORT_CLOCK:
            if (n >= CLOCK_REPORT_LEN && r[8] != RTCOLD) {
                RTC_report(r);
            }
            break;
        case REPORT_TEXT:
            if (WINFLG == WIN_TEXT) {
                TXT_report(r, len);
            } else if (WINFLG == WIN_CLOCK) {
                RTC_set(r, len);
            }
            break;
        default: break;
    }
}

}
