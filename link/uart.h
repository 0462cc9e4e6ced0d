// UART1 (the display module) and UART0 (the PC): set-up, the blocking sender, the PC bridge and
// the receiver that cuts report frames out of UART1's byte stream.
#pragma once

#include <stdint.h>

#include "type.h"

// Register bits.
constexpr uint32_t IER_RBR = 0x01;   // receive-data-available interrupt
constexpr uint32_t IIR_RDA = 0x02;   // interrupt identification (IIR >> 1 & 7): data available
constexpr uint32_t IIR_CTI = 0x06;   // interrupt identification: character time-out
constexpr uint32_t LSR_RDR = 0x01;   // receiver data ready
constexpr uint32_t LSR_THRE = 0x20;  // transmit holding register (whole FIFO) empty

// Frame bytes the receiver looks for.
constexpr uchar FRAME_HEAD = 0xAA;
constexpr uchar FRAME_TAIL[4] = {0xCC, 0x33, 0xC3, 0x3C};
constexpr uchar STRING_END = 0xFE;   // terminator of the stored byte strings, never sent

// Stored bytes of one report frame: the command byte up to and including the tail.
constexpr uint REC_SIZE = 26;

// Whether a UnIIR value identifies received data: its identification (bits 3:1) is data
// available or a character time-out. Both handlers drain the receive FIFO on either.
inline __attribute__((always_inline)) bool iir_receive(uint32_t iir) {
    const uint32_t id = ((iir & 0xFF) >> 1) & 0x07;
    return id == IIR_RDA || id == IIR_CTI;
}

extern "C" {

// Receiver state. UART1_IRQHandler owns rec, LEN and RXAAOK while RXFRMOK is 0; setting
// RXFRMOK lends them to the main loop, which clears it once it has copied the frame.
extern volatile uchar rec[REC_SIZE];  // frame after its head: command byte, parameters, tail
extern volatile uchar LEN;            // bytes stored in rec for the current frame
extern volatile uchar RXAAOK;         // 1 while a frame is being collected
extern volatile uchar RXFRMOK;        // 1 while a complete frame lies in rec
extern volatile uchar dattmp;         // the byte last read from UART1

// Sets up UART PortNum (0 or 1) for baudrate baud, 8N1, FIFOs on, receive interrupt on. Any
// other port number sets up nothing.
void Init_UART(uint32_t PortNum, uint32_t baudrate);
// Sends one byte on UART1 once its transmit FIFO has drained.
void Uart_transmit(uchar i);
// Sends the bytes at p up to, not including, the terminator 0xFE.
void send_str(const uchar* p);
// Sends a 16-bit number, high byte first, as every frame carries them.
void send16(uint value);

void UART0_IRQHandler(void);  // the PC bridge: every byte from UART0 goes to UART1
void UART1_IRQHandler(void);  // echo to UART0 and the frame receiver

}
