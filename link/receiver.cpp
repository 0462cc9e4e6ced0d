// The UART1 receiver: echoes every byte to the PC and cuts report frames (head AA, tail
// CC 33 C3 3C) out of the byte stream into rec, one at a time.
#include "board/LPC17xx.h"
#include "link/uart.h"

extern "C" {

volatile uchar rec[REC_SIZE];
volatile uchar LEN;
volatile uchar RXAAOK;
volatile uchar RXFRMOK;
volatile uchar dattmp;

// Receiver states: idle (RXAAOK 0, RXFRMOK 0) waits for a head; collecting (RXAAOK 1) stores
// every byte until the last four stored bytes are the tail; frame ready (RXFRMOK 1) drops every
// byte until the main loop has taken the frame. A frame that fills rec without a tail is dropped
// and the receiver goes back to idle, so nothing is ever stored past rec's end and the next head
// starts a fresh frame. The FIFO is drained on a data interrupt and on a character time-out.
void UART1_IRQHandler(void) {
    if (!iir_receive(LPC_UART1->IIR)) {
        return;
    }
    while (LPC_UART1->LSR & LSR_RDR) {
        const uchar byte = LPC_UART1->RBR;
        dattmp = byte;
        LPC_UART0->THR = byte;
        if (RXFRMOK != 0) {
            continue;
        }
        if (RXAAOK != 0) {
            uchar len = LEN;
            rec[len] = byte;
            ++len;
            LEN = len;
            if (len > 4 && rec[len - 4] == FRAME_TAIL[0] && rec[len - 3] == FRAME_TAIL[1] &&
                rec[len - 2] == FRAME_TAIL[2] && rec[len - 1] == FRAME_TAIL[3]) {
                RXFRMOK = 1;  // after the frame's bytes: the loop may read rec from here on
                RXAAOK = 0;
            } else if (len >= REC_SIZE) {
                RXAAOK = 0;   // too long for rec: drop it
                LEN = 0;
            }
        } else if (byte == FRAME_HEAD) {
            RXAAOK = 1;
            LEN = 0;
        }
    }
}

}
