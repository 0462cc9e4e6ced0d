// Shared integer aliases of the firmware.
#pragma once

typedef unsigned char uchar;  // 8 bits
typedef unsigned int uint;    // 32 bits
typedef unsigned long ulong;  // 32 bits

#define TRUE 1
#define FALSE 0

static_assert(sizeof(uchar) == 1 && sizeof(uint) == 4 && sizeof(ulong) == 4,
              "type.h assumes the 32-bit ARM EABI");
