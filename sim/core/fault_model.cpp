// The Cortex-M3's faults as the core takes them (machine.h, at the top): which exception a
// fault is, its escalation to HardFault, lockup, the status it leaves in the system control
// block, and the imprecise bus fault of a buffered store.
#include <algorithm>
#include <array>
#include <cstdio>

#include "sim/core/engine.h"
#include "sim/core/it_state.h"
#include "sim/core/machine.h"

namespace sim {

using namespace engine;

namespace {

constexpr unsigned kHardFault = 3;
constexpr SystemRegister kSpecial[4] = {SystemRegister::Control, SystemRegister::Primask, SystemRegister::Basepri,
                                        SystemRegister::Faultmask};

// Never-execute regions of the default memory map: the peripherals, the external devices and
// the system space.
bool never_execute(std::uint32_t a) { return (a >= 0x40000000u && a < 0x60000000u) || a >= 0xA0000000u; }

// Stores that go through the write buffer, whose bus errors are imprecise: every region but
// the code region and the private peripheral bus. The pages of the addresses that end a call
// or an exception return are left out: they must stay unmapped.
bool buffered(std::uint32_t a) {
    if (a < 0x20000000u || (a >= 0xE0000000u && a < 0xE0100000u) || a >= 0xFFFFF000u) return false;
    return (a >> 12) != (Machine::kCallReturn >> 12);
}

const char* exception_name(unsigned n) {
    switch (n) {
        case 3: return "HardFault";
        case 4: return "MemManage";
        case 5: return "BusFault";
        case 6: return "UsageFault";
        default: return "exception";
    }
}

}  // namespace

void Machine::take_fault(FaultKind kind, std::uint32_t pc, std::uint32_t address, std::string message) {
    unsigned exception = 0;
    std::uint32_t cfsr = 0;
    bool with_address = false;
    switch (kind) {
        case FaultKind::UnmappedRead:
        case FaultKind::UnmappedWrite:
        case FaultKind::FlashWrite:
            exception = Scb::kBusFault;
            cfsr = Scb::kPreciserr;
            with_address = true;
            break;
        case FaultKind::UnmappedFetch:
            exception = never_execute(address) ? Scb::kMemManage : Scb::kBusFault;
            cfsr = never_execute(address) ? Scb::kIaccviol : Scb::kIbuserr;
            break;
        case FaultKind::BadExceptionReturn:
            // In thread mode, a branch to an address of the system space; in a handler, an
            // EXC_RETURN that does not fit the exceptions active.
            exception = state_.active.empty() ? Scb::kMemManage : Scb::kUsageFault;
            cfsr = state_.active.empty() ? Scb::kIaccviol : Scb::kInvpc;
            break;
        case FaultKind::UndefinedInstruction: exception = Scb::kUsageFault; cfsr = Scb::kUndefinstr; break;
        case FaultKind::NoCoprocessor: exception = Scb::kUsageFault; cfsr = Scb::kNocp; break;
        case FaultKind::InvalidState: exception = Scb::kUsageFault; cfsr = Scb::kInvstate; break;
        case FaultKind::Unaligned: exception = Scb::kUsageFault; cfsr = Scb::kUnaligned; break;
        case FaultKind::DivideByZero: exception = Scb::kUsageFault; cfsr = Scb::kDivbyzero; break;
        default: break;
    }
    if (!take_faults_ || exception == 0) {
        raise(kind, pc, address, std::move(message));
        return;
    }
    Fault f = make_fault(kind, pc, address, std::move(message));
    if (engine_spoilt_) {
        // The engine cannot run on from its own exception: a fresh one with the same state.
        const Registers r = registers();
        std::array<std::uint32_t, 4> special{};
        for (unsigned k = 0; k < 4; ++k) special[k] = system_register(kSpecial[k]);
        renew_engine();
        for (unsigned k = 0; k < 4; ++k) set_system_register(kSpecial[k], special[k]);
        set_registers(r, true);
    }
    // The frame holds the faulting instruction's address (the fetched one for a fetch).
    set_reg(15, pc);
    enter_fault(std::move(f), exception, cfsr, with_address, address);
}

// Takes `f`, a fault of exception `exception` (4..6) with its CFSR bits, as the core does:
// its own handler if SHCSR enables it and its priority pre-empts what runs, HardFault (FORCED)
// otherwise, lockup when HardFault cannot pre-empt either.
void Machine::enter_fault(Fault f, unsigned exception, std::uint32_t cfsr, bool with_address, std::uint32_t address) {
    const int exec = execution_priority();
    const auto vector = [this](unsigned n) {
        std::uint32_t v = 0;
        uc_mem_read(uc_, kFlashBase + 4 * n, &v, 4);
        return v;
    };
    unsigned target = exception;
    if (!(scb_.enabled(exception) && exception_priority(exception) < exec)) target = kHardFault;
    // A handler entered without the Thumb bit faults at once at its own priority: HardFault's
    // then, or lockup for HardFault's own.
    if (target != kHardFault && (vector(target) & 1u) == 0) target = kHardFault;
    const bool no_thumb = (vector(target) & 1u) == 0;
    if (exception_priority(target) >= exec || no_thumb) {
        attention_ = true;
        if (fault_) return;
        f.kind = FaultKind::Lockup;
        f.message = "lockup: " + f.message +
                    (no_thumb ? ", and HardFault's vector " + hex(vector(target)) + " has no Thumb bit"
                              : ", at HardFault's priority");
        fault_ = f;
        tell_fault(f);
        return;
    }
    scb_.record(cfsr, with_address, address);
    if (target != exception) scb_.record_hard(Scb::kForced);
    char line[160];
    int n = std::snprintf(line, sizeof line, "taken as %s", exception_name(target));
    if (target != exception) n += std::snprintf(line + n, sizeof line - n, " (escalated from %s)", exception_name(exception));
    n += std::snprintf(line + n, sizeof line - n, ": CFSR 0x%08X", static_cast<unsigned>(scb_.cfsr()));
    if (scb_.hfsr() != 0) n += std::snprintf(line + n, sizeof line - n, ", HFSR 0x%08X", static_cast<unsigned>(scb_.hfsr()));
    if (scb_.cfsr() & Scb::kBfarvalid) {
        n += std::snprintf(line + n, sizeof line - n, ", BFAR 0x%08X", static_cast<unsigned>(scb_.bfar()));
    }
    if (scb_.cfsr() & Scb::kMmarvalid) {
        std::snprintf(line + n, sizeof line - n, ", MMFAR 0x%08X", static_cast<unsigned>(scb_.mmfar()));
    }
    f.exception = target;
    f.taken = line;
    enter(target, false, 0);
    if (fault_) return;  // the entry itself failed (no room for the frame)
    taken_fault_ = f;
    tell_fault(f);
    if ((catch_ >> target) & 1u) {
        caught_ = true;
        attention_ = true;
    }
}

// A store to an unmapped buffered address: it completes, for the core, into a scratch page
// that is dropped after the block, and its bus error becomes pending. False: not such a store.
bool Machine::absorb_write(std::uint32_t address, int size, std::int64_t value) {
    if (!take_faults_ || !buffered(address)) return false;
    std::size_t page_size = 0;
    uc_query(uc_, UC_QUERY_PAGE_SIZE, &page_size);
    if (page_size == 0) page_size = 4096;
    const auto mask = ~static_cast<std::uint32_t>(page_size - 1);
    for (const std::uint32_t p : {address & mask, (address + static_cast<std::uint32_t>(size) - 1) & mask}) {
        if (!buffered(p) || !buffered(p + static_cast<std::uint32_t>(page_size) - 1)) return false;
        if (std::find(scratch_.begin(), scratch_.end(), p) != scratch_.end()) continue;
        if (uc_mem_map(uc_, p, page_size, UC_PROT_READ | UC_PROT_WRITE) != UC_ERR_OK) return false;
        scratch_.push_back(p);
    }
    if (!state_.imprecise) {
        state_.imprecise = CoreState::PendingStore{
            exact_pc(address, true), address,
            "unmapped write of " + std::to_string(size) + " bytes at " + hex(address) + " (" +
                hex(static_cast<std::uint32_t>(value)) + "), an imprecise bus fault",
            registers()};
    }
    imprecise_open_ = true;
    attention_ = true;  // the engine stops at the next block
    return true;
}

// After the block of an absorbed store: the scratch pages go, and the bus error is recorded
// and pending (SHCSR.BUSFAULTPENDED) until its priority lets it be taken.
void Machine::settle_imprecise() {
    for (const std::uint32_t p : scratch_) {
        std::size_t page_size = 0;
        uc_query(uc_, UC_QUERY_PAGE_SIZE, &page_size);
        uc_mem_unmap(uc_, p, page_size == 0 ? 4096 : page_size);
    }
    scratch_.clear();
    if (!imprecise_open_) return;
    imprecise_open_ = false;
    scb_.record(Scb::kImpreciserr, false, 0);
    scb_.pend_bus_fault(true);
}

// The pending imprecise bus fault, which preempting_interrupt() said may be taken now.
bool Machine::take_pending_fault() {
    scb_.pend_bus_fault(false);
    const auto& store = state_.imprecise;
    Fault f = store ? make_fault(FaultKind::UnmappedWrite, store->pc, store->address, store->message, &store->registers)
                    : make_fault(FaultKind::UnmappedWrite, reg(15), 0, "an imprecise bus fault");
    state_.imprecise.reset();
    // The frame holds where the core is now: the store lies some instructions back.
    enter_fault(std::move(f), Scb::kBusFault, 0, false, 0);
    return true;
}

// The last instruction of the block that ran last: the one that made an exception return.
std::uint32_t Machine::returning_instruction() const {
    if (state_.block_size == 0) return reg(15);
    std::uint32_t last = state_.block_address;
    for (std::uint32_t a = state_.block_address; a < state_.block_address + state_.block_size;) {
        std::uint16_t h = 0;
        if (uc_mem_read(uc_, a, &h, 2) != UC_ERR_OK) break;
        last = a;
        a += (h >> 11) >= 0x1Du ? 4 : 2;  // a 32-bit Thumb-2 encoding
    }
    return last;
}

// The code hook over all code follows CCR's traps.
void Machine::sync_traps() {
    const std::uint32_t traps = scb_.ccr() & (Scb::kUnalignTrap | Scb::kDivZeroTrap);
    if (traps == traps_) return;
    traps_ = traps;
    trap_skip_ = 0;
    update_debug_hooks();
}

// Before the instruction at `address` (its first halfword `first`), from the code hook: an
// unaligned load or store, or a division by zero, that CCR traps stops the engine there with
// the fault. The instructions of an IT block are not looked at (the engine runs them in one go).
bool Machine::trapped(std::uint32_t address, std::uint16_t first) {
    if (is_it_instruction(first)) {
        const unsigned mask = first & 0xFu;
        trap_skip_ = mask == 0 ? 0 : 4u - static_cast<unsigned>(__builtin_ctz(mask));
        return false;
    }
    if (trap_skip_ > 0) {
        --trap_skip_;
        return false;
    }
    if ((traps_ & Scb::kDivZeroTrap) && ((first & 0xFFF0u) == 0xFB90u || (first & 0xFFF0u) == 0xFBB0u)) {
        std::uint16_t second = 0;
        uc_mem_read(uc_, address + 2, &second, 2);
        if ((second & 0xF0F0u) == 0xF0F0u) {
            std::uint32_t divisor = 0;
            uc_reg_read(uc_, kRegIds[second & 0xFu], &divisor);
            if (divisor == 0) {
                engine_fault_ = EngineFault{FaultKind::DivideByZero, 0,
                                            std::string((first & 0xFFF0u) == 0xFB90u ? "SDIV" : "UDIV") +
                                                " by zero"};
                uc_emu_stop(uc_);
                return true;
            }
        }
        return false;
    }
    if ((traps_ & Scb::kUnalignTrap) == 0) return false;
    if (forms_.empty()) {
        forms_.resize(kFlashSize / 2);
        form_known_.assign(kFlashSize / 2, false);
    }
    const DataAccessDecoder::Form& f = access_form(address);
    if (f.kind != DataAccessDecoder::Form::Kind::Single || (f.bytes != 2 && f.bytes != 4)) return false;
    std::array<std::uint32_t, 16> regs{};
    if (f.base >= 0 && f.base < 15) uc_reg_read(uc_, kRegIds[f.base], &regs[static_cast<unsigned>(f.base)]);
    if (f.index >= 0 && f.index < 15) uc_reg_read(uc_, kRegIds[f.index], &regs[static_cast<unsigned>(f.index)]);
    const DataAccess a = DataAccessDecoder::access(f, regs, 0);
    if (a.bytes == 0 || (a.address & (a.bytes - 1)) == 0) return false;
    engine_fault_ = EngineFault{FaultKind::Unaligned, a.address,
                                std::string("unaligned ") + (a.write ? "store" : "load") + " of " +
                                    std::to_string(a.bytes) + " bytes at " + hex(a.address)};
    uc_emu_stop(uc_);
    return true;
}

void Machine::tell_fault(const Fault& f) {
    for (const FaultListener& l : fault_listeners_) l(f, now());
}

}  // namespace sim
