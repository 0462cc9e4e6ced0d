// The interrupt handlers of an image, for traces that show one signal or name per interrupt.
#pragma once

#include <string>
#include <vector>

#include "sim/core/image.h"

namespace sim {

// By exception number (16 + interrupt number for the peripherals; entries below 16 are
// empty): the name of the interrupt's own handler, "" for an interrupt whose vector leads to
// the handler most vectors share (the default one) or to nothing. The name is the function at
// the vector, "IRQ<n>" without symbols.
std::vector<std::string> interrupt_handlers(const Image& image);

}  // namespace sim
