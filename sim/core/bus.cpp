// The bus as the program sees it: the models' registers, reached by the engine's callbacks and
// by the machine's own runner, at the current time, logged when the access log is on.
#include "sim/core/machine.h"

#include "sim/core/engine.h"

namespace sim {

using namespace engine;

Peripheral* Machine::model_at(std::uint32_t address, unsigned size) {
    for (Peripheral* m : models_) {
        // The offset is unsigned, so an address below the base wraps to a large value and fails
        // the first test. The second makes the whole access fit, but cannot stand alone: two bytes
        // below the base, a 4-byte access has offset 0xFFFFFFFE, and adding 4 wraps to 2.
        if (address - m->base() < m->size() && address - m->base() + size <= m->size()) return m;
    }
    return nullptr;
}

// The common path of reads by the engine and the runner. The scheduler is brought up to the
// present before the model is asked, so the register is read as of now; the log entry comes after,
// once there is a value to record.
inline bool Machine::model_read(Peripheral& model, std::uint32_t address, unsigned size, std::uint32_t& value,
                         std::optional<std::uint32_t> pc) {
    scheduler_.advance_to(now());
    // A model that refuses without setting a value leaves 0 here, not whatever the caller's
    // variable held.
    value = 0;
    const bool ok = model.read(address - model.base(), size, value);
    if (log_.enabled()) [[unlikely]] log_access(model, address, size, false, value, pc);
    // The access may have changed which event comes next. The end of the running slice was aimed
    // at the old one, so it is aimed again.
    if (scheduler_.next() != next_wake_) [[unlikely]] aim_slice_end();
    return ok;
}

inline bool Machine::model_write(Peripheral& model, std::uint32_t address, unsigned size, std::uint32_t value,
                          std::optional<std::uint32_t> pc) {
    scheduler_.advance_to(now());
    // Logged before the model acts, so the entry's time and instruction are taken before the write
    // has any effect.
    if (log_.enabled()) [[unlikely]] log_access(model, address, size, true, value, pc);
    const bool ok = model.write(address - model.base(), size, value);
    if (scheduler_.next() != next_wake_) [[unlikely]] aim_slice_end();
    return ok;
}

// The runner passes its own pc; the engine's callbacks pass none, and exact_pc finds the
// instruction from the address and direction.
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
    if (!ok) [[unlikely]] refused_by_model(model, address, size, false, 0);
    return value;
}

void Machine::on_mmio_write(Region& region, std::uint32_t offset, unsigned size, std::uint32_t value) {
    Peripheral& model = *region.model;
    const std::uint32_t address = model.base() + offset;
    if (!model_write(model, address, size, value, std::nullopt)) [[unlikely]] {
        refused_by_model(model, address, size, true, value);
    }
}

// A refused access of the engine's: at its own instruction, and at the address the instruction
// made (the engine hands an unaligned one on aligned down).
void Machine::refused_by_model(Peripheral& model, std::uint32_t address, unsigned size, bool write,
                               std::uint32_t value) {
    // With the log on, the entry just made found the instruction.
    const bool logged = log_.enabled() && access_last_.found && access_last_write_ == write &&
                        access_last_target_ == address;
    const std::uint32_t pc = logged ? access_last_.pc : exact_pc(address, write);
    std::uint32_t at = address;
    // The last access found is used only if its instruction and size match and its address,
    // aligned down, is the one handed on. For 4 bytes at 0x1002, masking with ~3 gives 0x1000, so
    // the fault reports 0x1002. The mask needs a size that is a power of two.
    if (access_last_.found && access_last_.pc == pc && access_last_.bytes == size &&
        (access_last_.low & ~(size - 1u)) == address) {
        at = access_last_.low;
    }
    std::string message = refusal(model, at, size, write, value);
    if (at != address) message.insert(message.find('(') + 1, "unaligned ");
    raise(FaultKind::UnknownRegister, pc, at, std::move(message));
}

bool Machine::read(Peripheral& model, std::uint32_t address, unsigned size, std::uint32_t& value, std::uint32_t pc) {
    return model_read(model, address, size, value, pc);
}

bool Machine::write(Peripheral& model, std::uint32_t address, unsigned size, std::uint32_t value, std::uint32_t pc) {
    return model_write(model, address, size, value, pc);
}

// Unlike refused_by_model, this has the instruction and registers from its caller, so it reports
// them without a search.
void Machine::refused(Peripheral& model, std::uint32_t address, unsigned size, bool write, std::uint32_t value,
                      std::uint32_t pc, const Registers& registers) {
    raise(FaultKind::UnknownRegister, pc, address, refusal(model, address, size, write, value), &registers);
}

std::uint64_t Machine::quiet_until(Peripheral& model, std::uint32_t address, unsigned size, bool write,
                                   std::uint32_t value) {
    // A traced access is seen each time.
    if (log_.enabled()) return 0;
    // The model says until when repeating this access makes no difference, and that time is
    // returned as a cycle. A result of 0 means there is no such span, so each repeat has to reach
    // the model.
    const Time until = model.idempotent_until(address - model.base(), size, write, value);
    if (until == 0) return 0;
    return cycle_at(until);
}

}  // namespace sim
