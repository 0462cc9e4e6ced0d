#include "sim/core/machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {

constexpr std::uint32_t kXpsrT = 1u << 24;
constexpr std::uint32_t kXpsrIt = (3u << 25) | (0x3Fu << 10);
constexpr std::uint32_t kXpsrAlign = 1u << 9;
constexpr std::uint32_t kXpsrFlags = 0xF8000000u;  // N Z C V Q
constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9;
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;
constexpr std::uint32_t kExcReturnLow = 0xFFFFFFF0;  // EXC_RETURN values lie at or above this

// The exception numbers that the engine's interrupt hook reports.
constexpr std::uint32_t kEngineUndefined = 1;
constexpr std::uint32_t kEngineSvc = 2;
constexpr std::uint32_t kEngineBreakpoint = 7;
constexpr std::uint32_t kEngineExceptionExit = 8;
constexpr std::uint32_t kEngineNoCoprocessor = 17;
constexpr std::uint32_t kEngineInvalidState = 18;

constexpr int kRegIds[17] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                             UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                             UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                             UC_ARM_REG_PC, UC_ARM_REG_XPSR};

// Handlers that spin forever: reaching one ends the run.
constexpr const char* kSpinHandlers[] = {"Default_Handler",  "NMI_Handler",      "HardFault_Handler",
                                         "MemManage_Handler", "BusFault_Handler", "UsageFault_Handler",
                                         "SVC_Handler",      "DebugMon_Handler", "PendSV_Handler",
                                         "SysTick_Handler"};

std::string hex(std::uint32_t v, int digits = 8) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*X", digits, static_cast<unsigned>(v));
    return b;
}

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

__extension__ typedef unsigned __int128 Wide;

bool in_ram(std::uint32_t a, std::size_t n) { return a >= kRamBase && a - kRamBase + n <= kRamSize; }
bool in_flash(std::uint32_t a, std::size_t n) { return a - kFlashBase + n <= kFlashSize; }

}  // namespace

// --- engine callbacks ------------------------------------------------------------------------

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
};

// --- construction ----------------------------------------------------------------------------

Machine::Machine() : system_control_(scheduler_) {
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "cpu model");
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_mem_.data()), "map flash");
    check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_mem_.data()), "map RAM");
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Hooks::block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&Hooks::unmapped), this, 1, 0),
          "unmapped hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&Hooks::write_protected), this, 1, 0),
          "protection hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Hooks::interrupt), this, 1, 0),
          "interrupt hook");
    flash_blocks_.assign(kFlashSize / 2, -1);
    forget_fast_blocks();
    nvic_.set_attention_flag(&attention_);
    add(nvic_);
    add(system_control_);
    system_control_.add_listener(*this);
    cclk_hz_ = system_control_.cclk_hz();
}

Machine::~Machine() {
    if (uc_) uc_close(uc_);
}

void Machine::add(Peripheral& model) {
    const std::uint64_t base = model.base();
    const std::uint64_t end = base + model.size();
    if (model.size() == 0 || (base % 1024) != 0 || (model.size() % 1024) != 0) {
        throw std::invalid_argument("Machine::add: " + model.name() + " must cover whole 1 KB pages");
    }
    if (std::find(models_.begin(), models_.end(), &model) != models_.end()) return;
    const auto overlaps = [&](std::uint64_t b, std::uint64_t e) { return base < e && b < end; };
    if (overlaps(kFlashBase, kFlashBase + kFlashSize) || overlaps(kRamBase, kRamBase + kRamSize)) {
        throw std::invalid_argument("Machine::add: " + model.name() + " overlaps memory");
    }
    for (const Peripheral* m : models_) {
        if (overlaps(m->base(), std::uint64_t{m->base()} + m->size())) {
            throw std::invalid_argument("Machine::add: " + model.name() + " overlaps " + m->name());
        }
    }
    regions_.push_back(std::make_unique<Region>(Region{this, &model}));
    check(uc_mmio_map(uc_, base, model.size(), &Hooks::mmio_read, regions_.back().get(), &Hooks::mmio_write,
                      regions_.back().get()),
          "map a model");
    models_.push_back(&model);
    scheduler_.add(model);
}

void Machine::add_clock_listener(ClockListener& listener) { system_control_.add_listener(listener); }

// --- loading and reset -----------------------------------------------------------------------

void Machine::load(const std::string& path) {
    Image image = load_image(path);
    image_ = std::move(image);
    loaded_ = true;

    const Symbol* stack = image_.symbols.find("Stack_Mem");
    const Symbol* top = image_.symbols.find("__initial_sp");
    stack_symbols_ = stack && top && stack->address < top->address;
    stack_low_ = stack_symbols_ ? stack->address : kRamBase;
    stack_high_ = stack_symbols_ ? top->address : kRamBase + kRamSize;

    spin_handlers_.clear();
    for (const char* name : kSpinHandlers) {
        const Symbol* s = image_.symbols.find(name);
        if (s && s->type == Symbol::Type::Function) spin_handlers_.emplace_back(s->address, name);
    }
    spin_low_ = 1;
    spin_span_ = 0;
    if (!spin_handlers_.empty()) {
        const auto [lo, hi] = std::minmax_element(spin_handlers_.begin(), spin_handlers_.end());
        spin_low_ = lo->first;
        spin_span_ = hi->first - lo->first;
    }

    flash_blocks_.assign(kFlashSize / 2, -1);
    block_store_.clear();
    other_blocks_.clear();
    forget_fast_blocks();
    reset();
}

void Machine::reset() {
    if (!loaded_) throw std::runtime_error("Machine::reset: no image loaded");
    scheduler_.reset();
    for (Peripheral* m : models_) m->reset();

    check(uc_mem_write(uc_, kFlashBase, image_.flash.data(), image_.flash.size()), "write flash");
    std::vector<std::uint32_t> fill(kRamSize / 4, kRamFill);
    check(uc_mem_write(uc_, kRamBase, fill.data(), kRamSize), "fill RAM");
    // Forget translated code: flash always (the image was written again), RAM only if code ran
    // there (otherwise nothing there can be stale).
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    if (ran_from_ram_) uc_ctl_remove_cache(uc_, kRamBase, kRamBase + kRamSize);
    ran_from_ram_ = false;

    const std::uint32_t zero = 0;
    for (unsigned i = 0; i <= 12; ++i) uc_reg_write(uc_, kRegIds[i], &zero);
    uc_reg_write(uc_, UC_ARM_REG_CONTROL, &zero);
    uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &zero);
    const std::uint32_t lr = 0xFFFFFFFF;
    const std::uint32_t xpsr = kXpsrT;
    const std::uint32_t sp = image_.word(0) & ~3u;
    const std::uint32_t vector = image_.word(4);
    const std::uint32_t pc = vector & ~1u;
    uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
    uc_reg_write(uc_, UC_ARM_REG_PC, &pc);

    time_base_ = 0;
    cycles_base_ = 0;
    cycles_ = 0;
    instructions_ = 0;
    cclk_hz_ = system_control_.cclk_hz();
    ps_per_cycle_ = cclk_hz_ != 0 && kPicosecondsPerSecond % cclk_hz_ == 0 ? kPicosecondsPerSecond / cclk_hz_ : 0;
    pending_ = {};
    block_open_ = false;
    block_address_ = 0;
    block_size_ = 0;
    attention_ = false;
    stepping_ = false;
    fast_entry_ = false;
    fast_skip_ = 1;
    exception_returned_ = false;
    call_returned_ = false;
    engine_fault_.reset();
    fault_.reset();
    active_.clear();
    taken_.fill(0);
    exception_cycles_.fill(0);
    log_.clear();
    fast_run_ = 0;
    if ((vector & 1u) == 0) {
        raise(FaultKind::InvalidState, pc, 4, "reset vector " + hex(vector) + " has no Thumb bit");
    }
}

// --- time ------------------------------------------------------------------------------------

Time Machine::now() const {
    if (cclk_hz_ == 0) return time_base_;
    const std::uint64_t d = cycles_ - cycles_base_;
    if (ps_per_cycle_ != 0) return time_base_ + d * ps_per_cycle_;
    return time_base_ + cycles_to_time(d, cclk_hz_);
}

std::uint64_t Machine::cycle_at(Time t) const {
    if (t == kNever || cclk_hz_ == 0) return ~std::uint64_t{0};
    if (t <= time_base_) return cycles_base_;
    const Wide num = static_cast<Wide>(t - time_base_) * cclk_hz_;
    const auto whole = static_cast<std::uint64_t>((num + kPicosecondsPerSecond - 1) / kPicosecondsPerSecond);
    return cycles_base_ + whole;
}

void Machine::retarget() {
    next_wake_ = scheduler_.next();
    stop_cycle_ = std::min({end_cycle_, cycle_at(next_wake_), slice_cap_});
}

void Machine::clocks_changed(Time) {
    const Time t = now();  // with the clock that ran until now
    time_base_ = t;
    cycles_base_ = cycles_;
    cclk_hz_ = system_control_.cclk_hz();
    ps_per_cycle_ = cclk_hz_ != 0 && kPicosecondsPerSecond % cclk_hz_ == 0 ? kPicosecondsPerSecond / cclk_hz_ : 0;
    end_cycle_ = cycle_at(end_time_);
    retarget();
}

// --- the block hook: time, slices, spins and the stack -----------------------------------------

Machine::BlockInfo& Machine::block_info(std::uint32_t address, std::uint32_t size) {
    const std::uint64_t key = static_cast<std::uint64_t>(address) << 32 | size;
    if (address < kFlashSize) {
        const std::int32_t i = flash_blocks_[address >> 1];
        if (i >= 0 && block_store_[static_cast<std::size_t>(i)].size == size) {
            return block_store_[static_cast<std::size_t>(i)];
        }
    }
    std::int32_t index;
    if (const auto it = other_blocks_.find(key); it != other_blocks_.end()) {
        index = it->second;
    } else {
        if (address >= kRamBase) ran_from_ram_ = true;
        std::vector<std::uint8_t> code(size);
        if (uc_mem_read(uc_, address, code.data(), size) != UC_ERR_OK) code.clear();
        BlockInfo info;
        info.size = size;
        info.cost = cycle_model_.block(code.data(), code.size(), address);
        // Only flash code is run by the machine itself: nothing can change it during a run.
        if (address < kFlashSize && !code.empty()) {
            if (auto fast = decode_fast_block(code.data(), code.size(), address, flash_mem_.data(), kFlashSize)) {
                FastRun run;
                run.size = size;
                run.cost = info.cost;
                run.insns = static_cast<std::uint32_t>(fast_insns_.size());
                run.insn_count = static_cast<std::uint32_t>(fast->insns.size());
                run.accesses = static_cast<std::uint32_t>(fast_accesses_.size());
                run.access_count = static_cast<std::uint32_t>(fast->accesses.size());
                run.pops_pc = fast->pops_pc;
                fast_insns_.insert(fast_insns_.end(), fast->insns.begin(), fast->insns.end());
                fast_accesses_.insert(fast_accesses_.end(), fast->accesses.begin(), fast->accesses.end());
                fast_targets_.resize(fast_accesses_.size());
                fast_runs_.push_back(run);
                info.fast = static_cast<std::int32_t>(fast_runs_.size() - 1);
            }
        }
        block_store_.push_back(info);
        index = static_cast<std::int32_t>(block_store_.size() - 1);
        other_blocks_.emplace(key, index);
    }
    if (address < kFlashSize) {
        flash_blocks_[address >> 1] = index;
        fast_at_[address >> 1] = block_store_[static_cast<std::size_t>(index)].fast;
    }
    return block_store_[static_cast<std::size_t>(index)];
}

void Machine::on_block(std::uint32_t address, std::uint32_t size) {
    if (block_open_) {
        cycles_ += pending_.cycles;
        if (pending_.conditional_branch && address != pending_.fallthrough) cycles_ += CycleModel::kRefill;
        instructions_ += pending_.instructions;
        block_open_ = false;
    }
    if (stepping_) [[unlikely]] {
        // Running to the end of an IT block; charged by the run loop. A new block means the
        // block's last instruction branched: stop there.
        if (address != step_from_) uc_emu_stop(uc_);
        return;
    }
    if (cycles_ >= stop_cycle_ || attention_) [[unlikely]] {
        uc_emu_stop(uc_);
        return;
    }
    // The stack pointer as the block that ran last (block_address_) left it.
    std::uint32_t sp;
    uc_reg_read(uc_, UC_ARM_REG_SP, &sp);
    if (sp < stack_low_ || sp > stack_high_) [[unlikely]] {
        check_stack(sp, block_size_ != 0 ? block_address_ : address);
        uc_emu_stop(uc_);
        return;
    }

    BlockInfo* info = nullptr;
    if (address < kFlashSize) [[likely]] {
        const std::int32_t i = flash_blocks_[address >> 1];
        if (i >= 0 && block_store_[static_cast<std::size_t>(i)].size == size) [[likely]] {
            info = &block_store_[static_cast<std::size_t>(i)];
        }
    }
    if (!info) [[unlikely]] info = &block_info(address, size);
    // A block the machine can run itself: stop the engine before it, and run on from there
    // (run() takes over). Not at run_until's target, nor where a hung handler is detected.
    if (info->fast >= 0 && info->entry && fast_on_ && address != fast_skip_ && !ran_from_ram_ &&
        until_target_ - address >= size && address - spin_low_ > spin_span_) {
        fast_entry_ = true;
        uc_emu_stop(uc_);
        return;
    }
    fast_skip_ = 1;
    const BlockCost* c = &info->cost;
    pending_ = {c->cycles, c->instructions, c->fallthrough, c->conditional_branch};
    block_open_ = true;
    block_address_ = address;
    block_size_ = size;

    if (address - spin_low_ <= spin_span_) [[unlikely]] {
        for (const auto& [at, name] : spin_handlers_) {
            if (at == address) {
                block_open_ = false;
                raise(FaultKind::HungInHandler, address, 0, "hung in " + name);
                uc_emu_stop(uc_);
                return;
            }
        }
    }
}

void Machine::settle(std::uint32_t next_pc) {
    if (!block_open_) return;
    cycles_ += pending_.cycles;
    if (pending_.conditional_branch && next_pc != pending_.fallthrough) cycles_ += CycleModel::kRefill;
    instructions_ += pending_.instructions;
    block_open_ = false;
}

void Machine::check_stack(std::uint32_t sp, std::uint32_t pc) {
    if (sp >= stack_low_ && sp <= stack_high_) return;
    raise(FaultKind::StackOverflow, pc, sp,
          "stack pointer " + hex(sp) + " left the stack block " + hex(stack_low_) + ".." + hex(stack_high_));
}

// --- blocks the machine runs itself ------------------------------------------------------------

void Machine::forget_fast_blocks() {
    fast_runs_.clear();
    fast_insns_.clear();
    fast_accesses_.clear();
    fast_targets_.clear();
    fast_at_.assign(kFlashSize / 2, -1);
}

Machine::Region* Machine::region_at(std::uint32_t address, unsigned size) {
    for (const auto& r : regions_) {
        const Peripheral& m = *r->model;
        if (address - m.base() < m.size() && address - m.base() + size <= m.size()) return r.get();
    }
    return nullptr;
}

// Runs blocks of the fast subset (fast_block.h) from `address`, where the engine stopped in
// on_block before the block, exactly as the engine would: the same instructions, the same
// block costs charged at the same boundaries, the same checks there (end of slice, attention,
// stack pointer), every register access through the bus at the time of its block. It leaves
// off at the first block it cannot take: one outside the subset, one not yet seen from the
// engine, one whose accesses would need the engine (an unmapped address, a store to flash, an
// unaligned address, a POP into the PC that does not go to Thumb code in flash), run_until's
// target, the hung handlers. Returns true if the slice is over (the engine would have
// stopped there), false if the engine runs on from the PC it leaves.
bool Machine::run_fast(std::uint32_t address) {
    std::array<std::uint32_t, 17> r{};
    std::array<void*, 17> out{};
    int ids[17];
    for (unsigned k = 0; k < 17; ++k) {
        out[k] = &r[k];
        ids[k] = kRegIds[k];
    }
    uc_reg_read_batch(uc_, ids, out.data(), 17);
    const std::uint32_t xpsr_in = r[16];
    std::uint32_t apsr = xpsr_in & 0xF0000000u;

    // The registers written back for the engine (the PC at the block start, as the engine
    // shows it at a register access), for a fault raised during a block.
    const auto write_back = [&](std::uint32_t pc) {
        r[15] = pc | 1u;  // the engine takes the Thumb bit from bit 0 of a PC written
        r[16] = (xpsr_in & ~0xF0000000u) | apsr;
        std::array<const void*, 17> in{};
        for (unsigned k = 0; k < 17; ++k) in[k] = &r[k];
        const int count = r[16] == xpsr_in ? 16 : 17;
        uc_reg_write_batch(uc_, ids, const_cast<void* const*>(in.data()), count);
    };

    const std::int32_t start_index = flash_blocks_[address >> 1];
    std::uint32_t pc = address;
    bool first = true;
    bool over = false;
    std::uint64_t blocks = 0;
    // The block that ran last, charged at the start of the next one as on_block does; kept
    // here and handed to pending_ when the engine takes over with it still open.
    const FastRun* open = nullptr;
    std::uint32_t open_pc = 0;
    std::uint32_t open_size = 0;
    for (;;) {
        if (!first) {
            // What on_block does at the start of a block.
            if (open) {
                cycles_ += open->cost.cycles;
                if (open->cost.conditional_branch && pc != open->cost.fallthrough) cycles_ += CycleModel::kRefill;
                instructions_ += open->cost.instructions;
                open = nullptr;
            }
            if (cycles_ >= stop_cycle_ || attention_) {
                over = true;
                break;
            }
            if (r[13] < stack_low_ || r[13] > stack_high_) {
                write_back(pc);
                block_address_ = open_pc;
                check_stack(r[13], open_pc);
                over = true;
                break;
            }
        }
        if (pc >= kFlashSize) break;
        const std::int32_t fast = fast_at_[pc >> 1];
        if (fast < 0) break;
        const FastRun& info = fast_runs_[static_cast<std::size_t>(fast)];
        if (until_target_ - pc < info.size || pc - spin_low_ <= spin_span_) break;
        const FastAccess* const accesses = fast_accesses_.data() + info.accesses;
        FastTarget* const targets = fast_targets_.data() + info.accesses;

        // Every access of the block, checked before any of it runs.
        bool takes = true;
        for (std::size_t k = 0; k < info.access_count && takes; ++k) {
            const FastAccess& a = accesses[k];
            const std::uint32_t at =
                (a.base == FastAccess::kAbsolute ? 0u : r[a.base]) + static_cast<std::uint32_t>(a.offset);
            FastTarget& t = targets[k];
            if (t.known && t.address == at) [[likely]] continue;
            const std::uint32_t bytes = a.count * a.size;
            t = {at, true, nullptr, nullptr};
            if ((at & (a.size - 1u)) != 0) {
                t.known = false;
            } else if (in_ram(at, bytes)) {
                t.host = ram_mem_.data() + (at - kRamBase);
            } else if (a.count == 1 && !a.store && in_flash(at, bytes)) {
                t.host = flash_mem_.data() + (at - kFlashBase);
            } else if (a.count == 1 && (t.region = region_at(at, a.size)) != nullptr) {
            } else {
                t.known = false;
            }
            takes = t.known;
        }
        if (takes && info.pops_pc) {
            const FastTarget& t = targets[info.access_count - 1];
            const FastAccess& a = accesses[info.access_count - 1];
            std::uint32_t to = 0;
            std::memcpy(&to, t.host + 4u * (a.count - 1u), 4);
            takes = (to & 1u) != 0 && to < kFlashSize;
        }
        if (!takes) break;

        // The block is opened as on_block opens it, and runs.
        first = false;
        ++blocks;
        open = &info;
        open_pc = pc;
        open_size = info.size;
        const std::uint32_t block_pc = pc;
        std::uint32_t next = info.cost.fallthrough;
        std::size_t k = 0;
        const auto add = [&](std::uint32_t a, std::uint32_t b) {
            const std::uint32_t v = a + b;
            apsr = (v & 0x80000000u) | (v == 0 ? 0x40000000u : 0u) | (v < a ? 0x20000000u : 0u) |
                   ((((a ^ v) & (b ^ v)) >> 31) << 28);
            return v;
        };
        const auto sub = [&](std::uint32_t a, std::uint32_t b) {
            const std::uint32_t v = a - b;
            apsr = (v & 0x80000000u) | (v == 0 ? 0x40000000u : 0u) | (a >= b ? 0x20000000u : 0u) |
                   ((((a ^ b) & (a ^ v)) >> 31) << 28);
            return v;
        };
        const FastInsn* const insns = fast_insns_.data() + info.insns;
        for (std::uint32_t n = 0; n < info.insn_count; ++n) {
            const FastInsn& i = insns[n];
            switch (i.op) {
            case FastOp::MovImm:
                r[i.d] = i.imm;
                apsr = (apsr & 0x30000000u) | (i.imm == 0 ? 0x40000000u : 0u);
                break;
            case FastOp::MovReg: r[i.d] = r[i.m]; break;
            case FastOp::MovWide: r[i.d] = i.imm; break;
            case FastOp::ShiftLeft: {
                const std::uint32_t v = r[i.m];
                const std::uint32_t out = v << i.imm;
                std::uint32_t c = apsr & 0x20000000u;
                if (i.imm != 0) c = ((v >> (32 - i.imm)) & 1u) << 29;
                apsr = (out & 0x80000000u) | (out == 0 ? 0x40000000u : 0u) | c | (apsr & 0x10000000u);
                r[i.d] = out;
                break;
            }
            case FastOp::ShiftRight:
            case FastOp::ShiftArith: {
                const std::uint32_t v = r[i.m];
                const bool arith = i.op == FastOp::ShiftArith;
                std::uint32_t out;
                if (i.imm == 32) out = arith && (v >> 31) ? 0xFFFFFFFFu : 0u;
                else out = arith ? static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> i.imm) : v >> i.imm;
                const std::uint32_t c = ((v >> (i.imm - 1)) & 1u) << 29;
                apsr = (out & 0x80000000u) | (out == 0 ? 0x40000000u : 0u) | c | (apsr & 0x10000000u);
                r[i.d] = out;
                break;
            }
            case FastOp::AddImm: r[i.d] = add(r[i.n], i.imm); break;
            case FastOp::SubImm: r[i.d] = sub(r[i.n], i.imm); break;
            case FastOp::AddReg: r[i.d] = add(r[i.n], r[i.m]); break;
            case FastOp::SubReg: r[i.d] = sub(r[i.n], r[i.m]); break;
            case FastOp::CmpImm: sub(r[i.n], i.imm); break;
            case FastOp::CmpReg: sub(r[i.n], r[i.m]); break;
            case FastOp::CmnReg: add(r[i.n], r[i.m]); break;
            case FastOp::Negate: r[i.d] = sub(0, r[i.n]); break;
            case FastOp::Logic: {
                const std::uint32_t a = r[i.n], b = r[i.m];
                std::uint32_t v;
                switch (i.cond) {
                case 0: v = a & b; break;
                case 1: v = a ^ b; break;
                case 2: v = a | b; break;
                case 3: v = a & ~b; break;
                case 4: v = ~b; break;
                case 5: v = a * b; break;
                default: v = a & b; break;
                }
                apsr = (v & 0x80000000u) | (v == 0 ? 0x40000000u : 0u) | (apsr & 0x30000000u);
                if (i.cond != 6) r[i.d] = v;
                break;
            }
            case FastOp::Extend: {
                const std::uint32_t v = r[i.m];
                switch (i.cond) {
                case 0: r[i.d] = static_cast<std::uint32_t>(static_cast<std::int16_t>(v)); break;
                case 1: r[i.d] = static_cast<std::uint32_t>(static_cast<std::int8_t>(v)); break;
                case 2: r[i.d] = v & 0xFFFFu; break;
                default: r[i.d] = v & 0xFFu; break;
                }
                break;
            }
            case FastOp::BranchZero:
                if ((r[i.n] == 0) == (i.cond == 0)) next = i.imm;
                break;
            case FastOp::AdjustSp: r[13] += i.imm; break;
            case FastOp::Load:
            case FastOp::LoadLiteral: {
                const FastTarget& t = targets[k++];
                std::uint32_t v = 0;
                if (t.host) {
                    std::memcpy(&v, t.host, i.op == FastOp::LoadLiteral ? 4 : i.size);
                } else {
                    Region& g = *t.region;
                    if (!bus_read(g, t.address - g.model->base(), i.size, v, i.pc)) [[unlikely]] {
                        write_back(block_pc);
                        raise(FaultKind::UnknownRegister, i.pc, t.address,
                              refusal(g, t.address - g.model->base(), i.size, false, 0));
                    }
                }
                r[i.d] = v;
                break;
            }
            case FastOp::Store: {
                const FastTarget& t = targets[k++];
                const std::uint32_t v = i.size == 4 ? r[i.d] : r[i.d] & ((1u << (8 * i.size)) - 1u);
                if (t.host) {
                    std::memcpy(t.host, &v, i.size);
                } else {
                    Region& g = *t.region;
                    if (!bus_write(g, t.address - g.model->base(), i.size, v, i.pc)) [[unlikely]] {
                        write_back(block_pc);
                        raise(FaultKind::UnknownRegister, i.pc, t.address,
                              refusal(g, t.address - g.model->base(), i.size, true, v));
                    }
                }
                break;
            }
            case FastOp::Push: {
                std::uint8_t* p = targets[k++].host;
                for (unsigned reg = 0; reg < 15; ++reg) {
                    if ((i.list >> reg) & 1u) {
                        std::memcpy(p, &r[reg], 4);
                        p += 4;
                    }
                }
                r[13] -= 4u * i.size;
                break;
            }
            case FastOp::Pop: {
                const std::uint8_t* p = targets[k++].host;
                for (unsigned reg = 0; reg < 16; ++reg) {
                    if ((i.list >> reg) & 1u) {
                        std::uint32_t v = 0;
                        std::memcpy(&v, p, 4);
                        p += 4;
                        if (reg == 15) next = v & ~1u;
                        else r[reg] = v;
                    }
                }
                r[13] += 4u * i.size;
                break;
            }
            case FastOp::BranchCond:
                if (condition_holds(i.cond, apsr)) next = i.imm;
                break;
            case FastOp::Branch: next = i.imm; break;
            case FastOp::BranchLink:
                r[14] = (i.pc + 4) | 1u;
                next = i.imm;
                break;
            }
        }
        pc = next;
    }

    write_back(pc);
    if (open) {
        pending_ = {open->cost.cycles, open->cost.instructions, open->cost.fallthrough, open->cost.conditional_branch};
        block_open_ = true;
    }
    if (blocks != 0) {
        block_address_ = open_pc;
        block_size_ = open_size;
    }
    if (!over) fast_skip_ = pc;
    // Starting here did not pay (the engine stops and starts again for a few blocks): let the
    // engine run on through this block from now on.
    BlockInfo& start = block_store_[static_cast<std::size_t>(start_index)];
    ++start.entries;
    start.fast_run += blocks;
    fast_run_ += blocks;
    if (start.entries >= 16 && start.fast_run < 8 * start.entries) start.entry = false;
    return over;
}

// --- the bus ---------------------------------------------------------------------------------

// A register access on the bus at the current time; `pc` is the accessing instruction, or
// kLocatePc to find it in the current block. Returns false if the model refuses the access
// (the caller raises the fault).
bool Machine::bus_read(Region& region, std::uint32_t offset, unsigned size, std::uint32_t& value, std::uint32_t pc) {
    scheduler_.advance_to(now());
    value = 0;
    const bool ok = region.model->read(offset, size, value);
    if (log_.enabled()) [[unlikely]] {
        const std::uint32_t address = region.model->base() + offset;
        std::string name = region.model->access_name(offset, false);
        if (name.empty()) name = region.model->name() + "+" + hex(offset, 2);
        log_.add({now(), pc == kLocatePc ? precise_pc(address) : pc, address, value, size, false, std::move(name)});
    }
    if (scheduler_.next() != next_wake_) [[unlikely]] retarget();
    return ok;
}

bool Machine::bus_write(Region& region, std::uint32_t offset, unsigned size, std::uint32_t value, std::uint32_t pc) {
    scheduler_.advance_to(now());
    if (log_.enabled()) [[unlikely]] {
        const std::uint32_t address = region.model->base() + offset;
        std::string name = region.model->access_name(offset, true);
        if (name.empty()) name = region.model->name() + "+" + hex(offset, 2);
        log_.add({now(), pc == kLocatePc ? precise_pc(address) : pc, address, value, size, true, std::move(name)});
    }
    const bool ok = region.model->write(offset, size, value);
    if (scheduler_.next() != next_wake_) [[unlikely]] retarget();
    return ok;
}

std::string Machine::refusal(const Region& region, std::uint32_t offset, unsigned size, bool write,
                             std::uint32_t value) const {
    std::string m = "unknown register " + region.model->name() + "+" + hex(offset, 2) + " (" +
                    (write ? "write" : "read") + " of " + std::to_string(size) + " bytes";
    if (write) m += ", " + hex(value);
    return m + ")";
}

std::uint64_t Machine::on_mmio_read(Region& region, std::uint32_t offset, unsigned size) {
    std::uint32_t value = 0;
    if (!bus_read(region, offset, size, value, kLocatePc)) [[unlikely]] {
        const std::uint32_t address = region.model->base() + offset;
        raise(FaultKind::UnknownRegister, precise_pc(address), address, refusal(region, offset, size, false, 0));
    }
    return value;
}

void Machine::on_mmio_write(Region& region, std::uint32_t offset, unsigned size, std::uint32_t value) {
    if (!bus_write(region, offset, size, value, kLocatePc)) [[unlikely]] {
        const std::uint32_t address = region.model->base() + offset;
        raise(FaultKind::UnknownRegister, precise_pc(address), address, refusal(region, offset, size, true, value));
    }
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
        case kEngineNoCoprocessor:
            engine_fault_ = EngineFault{FaultKind::UndefinedInstruction, 0, "undefined instruction"};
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
            break;
    }
    uc_emu_stop(uc_);
}

// The instruction of the current block that accesses `target`: the engine reports accesses with
// the PC of the block start, but the registers are those just before the accessing instruction.
std::uint32_t Machine::precise_pc(std::uint32_t target) const {
    std::array<std::uint32_t, 16> regs{};
    for (unsigned i = 0; i < 16; ++i) uc_reg_read(uc_, kRegIds[i], &regs[i]);
    if (block_size_ == 0) return regs[15];
    // The engine's PC is exact inside the open block; at the block's start, or left where the
    // run began when the engine chained blocks, the access is found in the open block.
    if (regs[15] != block_address_ && regs[15] - block_address_ < block_size_) return regs[15];
    std::vector<std::uint8_t> code(block_size_);
    if (uc_mem_read(uc_, block_address_, code.data(), code.size()) != UC_ERR_OK) return regs[15];
    return cycle_model_.locate_access(code.data(), code.size(), block_address_, target, regs);
}

Peripheral* Machine::model_at(std::uint32_t address) const {
    for (Peripheral* m : models_) {
        if (address - m->base() < m->size()) return m;
    }
    return nullptr;
}

// --- faults ----------------------------------------------------------------------------------

void Machine::capture_registers(Fault& f) const {
    for (unsigned i = 0; i < 17; ++i) uc_reg_read(uc_, kRegIds[i], &f.registers[i]);
}

void Machine::raise(FaultKind kind, std::uint32_t pc, std::uint32_t address, std::string message) {
    attention_ = true;
    if (fault_) return;  // the first fault is the one to report
    Fault f;
    f.kind = kind;
    f.pc = pc;
    f.address = address;
    f.message = std::move(message);
    f.symbol = symbol_at(pc);
    capture_registers(f);
    f.registers[15] = pc;
    fault_ = std::move(f);
}

// --- exceptions ------------------------------------------------------------------------------

unsigned Machine::execution_priority() const {
    std::uint32_t primask = 0;
    uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
    if (primask & 1u) return 0;
    unsigned p = 256;
    for (const Active& a : active_) p = std::min(p, nvic_.priority(a.number - Nvic::kFirstExternal));
    return p;
}

bool Machine::interrupt_ready() const {
    const int irq = nvic_.next_pending();
    return irq >= 0 && nvic_.priority(static_cast<unsigned>(irq)) < execution_priority();
}

void Machine::enter(unsigned number, bool tail_chain, std::uint32_t exc_return) {
    const std::uint64_t start = cycles_;
    std::uint32_t xpsr = reg(16);
    if (!tail_chain) {
        std::uint32_t control = 0;
        uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
        if (control & 2u) {
            raise(FaultKind::Unsupported, reg(15), 0, "thread mode on the process stack is not simulated");
            return;
        }
        const std::uint32_t sp = reg(13);
        const bool pad = (sp & 4u) != 0;
        const std::uint32_t frame = (sp - 32) & ~7u;
        check_stack(frame, reg(15));
        if (fault_) return;
        if (!in_ram(frame, 32)) {
            raise(FaultKind::UnmappedWrite, reg(15), frame, "exception frame at " + hex(frame) + " is not in RAM");
            return;
        }
        const std::array<std::uint32_t, 8> words{reg(0), reg(1), reg(2),  reg(3),
                                                 reg(12), reg(14), reg(15), (xpsr & ~kXpsrAlign) | (pad ? kXpsrAlign : 0)};
        uc_mem_write(uc_, frame, words.data(), sizeof words);
        set_reg(13, frame);
        exc_return = active_.empty() ? kExcReturnThread : kExcReturnHandler;
        cycles_ += CycleModel::kExceptionEntry;
    } else {
        cycles_ += CycleModel::kTailChain;
    }
    std::uint32_t vector = 0;
    uc_mem_read(uc_, kFlashBase + 4 * number, &vector, 4);
    nvic_.activate(number - Nvic::kFirstExternal);
    active_.push_back({number, exc_return, start});
    ++taken_[number];
    set_reg(14, exc_return);
    set_reg(16, (xpsr & kXpsrFlags) | kXpsrT | number);
    set_reg(15, vector & ~1u);
    if ((vector & 1u) == 0) {
        raise(FaultKind::InvalidState, vector & ~1u, 4 * number,
              "vector " + std::to_string(number) + " (" + hex(vector) + ") has no Thumb bit");
    }
}

bool Machine::take_interrupt() {
    const int irq = nvic_.next_pending();
    if (irq < 0 || nvic_.priority(static_cast<unsigned>(irq)) >= execution_priority()) return false;
    enter(Nvic::kFirstExternal + static_cast<unsigned>(irq), false, 0);
    return true;
}

void Machine::exception_return(std::uint32_t pc) {
    const std::uint32_t exc_return = pc | 1u;
    if (active_.empty()) {
        raise(FaultKind::BadExceptionReturn, pc, 0, "exception return " + hex(exc_return) + " in thread mode");
        return;
    }
    const Active a = active_.back();
    if (exc_return != a.exc_return) {
        raise(FaultKind::BadExceptionReturn, pc, 0,
              "handler of exception " + std::to_string(a.number) + " returned with " + hex(exc_return) +
                  " instead of " + hex(a.exc_return));
        return;
    }
    active_.pop_back();
    nvic_.complete(a.number - Nvic::kFirstExternal);

    // Tail-chain: a pending interrupt that may pre-empt what we would return to runs next,
    // on the frame that is already stacked.
    const int irq = nvic_.next_pending();
    if (irq >= 0 && nvic_.priority(static_cast<unsigned>(irq)) < execution_priority()) {
        exception_cycles_[a.number] += cycles_ - a.entry_cycles;
        enter(Nvic::kFirstExternal + static_cast<unsigned>(irq), true, a.exc_return);
        return;
    }

    cycles_ += CycleModel::kExceptionReturn;
    exception_cycles_[a.number] += cycles_ - a.entry_cycles;
    const std::uint32_t sp = reg(13);
    if (!in_ram(sp, 32)) {
        raise(FaultKind::UnmappedRead, pc, sp, "exception frame at " + hex(sp) + " is not in RAM");
        return;
    }
    std::array<std::uint32_t, 8> w{};
    uc_mem_read(uc_, sp, w.data(), sizeof w);
    set_reg(0, w[0]);
    set_reg(1, w[1]);
    set_reg(2, w[2]);
    set_reg(3, w[3]);
    set_reg(12, w[4]);
    set_reg(14, w[5]);
    set_reg(13, sp + 32 + ((w[7] & kXpsrAlign) ? 4 : 0));
    set_reg(16, w[7] & ~kXpsrAlign);
    set_reg(15, w[6] & ~1u);
}

// --- running ---------------------------------------------------------------------------------

RunResult Machine::run(Time end, Mode mode, std::uint32_t target) {
    if (!loaded_) throw std::runtime_error("Machine: no image loaded");
    const std::uint32_t until = mode == Mode::Until ? target : kCallReturn;
    if (mode == Mode::Until) uc_ctl_remove_cache(uc_, target, target + 2);
    until_target_ = mode == Mode::Until ? target : 1;
    bool first = true;
    RunResult result;
    stop_requested_ = false;
    for (;;) {
        if (fault_) {
            result = {StopReason::Fault, now(), reg(15)};
            break;
        }
        if (stop_requested_) {
            result = {StopReason::Stopped, now(), reg(15)};
            break;
        }
        scheduler_.advance_to(now());
        while (!fault_ && interrupt_ready() && !in_it_block()) take_interrupt();
        if (fault_) continue;

        const std::uint32_t pc = reg(15);
        if (!first && ((mode == Mode::Until && pc == target) || (mode == Mode::Call && pc == kCallReturn))) {
            result = {StopReason::Reached, now(), pc};
            break;
        }
        const bool first_slice = first;
        first = false;
        if (now() >= end) {
            result = {StopReason::TimeLimit, now(), pc};
            break;
        }
        if (cclk_hz_ == 0) {
            // No clock: the CPU stands still until a model changes that.
            time_base_ = std::min(scheduler_.next(), end);
            cycles_base_ = cycles_;
            continue;
        }

        // Starting on the target itself: run one block first (the stop comes at the start of
        // the next), so that the run finds the next arrival.
        const bool leave_target = first_slice && mode == Mode::Until && pc == target;
        end_time_ = end;
        end_cycle_ = cycle_at(end);
        slice_cap_ = leave_target ? cycles_ + 1 : ~std::uint64_t{0};
        retarget();
        attention_ = stop_requested_;
        exception_returned_ = false;
        call_returned_ = false;
        engine_fault_.reset();

        // An interrupt that waits for the end of an IT block: run to the end of the block first
        // (the engine may have started a block in its middle, at a page boundary).
        std::uint32_t stop_at = leave_target ? kCallReturn : until;
        unsigned it_left = 0;
        stepping_ = interrupt_ready() && in_it_block();
        if (stepping_) {
            it_left = it_remaining();
            step_from_ = pc;
            stop_at = it_end(pc, it_left);
            uc_ctl_remove_cache(uc_, pc, stop_at);
        }

        fast_entry_ = false;
        uc_err err = uc_emu_start(uc_, pc | 1u, stop_at, 0, 0);
        std::uint32_t stop_pc = reg(15);
        // The engine stopped before a block that the machine runs itself; it runs on in the
        // engine (in the same slice) where the machine leaves off, unless the slice is over.
        while (fast_entry_ && err == UC_ERR_OK) {
            fast_entry_ = false;
            const bool over = run_fast(stop_pc);
            stop_pc = reg(15);
            if (over) break;
            err = uc_emu_start(uc_, stop_pc | 1u, stop_at, 0, 0);
            stop_pc = reg(15);
        }
        // The engine compiles the stop address into the code it translates: code translated at
        // the target during a slice that stopped elsewhere would not stop there later.
        if (mode == Mode::Until && stop_at != target) uc_ctl_remove_cache(uc_, target, target + 2);
        if (stepping_) {
            uc_ctl_remove_cache(uc_, step_from_, stop_at);
            charge_steps(pc, stop_pc, it_left);
            stepping_ = false;
        } else {
            settle(stop_pc);
        }

        if (engine_fault_) {
            const EngineFault& e = *engine_fault_;
            const bool data = e.kind == FaultKind::UnmappedRead || e.kind == FaultKind::UnmappedWrite ||
                              e.kind == FaultKind::FlashWrite;
            const std::uint32_t at = data ? precise_pc(e.address) : (e.kind == FaultKind::UnmappedFetch ? e.address : stop_pc);
            raise(e.kind, at, e.address, e.message);
            continue;
        }
        if (fault_) continue;
        if (exception_returned_) {
            exception_return(stop_pc);
            continue;
        }
        if (call_returned_ || stop_pc == kCallReturn) {
            if (mode == Mode::Call) {
                result = {StopReason::Reached, now(), stop_pc};
                break;
            }
            raise(FaultKind::UnmappedFetch, stop_pc, stop_pc, "unmapped fetch at " + hex(stop_pc));
            continue;
        }
        if (err == UC_ERR_INSN_INVALID) {
            // The engine leaves Thumb state on a branch to an even address; the Cortex-M3
            // would take a usage fault (INVSTATE) there.
            if ((reg(16) & kXpsrT) == 0) {
                raise(FaultKind::InvalidState, stop_pc, stop_pc,
                      "invalid state: a branch to " + hex(stop_pc) + " without the Thumb bit");
            } else {
                raise(FaultKind::UndefinedInstruction, stop_pc, 0, "undefined instruction");
            }
            continue;
        }
        if (err != UC_ERR_OK) {
            raise(FaultKind::Unsupported, stop_pc, 0, std::string("engine stopped: ") + uc_strerror(err));
            continue;
        }
        if (mode == Mode::Until && stop_pc == target) {
            result = {StopReason::Reached, now(), stop_pc};
            break;
        }
    }
    if (mode == Mode::Until) uc_ctl_remove_cache(uc_, target, target + 2);
    until_target_ = 1;
    stop_requested_ = false;
    return result;
}

bool Machine::in_it_block() const { return (reg(16) & kXpsrIt) != 0; }

unsigned Machine::it_remaining() const {
    const std::uint32_t x = reg(16);
    const std::uint32_t it = ((x >> 25) & 3u) | ((x >> 8) & 0xFCu);
    const std::uint32_t mask = it & 0xFu;
    return mask == 0 ? 0 : 4u - static_cast<unsigned>(__builtin_ctz(mask));
}

std::uint32_t Machine::it_end(std::uint32_t from, unsigned count) const {
    std::array<std::uint8_t, 20> code{};
    if (uc_mem_read(uc_, from, code.data(), code.size()) != UC_ERR_OK) return from;
    return cycle_model_.first(code.data(), code.size(), from, count).fallthrough;
}

void Machine::charge_steps(std::uint32_t from, std::uint32_t to, unsigned count) {
    std::array<std::uint8_t, 20> code{};
    if (uc_mem_read(uc_, from, code.data(), code.size()) != UC_ERR_OK) return;
    for (unsigned n = 1; n <= count + 1; ++n) {
        const BlockCost c = cycle_model_.first(code.data(), code.size(), from, n);
        if (c.fallthrough == to) {
            cycles_ += c.cycles;
            instructions_ += c.instructions;
            return;
        }
    }
    // It branched: the last instruction of the IT block wrote the PC.
    const BlockCost c = cycle_model_.first(code.data(), code.size(), from, count);
    cycles_ += c.cycles + CycleModel::kRefill;
    instructions_ += c.instructions;
}

RunResult Machine::run_for(Time duration) { return run(now() + duration, Mode::Run, 0); }

RunResult Machine::run_until(const std::string& name, Time limit) {
    return run_until_address(symbol(name).address, limit);
}

RunResult Machine::run_until_address(std::uint32_t address, Time limit) {
    return run(now() + limit, Mode::Until, address & ~1u);
}

std::uint32_t Machine::call(const std::string& function, std::initializer_list<std::uint32_t> args, Time limit) {
    const Symbol& s = symbol(function);
    if (args.size() > 4) throw std::invalid_argument("Machine::call: at most four arguments");
    if (fault_) throw std::runtime_error("call of " + function + ": the machine has faulted: " + fault_->describe());
    std::array<std::uint32_t, 17> saved{};
    for (unsigned i = 0; i < 17; ++i) saved[i] = reg(i);
    unsigned i = 0;
    for (const std::uint32_t a : args) set_reg(i++, a);
    set_reg(13, saved[13] & ~7u);
    set_reg(14, kCallReturn | 1u);
    set_reg(16, saved[16] & ~kXpsrIt);
    set_reg(15, s.address);
    const RunResult r = run(now() + limit, Mode::Call, 0);
    if (r.reason == StopReason::Fault) throw std::runtime_error("call of " + function + ": " + fault_->describe());
    const std::uint32_t result = reg(0);
    for (unsigned k = 0; k < 17; ++k) set_reg(k, saved[k]);
    if (r.reason != StopReason::Reached) {
        throw std::runtime_error("call of " + function + " did not return within " +
                                 std::to_string(to_microseconds(limit)) + " us");
    }
    return result;
}

// --- registers, symbols, memory --------------------------------------------------------------

std::uint32_t Machine::reg(unsigned index) const {
    if (index > 16) throw std::out_of_range("Machine::reg: no register " + std::to_string(index));
    std::uint32_t v = 0;
    uc_reg_read(uc_, kRegIds[index], &v);
    return v;
}

void Machine::set_reg(unsigned index, std::uint32_t value) {
    if (index > 16) throw std::out_of_range("Machine::set_reg: no register " + std::to_string(index));
    uc_reg_write(uc_, kRegIds[index], &value);
}

const Symbol& Machine::symbol(const std::string& name) const {
    if (!loaded_) throw std::runtime_error("no image loaded");
    if (image_.symbols.empty()) {
        throw std::runtime_error("symbol " + name + ": " + image_.path +
                                 " has no symbols (only an ELF image has them)");
    }
    const Symbol* s = image_.symbols.find(name);
    if (!s) throw std::runtime_error("symbol " + name + " is not in " + image_.path);
    return *s;
}

bool Machine::has_symbol(const std::string& name) const { return image_.symbols.find(name) != nullptr; }
std::uint32_t Machine::address_of(const std::string& name) const { return symbol(name).address; }
std::uint32_t Machine::size_of(const std::string& name) const { return symbol(name).size; }

std::string Machine::symbol_at(std::uint32_t address) const {
    const Symbol* s = image_.symbols.containing(address);
    return s ? s->name : std::string{};
}

std::uint32_t Machine::debug_read(std::uint32_t address, unsigned size) {
    if (in_flash(address, size) || in_ram(address, size)) {
        std::uint32_t v = 0;
        uc_mem_read(uc_, address, &v, size);
        return v;
    }
    if (Peripheral* m = model_at(address)) {
        std::uint32_t v = 0;
        if (!m->read(address - m->base(), size, v)) {
            throw std::out_of_range(m->name() + " refuses a read of " + std::to_string(size) + " bytes at " + hex(address));
        }
        return v;
    }
    throw std::out_of_range("nothing is mapped at " + hex(address));
}

void Machine::debug_write(std::uint32_t address, unsigned size, std::uint32_t value) {
    if (in_flash(address, size) || in_ram(address, size)) {
        uc_mem_write(uc_, address, &value, size);
        if (in_flash(address, size)) {
            // Code may have changed: forget what was translated and costed there.
            uc_ctl_remove_cache(uc_, address & ~3u, (address & ~3u) + 8);
            flash_blocks_.assign(kFlashSize / 2, -1);
            other_blocks_.clear();
            block_store_.clear();
            forget_fast_blocks();
        }
        return;
    }
    if (Peripheral* m = model_at(address)) {
        if (!m->write(address - m->base(), size, value)) {
            throw std::out_of_range(m->name() + " refuses a write of " + std::to_string(size) + " bytes at " +
                                    hex(address));
        }
        return;
    }
    throw std::out_of_range("nothing is mapped at " + hex(address));
}

std::uint32_t Machine::read32(std::uint32_t a) { return debug_read(a, 4); }
std::uint16_t Machine::read16(std::uint32_t a) { return static_cast<std::uint16_t>(debug_read(a, 2)); }
std::uint8_t Machine::read8(std::uint32_t a) { return static_cast<std::uint8_t>(debug_read(a, 1)); }
void Machine::write32(std::uint32_t a, std::uint32_t v) { debug_write(a, 4, v); }
void Machine::write16(std::uint32_t a, std::uint16_t v) { debug_write(a, 2, v); }
void Machine::write8(std::uint32_t a, std::uint8_t v) { debug_write(a, 1, v); }

std::vector<std::uint8_t> Machine::read_bytes(std::uint32_t address, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    if (n != 0 && (in_flash(address, n) || in_ram(address, n))) {
        uc_mem_read(uc_, address, out.data(), n);
        return out;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = read8(address + static_cast<std::uint32_t>(i));
    return out;
}

void Machine::write_bytes(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) write8(address + static_cast<std::uint32_t>(i), bytes[i]);
}

std::uint32_t Machine::global(const std::string& name) {
    const Symbol& s = symbol(name);
    if (s.size != 1 && s.size != 2 && s.size != 4) {
        throw std::runtime_error("global " + name + " has " + std::to_string(s.size) +
                                 " bytes; read it with global_bytes");
    }
    return debug_read(s.address, s.size);
}

void Machine::set_global(const std::string& name, std::uint32_t value) {
    const Symbol& s = symbol(name);
    if (s.size != 1 && s.size != 2 && s.size != 4) {
        throw std::runtime_error("global " + name + " has " + std::to_string(s.size) + " bytes");
    }
    debug_write(s.address, s.size, value);
}

std::vector<std::uint8_t> Machine::global_bytes(const std::string& name) {
    const Symbol& s = symbol(name);
    return read_bytes(s.address, s.size);
}

// --- counters and stack painting ---------------------------------------------------------------

std::uint64_t Machine::exceptions_taken(unsigned number) const {
    return number < kExceptions ? taken_[number] : 0;
}

std::uint64_t Machine::exception_cycles(unsigned number) const {
    return number < kExceptions ? exception_cycles_[number] : 0;
}

void Machine::paint_stack(std::uint32_t pattern) {
    if (!stack_symbols_) throw std::runtime_error("paint_stack: the image has no Stack_Mem/__initial_sp");
    const std::uint32_t sp = reg(13) & ~3u;
    for (std::uint32_t a = stack_low_; a + 4 <= sp && a + 4 <= stack_high_; a += 4) {
        uc_mem_write(uc_, a, &pattern, 4);
    }
    paint_ = pattern;
    painted_ = true;
}

std::uint32_t Machine::stack_high_water() {
    if (!painted_) throw std::logic_error("stack_high_water: paint_stack was not called");
    for (std::uint32_t a = stack_low_; a + 4 <= stack_high_; a += 4) {
        std::uint32_t w = 0;
        uc_mem_read(uc_, a, &w, 4);
        if (w != paint_) return stack_high_ - a;
    }
    return 0;
}

}  // namespace sim
