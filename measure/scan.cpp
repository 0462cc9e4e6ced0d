// The scan: on each handled tick the step of the current phase in RTC128 runs. Odd phases select
// an input, even phases convert it and add the sample to the input's sum; phase 8 ends the scan.
//
// A sum holds exactly the samples its count will count: each sample raises the input's flag, the
// measurement processing counts one sample per flag, so an even phase takes no sample while its
// input's flag is still set. On the I/O page the processing takes each flag in the pass that set
// it and every sample is added. On another page, with the timer running, the phase where the scan
// stood repeats on every tick: an even phase's first repetition takes one sample and the others
// take none, so the next result after coming back is as right as if the page had never been left,
// however long the visit, and no sum can wrap.
#include "board/LPC17xx.h"
#include "measure/timer.h"

namespace {

// The PT1000 input's window: a sample outside comes from a disturbed or broken sensor.
constexpr uint PT_LOW = 50;
constexpr uint PT_HIGH = 200;
// Conversions phase 6 makes at most to find a sample in the window. An open or shorted sensor
// never gives one; the bound keeps the step (and so the main loop) going, and that scan then adds
// no PT1000 sample.
constexpr uint PT_TRIES = 8;

inline __attribute__((always_inline)) void select(uint32_t adcr) { LPC_ADC->ADCR = adcr; }

// Starts a conversion of the selected input and waits for the interrupt to deliver it. Four
// phases convert, so it is kept out of line.
__attribute__((noinline)) uint convert() {
    LPC_ADC->ADCR |= ADCR_START_NOW;
    while (ADC_status == 0) {
    }
    ADC_status = 0;
    return voltage;
}

// One sample into a sum, unless the sample before it is still to be counted.
inline __attribute__((always_inline)) void take_sample(uint& sum, uchar& flag) {
    if (flag != 0) {
        return;
    }
    sum += convert();
    flag = 1;
}

}  // namespace

extern "C" {

uint RTC128;
uint AD0, AD1, AD2, AD3;
uchar AD0OK, AD1OK, AD2OK, AD3OK;

OUT_OF_LINE void ADC_step(void) {
    switch (RTC128) {
        case 1: select(ADCR_SEL_AD02); break;
        case 2: take_sample(AD0, AD0OK); break;
        case 3: select(ADCR_SEL_AD05); break;
        case 4: take_sample(AD1, AD1OK); break;
        case 5: select(ADCR_SEL_AD04); break;
        case 6:
            if (AD2OK != 0) {
                break;
            }
            for (uint tries = 0; tries < PT_TRIES; ++tries) {
                const uint sample = convert();
                if (sample >= PT_LOW && sample <= PT_HIGH) {
                    AD2 += sample;
                    AD2OK = 1;
                    break;
                }
            }
            break;
        case 7: select(ADCR_SEL_AD03); break;
        case 8:
            take_sample(AD3, AD3OK);
            RTC128 = 0;
            break;
        default: break;
    }
}

}
