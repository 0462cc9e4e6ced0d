// The application: the main loop's periodic work, the report dispatch and the pages.
#pragma once

#include "type.h"

// Pages, the values of WINFLG.
constexpr uchar WIN_MENU = 0;
constexpr uchar WIN_TEXT = 1;    // text pad
constexpr uchar WIN_CLOCK = 2;   // analogue clock
constexpr uchar WIN_SLIDES = 3;  // slideshow
constexpr uchar WIN_IO = 4;      // LEDs, relays, voltages and temperature

// Report command bytes (rec[0]).
constexpr uchar REPORT_KEY = 0x78;
constexpr uchar REPORT_CLOCK = 0x9B;
constexpr uchar REPORT_TEXT = 0x7C;

// Bytes of a stored report before its four tail bytes: the bytes its handling may read. len is
// the count stored with the tail, as in LEN.
constexpr uint report_length(uchar len) { return len > 4 ? len - 4u : 0u; }

extern "C" {

// Scratch globals of SYS_Init, WRXRAM, printf and HEXDSP: loop counters and digits; they hold
// nothing between calls.
extern uchar i, j;
extern uint k;

// --- Main loop and tick work ---
extern uchar WINFLG;  // current page
extern uint RTC250;   // ticks since the last quarter-second event, 0 to 499
extern uchar RTCOK;   // 1 = a quarter-second event is due
extern uchar TNUM;    // quarter-second events on the slideshow, 0 to 19
extern uchar PNUM;    // picture of the next slide, 5 to 12

// One handled tick: counts ticks and quarter seconds, advances the scan on the I/O page and runs
// the scan step.
void TICK_work(void);
// The quarter-second work of the current page.
void QTR_work(void);

// --- Report dispatch and the I/O page ---
extern uchar LED1, LED2, LED3, LED4;  // I/O page flags: 1 = the channel is on
extern uchar JDQ1, JDQ2, JDQ3, JDQ4;

// Acts on one report frame r as stored by the receiver (command byte first, tail last), len
// bytes long with the tail. A report too short for the bytes its handling reads is dropped.
void Dispatch(const uchar* r, uchar len);

// --- Text pad ---
extern uchar dat[48];     // three lines of 16 characters
extern uchar DNUM;        // start in dat of the line being written: 0, 16 or 32
extern const unsigned int ZB[6];  // screen positions of the lines, x and y
extern uchar DSPNUM;      // the quarter-second counter

// Sends the three lines at p as three text frames. The name is the firmware's own.
void printf(const uchar* p);
// Writes the line of dat at DNUM from the n characters at p[5], padded with spaces.
void WRXRAM(uchar n, const uchar* p);
// A text report on the text pad: restore the screen area, store the line, redraw.
void TXT_report(const uchar* r, uchar len);
// The counter step: show DSPNUM at (506, 105) and advance it.
void TXT_count(void);

// --- Clock page ---
extern uchar RTCOLD;  // seconds byte (BCD) of the last clock report drawn
extern uchar HRNUM, MINNUM, SECNUM;
extern uchar QQ;      // SECNUM / 5 of the last drawing
extern uint ZZ;       // minute hand value of the last drawing

// A clock report: redraw the clock face and the three hands.
void RTC_report(const uchar* r);
// A text report on the clock page: restore the screen area; with twelve characters, set the
// display module's clock.
void RTC_set(const uchar* r, uchar len);

}
