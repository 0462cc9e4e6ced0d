/*
 * Goes through the external interrupt vectors twice: first to find the address that occurs most,
 * then to name the vectors that lead elsewhere.
 */
#include "sim/trace/handlers.h"

#include <map>

#include "sim/core/machine.h"

namespace sim {

std::vector<std::string> interrupt_handlers(const Image& image) {
    std::map<std::uint32_t, unsigned> sharing;
    // Bit 0 of a vector marks Thumb state and is not part of the address, so it is cleared here
    // and below.
    for (unsigned n = Nvic::kFirstExternal; n < Machine::kExceptions; ++n) ++sharing[image.word(4 * n) & ~1u];
    std::uint32_t common = 0;
    unsigned most = 0;
    for (const auto& [vector, count] : sharing) {
        if (count > most) {
            most = count;
            common = vector;
        }
    }
    std::vector<std::string> names(Machine::kExceptions);
    for (unsigned n = Nvic::kFirstExternal; n < Machine::kExceptions; ++n) {
        const std::uint32_t vector = image.word(4 * n) & ~1u;
        if (vector == common || vector == 0 || vector == 0xFFFFFFFEu) continue;
        const Symbol* s = image.symbols.containing(vector);
        // A symbol that merely contains the address is not enough; it must start there, or the
        // name falls back to the interrupt number.
        names[n] = s != nullptr && s->address == vector ? s->name : "IRQ" + std::to_string(n - Nvic::kFirstExternal);
    }
    return names;
}

}  // namespace sim
