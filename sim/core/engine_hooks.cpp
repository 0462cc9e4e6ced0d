// What the engine calls back: the hooks, and what they do for unmapped and protected addresses
// and the engine's own exceptions. The start of a block is handled in run_loop.cpp, accesses
// to the models' ranges in bus.cpp.
#include "sim/core/machine.h"

#include <algorithm>
#include <vector>

#include "sim/core/engine.h"

namespace sim {

using namespace engine;

namespace {

// The exception numbers that the engine's interrupt hook reports.
constexpr std::uint32_t kEngineUndefined = 1;
constexpr std::uint32_t kEngineSvc = 2;
constexpr std::uint32_t kEnginePrefetchAbort = 3;
constexpr std::uint32_t kEngineBreakpoint = 7;
constexpr std::uint32_t kEngineExceptionExit = 8;
constexpr std::uint32_t kEngineNoCoprocessor = 17;
constexpr std::uint32_t kEngineInvalidState = 18;
constexpr std::uint32_t kEngineUnaligned = 22;
constexpr std::uint32_t kEngineDivideByZero = 23;

}  // namespace

struct Hooks {
    static void block(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
        static_cast<Machine*>(user)->on_block(static_cast<std::uint32_t>(address), size);
    }
    static std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
        auto* r = static_cast<Machine::Region*>(user);
        return r->machine->on_mmio_read(*r, static_cast<std::uint32_t>(offset), size);
    }
    static void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
        auto* r = static_cast<Machine::Region*>(user);
        r->machine->on_mmio_write(*r, static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
    }
    static bool unmapped(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                         void* user) {
        return static_cast<Machine*>(user)->on_unmapped(type, address, size, value);
    }
    static bool write_protected(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value,
                                void* user) {
        return static_cast<Machine*>(user)->on_write_protected(address, size, value);
    }
    static void interrupt(uc_engine*, std::uint32_t number, void* user) {
        static_cast<Machine*>(user)->on_interrupt(number);
    }
    static void code(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
        static_cast<Machine*>(user)->on_code(static_cast<std::uint32_t>(address));
    }
};

// The code hooks exist only while points are set: one over the few instructions up to each
// breakpoint (an IT instruction among them makes the run loop take its block one by one), and
// one over all code while a watchpoint is set or CCR traps unaligned accesses or divisions by
// zero. The engine decides when it translates code
// whether an instruction calls a hook, so the code they cover is translated again.
void Machine::update_debug_hooks() {
    constexpr std::uint32_t kItReach = 14;  // an IT instruction lies at most this far before one of its block
    const std::vector<std::uint32_t>& wanted = points_.breakpoints();
    for (auto it = break_hooks_.begin(); it != break_hooks_.end();) {
        if (std::find(wanted.begin(), wanted.end(), it->first) == wanted.end()) {
            uc_hook_del(uc_, it->second);
            uc_ctl_remove_cache(uc_, it->first - kItReach, it->first + 2);
            it = break_hooks_.erase(it);
        } else {
            ++it;
        }
    }
    for (const std::uint32_t a : wanted) {
        const bool hooked = std::any_of(break_hooks_.begin(), break_hooks_.end(), [a](const auto& h) { return h.first == a; });
        if (hooked) continue;
        uc_hook h;
        const std::uint32_t from = a >= kItReach ? a - kItReach : 0;
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::code), this, from, a), "code hook");
        uc_ctl_remove_cache(uc_, from, a + 2);
        break_hooks_.emplace_back(a, h);
    }
    // The hook over all code also looks for what CCR traps.
    if ((points_.watching() || traps_ != 0) != watch_hook_.has_value()) {
        if (watch_hook_) {
            uc_hook_del(uc_, *watch_hook_);
            watch_hook_.reset();
        } else {
            uc_hook h;
            check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::code), this, 1, 0), "code hook");
            watch_hook_ = h;
        }
        uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
        uc_ctl_remove_cache(uc_, kRamBase, kRamBase + kRamSize);
    }
}

void Machine::install_hooks() {
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Hooks::block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&Hooks::unmapped), this, 1, 0),
          "unmapped hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&Hooks::write_protected), this, 1, 0),
          "protection hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Hooks::interrupt), this, 1, 0),
          "interrupt hook");
}

void Machine::map_region(Region& region) {
    check(uc_mmio_map(uc_, region.model->base(), region.model->size(), &Hooks::mmio_read, &region,
                      &Hooks::mmio_write, &region),
          "map a model");
}

bool Machine::on_unmapped(int type, std::uint64_t address, int size, std::int64_t value) {
    const auto a = static_cast<std::uint32_t>(address);
    if (type == UC_MEM_FETCH_UNMAPPED) {
        if (a == kCallReturn) {
            call_returned_ = true;
        } else if (a >= kExcReturnLow) {
            exception_returned_ = true;
        } else {
            engine_fault_ = EngineFault{FaultKind::UnmappedFetch, a, "unmapped fetch at " + hex(a)};
        }
        return false;
    }
    const bool write = type == UC_MEM_WRITE_UNMAPPED;
    if (write && absorb_write(a, size, value)) return true;  // an imprecise bus fault
    std::string message = std::string("unmapped ") + (write ? "write" : "read") + " of " + std::to_string(size) +
                          " bytes at " + hex(a);
    if (write) message += " (" + hex(static_cast<std::uint32_t>(value)) + ")";
    engine_fault_ = EngineFault{write ? FaultKind::UnmappedWrite : FaultKind::UnmappedRead, a, std::move(message)};
    return false;
}

bool Machine::on_write_protected(std::uint64_t address, int size, std::int64_t value) {
    const auto a = static_cast<std::uint32_t>(address);
    engine_fault_ = EngineFault{FaultKind::FlashWrite, a,
                                "write to flash: " + std::to_string(size) + " bytes at " + hex(a) + " (" +
                                    hex(static_cast<std::uint32_t>(value)) + ")"};
    return false;
}

void Machine::on_interrupt(std::uint32_t number) {
    switch (number) {
        case kEngineExceptionExit: exception_returned_ = true; break;
        case kEngineUndefined:
            engine_fault_ = EngineFault{FaultKind::UndefinedInstruction, 0, "undefined instruction"};
            break;
        case kEngineNoCoprocessor:
            engine_fault_ = EngineFault{FaultKind::NoCoprocessor, 0, "coprocessor instruction: the core has none"};
            break;
        case kEnginePrefetchAbort: {
            // A fetch from a never-execute region, which the engine's memory map knows (its
            // state is spoilt by it: the machine renews it to run on). Otherwise not simulated.
            const std::uint32_t pc = reg(15) & ~1u;
            if ((pc >= 0x40000000u && pc < 0x60000000u) || pc >= 0xA0000000u) {
                engine_fault_ = EngineFault{FaultKind::UnmappedFetch, pc, "fetch from never-execute address " + hex(pc)};
            } else {
                engine_fault_ = EngineFault{FaultKind::Unsupported, 0, "CPU exception 3 is not simulated"};
            }
            engine_spoilt_ = true;
            break;
        }
        case kEngineUnaligned:
            engine_fault_ = EngineFault{FaultKind::Unaligned, 0, "unaligned access"};
            break;
        case kEngineDivideByZero:
            engine_fault_ = EngineFault{FaultKind::DivideByZero, 0, "division by zero"};
            break;
        case kEngineInvalidState:
            engine_fault_ = EngineFault{FaultKind::InvalidState, 0,
                                        "invalid state: a branch to an address without the Thumb bit"};
            break;
        case kEngineSvc: engine_fault_ = EngineFault{FaultKind::Unsupported, 0, "SVC is not simulated"}; break;
        case kEngineBreakpoint:
            engine_fault_ = EngineFault{FaultKind::Unsupported, 0, "BKPT: no debugger attached"};
            break;
        default:
            engine_fault_ = EngineFault{FaultKind::Unsupported, 0, "CPU exception " + std::to_string(number) +
                                                                       " is not simulated"};
            engine_spoilt_ = true;
            break;
    }
    uc_emu_stop(uc_);
}

// The engine shows the PC of a block's start during the block (or an older one, when it
// chains blocks); the registers are those just before the accessing instruction, so the
// instruction is found by the address it accesses, after the block's last access found.
std::uint32_t Machine::exact_pc(std::uint32_t target, bool write) {
    if (state_.block_size == 0) return reg(15);
    const AccessSite& last = access_last_;
    if (last.found && write == access_last_write_ && target > access_last_target_ && target - last.low < last.bytes) {
        access_last_target_ = target;  // the next word of a PUSH, POP, LDM or STM
        return last.pc;
    }
    std::array<std::uint32_t, 16> regs{};
    for (unsigned i = 0; i < 16; ++i) uc_reg_read(uc_, kRegIds[i], &regs[i]);
    std::vector<std::uint8_t> code(state_.block_size);
    if (uc_mem_read(uc_, state_.block_address, code.data(), code.size()) != UC_ERR_OK) return state_.block_address;
    AccessSite site = cycle_model_.locate_access(code.data(), code.size(), state_.block_address, access_from_, target,
                                                 write, regs);
    if (!site.found && access_from_ != state_.block_address) {
        site = cycle_model_.locate_access(code.data(), code.size(), state_.block_address, state_.block_address, target, write,
                                          regs);
    }
    if (!site.found) return state_.block_address;
    access_from_ = site.next;
    access_last_ = site;
    access_last_target_ = target;
    access_last_write_ = write;
    return site.pc;
}

}  // namespace sim
