// Told by the machine when an exception handler starts and when it returns, for traces.
//
// entered() comes when the handler's first instruction is next (after the frame is stacked, or
// on a tail-chain), returned() when its exception return is done (before a tail-chained
// handler's entered()); `now` is the simulated time then, `number` the exception number
// (16 + the interrupt number for the peripherals). A handler pre-empted by another stays
// entered until its own return.
#pragma once

#include "sim/core/time.h"

namespace sim {

class ExceptionObserver {
public:
    virtual ~ExceptionObserver() = default;
    virtual void entered(unsigned number, Time now) = 0;
    virtual void returned(unsigned number, Time now) = 0;
};

}  // namespace sim
