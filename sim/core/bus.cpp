// The bus as the program sees it: the models' registers, reached by the engine's callbacks and
// by the machine's own runner, at the current time, logged when the access log is on.
#include "sim/core/machine.h"

#include "sim/core/engine.h"

namespace sim {

using namespace engine;

Peripheral* Machine::model_at(std::uint32_t address, unsigned size) {
    for (Peripheral* m : models_) {
        if (address - m->base() < m->size() && address - m->base() + size <= m->size()) return m;
    }
    return nullptr;
}

inline bool Machine::model_read(Peripheral& model, std::uint32_t address, unsigned size, std::uint32_t& value,
                         std::optional<std::uint32_t> pc) {
    scheduler_.advance_to(now());
    value = 0;
    const bool ok = model.read(address - model.base(), size, value);
    if (log_.enabled()) [[unlikely]] log_access(model, address, size, false, value, pc);
    if (scheduler_.next() != next_wake_) [[unlikely]] aim_slice_end();
    return ok;
}

inline bool Machine::model_write(Peripheral& model, std::uint32_t address, unsigned size, std::uint32_t value,
                          std::optional<std::uint32_t> pc) {
    scheduler_.advance_to(now());
    if (log_.enabled()) [[unlikely]] log_access(model, address, size, true, value, pc);
    const bool ok = model.write(address - model.base(), size, value);
    if (scheduler_.next() != next_wake_) [[unlikely]] aim_slice_end();
    return ok;
}

void Machine::log_access(Peripheral& model, std::uint32_t address, unsigned size, bool write, std::uint32_t value,
                         std::optional<std::uint32_t> pc) {
    const std::uint32_t offset = address - model.base();
    std::string name = model.access_name(offset, write);
    if (name.empty()) name = model.name() + "+" + hex(offset, 2);
    log_.add({now(), pc ? *pc : exact_pc(address, write), address, value, size, write, std::move(name)});
}

std::string Machine::refusal(const Peripheral& model, std::uint32_t address, unsigned size, bool write,
                             std::uint32_t value) {
    std::string m = "unknown register " + model.name() + "+" + hex(address - model.base(), 2) + " (" +
                    (write ? "write" : "read") + " of " + std::to_string(size) + " bytes";
    if (write) m += ", " + hex(value);
    return m + ")";
}

// --- the engine's and the runner's accesses ------------------------------------------------------------------------

std::uint64_t Machine::on_mmio_read(Region& region, std::uint32_t offset, unsigned size) {
    Peripheral& model = *region.model;
    const std::uint32_t address = model.base() + offset;
    std::uint32_t value = 0;
    const bool ok = model_read(model, address, size, value, std::nullopt);
    if (!ok) [[unlikely]] {
        // With the log on, the entry just made found the instruction.
        const std::uint32_t pc = log_.enabled() ? access_last_.pc : exact_pc(address, false);
        raise(FaultKind::UnknownRegister, pc, address, refusal(model, address, size, false, 0));
    }
    return value;
}

void Machine::on_mmio_write(Region& region, std::uint32_t offset, unsigned size, std::uint32_t value) {
    Peripheral& model = *region.model;
    const std::uint32_t address = model.base() + offset;
    if (!model_write(model, address, size, value, std::nullopt)) [[unlikely]] {
        const std::uint32_t pc = log_.enabled() ? access_last_.pc : exact_pc(address, true);
        raise(FaultKind::UnknownRegister, pc, address, refusal(model, address, size, true, value));
    }
}

bool Machine::read(Peripheral& model, std::uint32_t address, unsigned size, std::uint32_t& value, std::uint32_t pc) {
    return model_read(model, address, size, value, pc);
}

bool Machine::write(Peripheral& model, std::uint32_t address, unsigned size, std::uint32_t value, std::uint32_t pc) {
    return model_write(model, address, size, value, pc);
}

void Machine::refused(Peripheral& model, std::uint32_t address, unsigned size, bool write, std::uint32_t value,
                      std::uint32_t pc, const Registers& registers) {
    raise(FaultKind::UnknownRegister, pc, address, refusal(model, address, size, write, value), &registers);
}

}  // namespace sim
