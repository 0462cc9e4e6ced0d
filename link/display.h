// The display module's protocol: the stored command frames and the senders of the frames built
// at run time. Every frame is AA, a command byte, parameters (16-bit numbers high byte first) and
// the tail CC 33 C3 3C; the stored strings end with the terminator 0xFE, which is not sent.
#pragma once

#include "type.h"

extern "C" {

// Stored strings, sizes including the terminator.
extern const uchar CMDTTL[5];    // frame tail alone
extern const uchar CMD70[18];    // show picture 0; 0x40 frame 00 1F FF FF
extern const uchar CMDE0[15];    // 0xE0 frame with the write-enable key
extern const uchar CMD40[11];    // 0x40 frame 00 1F D6 BA
extern const uchar CMD71[20];    // region copy from picture 1: lower screen area
extern const uchar CMD7C1[23];   // region copy from picture 2, then the start of a text request
extern const uchar CMD7C2[21];   // end of the text request begun by CMD7C1
extern const uchar CMD7CT[39];   // region copy from picture 4 and the time input request
extern const uchar CMD7CTB[20];  // region copy from picture 3: upper left area
extern const uchar CMDE7[7];     // start of the 0xE7 frame with the write-enable key
extern const uchar CMD9B[8];     // clock query
extern const uchar RTCON[16];    // clock frame FF 01 05 FF FF 00 D6 01 BD
extern const uchar CMD71TP[20];  // region copy from picture 3: the clock face
extern const uchar HRPOS[18];    // start of the hour hand frame
extern const uchar MINPOS[18];   // start of the minute hand frame
extern const uchar SECPOS[18];   // start of the second hand frame
extern const uchar RTCCEN[9];    // end of every hand frame
extern const uchar CMD551[3];    // start of a text frame
extern const uchar CMD55[7];     // start of the text frame at (506, 105)
extern const uchar CMD983[14];   // start of the attribute text frame at (572, 299)
extern const uchar CMDD0[7];     // 0xD0 frame

// The frame tail.
void en(void);
// Shows picture i.
void pic_str(uchar i);
// Copies the rectangle (j, 151)-(k, 232) of picture i to the same place on the screen.
void HWTST_71(uchar i, uint j, uint k);
// Region copy from picture 2 and the text input request carrying i and j.
void DSP(uchar i, uchar j);
// Three decimal digits of num (0 to 999; larger values show as 999) with a point after the
// first (n = 1) or second (n = 2) digit on the I/O page only; then the tail and the 0xD0 frame.
void HEXDSP(uint num, uchar n);

}
