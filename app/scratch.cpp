// The shared scratch globals: loop counters and digit temporaries, free between calls.
#include "app/app.h"

extern "C" {

uchar i, j;
uint k;

}
