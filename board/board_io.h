// The board's pins: four LEDs (lit low), four relays (energised high), three push keys (low while
// pressed), the pulse line P1.8 and P0.9 parked low.
#pragma once

#include <stdint.h>

#include "type.h"

// Output channels, as Out_on and Out_off take them; the I/O page's key codes 2 to 9 are these
// channels plus 2.
enum OutChannel : uchar {
    OUT_LED1 = 0,  // P0.8
    OUT_LED2 = 1,  // P0.7
    OUT_LED3 = 2,  // P0.6
    OUT_LED4 = 3,  // P4.28
    OUT_JDQ1 = 4,  // P2.6
    OUT_JDQ2 = 5,  // P2.5
    OUT_JDQ3 = 6,  // P2.4
    OUT_JDQ4 = 7,  // P2.3
};

// Pin masks.
constexpr uint32_t PIN_LED1 = 1u << 8;    // port 0
constexpr uint32_t PIN_LED2 = 1u << 7;    // port 0
constexpr uint32_t PIN_LED3 = 1u << 6;    // port 0
constexpr uint32_t PIN_P0_9 = 1u << 9;    // port 0, held low
constexpr uint32_t PIN_LED4 = 1u << 28;   // port 4
constexpr uint32_t PIN_JDQ1 = 1u << 6;    // port 2
constexpr uint32_t PIN_JDQ2 = 1u << 5;    // port 2
constexpr uint32_t PIN_JDQ3 = 1u << 4;    // port 2
constexpr uint32_t PIN_JDQ4 = 1u << 3;    // port 2
constexpr uint32_t PIN_PULSE = 1u << 8;   // port 1
constexpr uint32_t PIN_KEY1 = 1u << 14;   // port 1
constexpr uint32_t PIN_KEY2 = 1u << 10;   // port 1
constexpr uint32_t PIN_KEY3 = 1u << 9;    // port 1

constexpr uint32_t PINS_LED1_3 = PIN_LED1 | PIN_LED2 | PIN_LED3;               // 0x1C0
constexpr uint32_t PINS_JDQ = PIN_JDQ1 | PIN_JDQ2 | PIN_JDQ3 | PIN_JDQ4;       // 0x78
static_assert(PINS_LED1_3 == 0x1C0 && PINS_JDQ == 0x78);

extern "C" {

// Key flags: 1 = the key's LED/relay pair is on. Independent of the I/O page's flags.
extern uchar KEY1, KEY2, KEY3;

// Board and state initialisation; the first thing main does.
void SYS_Init(void);
// Busy wait of x pulses on the pulse line (high, then low, 20 port writes each).
void delay(uint x);
// One scan of the three keys: debounce, toggle the pressed keys' pairs, wait for release.
void Key(void);
// Switch one output channel (OutChannel) on or off; pin only, no flag. Other values do nothing.
void Out_on(uchar channel);
void Out_off(uchar channel);
// All eight outputs off: relays, LED1 to LED3, LED4, in this order. No flag changes.
void Out_all_off(void);

}
