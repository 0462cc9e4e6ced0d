// Shared integer aliases of the firmware, and the attribute its named functions share.
#pragma once

typedef unsigned char uchar;  // 8 bits
typedef unsigned int uint;    // 32 bits
typedef unsigned long ulong;  // 32 bits

#define TRUE 1
#define FALSE 0

static_assert(sizeof(uchar) == 1 && sizeof(uint) == 4 && sizeof(ulong) == 4,
              "type.h assumes the 32-bit ARM EABI");

// Every named function that the firmware calls stays a function of its own, entered wherever the
// code calls it: the simulator, the tests and a debugger find it by name, call it and stop at
// it. Left to itself the compiler folds a function into its only caller, or a small one into its
// callers (across files too, with link-time optimisation), and may then drop it.
#define OUT_OF_LINE __attribute__((noinline))
