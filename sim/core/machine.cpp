// The machine's construction, loading and reset, its registers, time and fault reports.
#include "sim/core/machine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/core/block_file.h"
#include "sim/core/engine.h"
#include "sim/core/exception_observer.h"

namespace sim {

using namespace engine;

namespace {

// Handlers that spin forever (their first instruction a branch to itself): reaching one ends
// the run.
constexpr unsigned kBranchToItself = 0xE7FE;
// These names only nominate candidates: take_symbol_limits keeps one if the image has it as a
// function whose first halfword is the branch to itself.
constexpr const char* kSpinHandlers[] = {"Default_Handler",  "NMI_Handler",      "HardFault_Handler",
                                         "MemManage_Handler", "BusFault_Handler", "UsageFault_Handler",
                                         "SVC_Handler",      "DebugMon_Handler", "PendSV_Handler",
                                         "SysTick_Handler"};

// Zero means that a cycle has no whole length in picoseconds, or that there is no clock; the
// result is never rounded. At 100 MHz it is 10,000; at 72 MHz a second does not divide evenly, so
// it is 0.
std::uint64_t whole_ps_per_cycle(std::uint64_t hz) {
    return hz != 0 && kPicosecondsPerSecond % hz == 0 ? kPicosecondsPerSecond / hz : 0;
}

}  // namespace

// --- construction ----------------------------------------------------------------------------

Machine::Machine() {
    // The engine has to exist before the add() calls below, since add() maps the model's range
    // into it. No region is registered yet, so open_engine maps just flash and RAM here.
    open_engine();
    nvic_.set_attention_flag(&attention_);
    scb_.set_attention_flag(&attention_);
    add(nvic_);
    add(scb_);
    if (const char* dir = std::getenv("QELVANO_COVERAGE")) blocks_dir_ = dir;
    // Any value but exactly "0" turns this on, an empty one included; with the variable unset the
    // member keeps its default.
    if (const char* on = std::getenv("QELVANO_SUMMARISE")) summarise_on_ = std::string(on) != "0";
}

Machine::~Machine() {
    try {
        // Writing the blocks can throw, and an exception leaving a destructor would end the
        // process, so it is caught and printed instead.
        write_blocks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "coverage: %s\n", e.what());
    }
    if (uc_) uc_close(uc_);
}

// The engine with flash and RAM (the machine's buffers), the hooks and every model's range.
void Machine::open_engine() {
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    // The model has to be chosen before the first mapping: mapping initialises the engine, which
    // then refuses a change of CPU model.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "cpu model");
    // The engine works directly on these buffers, so their contents survive a uc_close and are
    // there again when renew_engine maps them into a new engine. Flash has no write permission for
    // the simulated program; the host still writes it with uc_mem_write, as reset() does.
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_mem_.data()), "map flash");
    check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_mem_.data()), "map RAM");
    install_hooks();
    for (const auto& region : regions_) map_region(*region);
}

// An exception of the engine's own that the machine does not simulate leaves state inside the
// engine that no register write clears (every later run stops on it at once): such an engine
// is replaced by a fresh one, with the debugger's hooks set again.
void Machine::renew_engine() {
    if (!engine_spoilt_ && engine_resets_ < kResetsPerEngine) return;
    engine_spoilt_ = false;
    engine_resets_ = 0;
    uc_close(uc_);
    uc_ = nullptr;
    open_engine();
    break_hooks_.clear();
    watch_hook_.reset();
    update_debug_hooks();
}

// Checks the model's range in full before changing anything, so a refused model leaves the machine
// as it was. The machine keeps a pointer and does not own the model, which must therefore outlive
// its use here.
void Machine::add(Peripheral& model) {
    // The sums are in 64 bits so that a range ending at the top of the address space does not
    // wrap: 0xFFFFF000 plus 0x1000 gives 0x100000000, not 0.
    const std::uint64_t base = model.base();
    const std::uint64_t end = base + model.size();
    if (model.size() == 0 || (base % 1024) != 0 || (model.size() % 1024) != 0) {
        throw std::invalid_argument("Machine::add: " + model.name() + " must cover whole 1 KB pages");
    }
    // Adding the same model twice does nothing; without this test it would be refused below as
    // overlapping itself.
    if (std::find(models_.begin(), models_.end(), &model) != models_.end()) return;
    // Ranges are half-open, so neighbours may touch: 0x40000000..0x40004000 and
    // 0x40004000..0x40008000 do not overlap.
    const auto overlaps = [&](std::uint64_t b, std::uint64_t e) { return base < e && b < end; };
    if (overlaps(kFlashBase, kFlashBase + kFlashSize) || overlaps(kRamBase, kRamBase + kRamSize)) {
        throw std::invalid_argument("Machine::add: " + model.name() + " overlaps memory");
    }
    for (const Peripheral* m : models_) {
        if (overlaps(m->base(), std::uint64_t{m->base()} + m->size())) {
            throw std::invalid_argument("Machine::add: " + model.name() + " overlaps " + m->name());
        }
    }
    // Each Region is allocated on its own, so its address stays the same while the vector grows,
    // and open_engine can map the same objects into a later engine.
    regions_.push_back(std::make_unique<Region>(Region{this, &model}));
    map_region(*regions_.back());
    models_.push_back(&model);
    scheduler_.add(model);
}

void Machine::set_clock_source(ClockSource& source) {
    clock_source_ = &source;
    // Listening to the source is what brings later changes of its rate to clocks_changed; the
    // present rate is taken over at once below.
    source.add_listener(*this);
    state_.cclk_hz = source.cclk_hz();
    ps_per_cycle_ = whole_ps_per_cycle(state_.cclk_hz);
}

const Clocks& Machine::clocks() const {
    if (!clock_source_) throw std::logic_error("Machine: no clock source");
    return *clock_source_;
}

void Machine::add_clock_listener(ClockListener& listener) {
    if (!clock_source_) throw std::logic_error("Machine::add_clock_listener: no clock source");
    clock_source_->add_listener(listener);
}

// --- loading and reset -----------------------------------------------------------------------

void Machine::load(const std::string& path) {
    // Read into a local first: if loading throws, the previous image, its symbols and its recorded
    // blocks are untouched. Only then are the old blocks written, while image_ still holds the
    // path they belong to.
    Image image = load_image(path);
    write_blocks();  // of the image before
    source_lines_.reset();
    source_lines_read_ = false;
    image_ = std::move(image);
    image_hash_ = flash_hash(image_.flash);
    loaded_ = true;
    take_symbol_limits();
    forget_blocks();
    reset();
}

// The stack block's limits and the spinning handlers, from the image's symbols.
void Machine::take_symbol_limits() {
    const Symbol* stack = image_.symbols.find("Stack_Mem");
    const Symbol* top = image_.symbols.find("__initial_sp");
    stack_symbols_ = stack && top && stack->address < top->address;
    // Without usable symbols the limits are the whole RAM, so check_stack still notices a stack
    // pointer that leaves RAM.
    stack_low_ = stack_symbols_ ? stack->address : kRamBase;
    stack_high_ = stack_symbols_ ? top->address : kRamBase + kRamSize;

    spin_handlers_.clear();
    for (const char* name : kSpinHandlers) {
        const Symbol* s = image_.symbols.find(name);
        // A handler of that name that does something else (a program's own) runs as any code.
        if (!s || s->type != Symbol::Type::Function || s->address + 2 > image_.flash.size()) continue;
        // The halfword is little-endian: bytes FE E7 give 0xE7FE. The symbol's address is used
        // directly as the index into the flash image.
        const unsigned first = image_.flash[s->address] | image_.flash[s->address + 1] << 8;
        if (first == kBranchToItself) spin_handlers_.emplace_back(s->address, name);
    }
    // With no spinning handler the range is address 1 alone, which is odd, so no instruction
    // starts there. Otherwise it runs from the lowest handler to the highest, both included:
    // handlers at 0x1A0 and 0x1A8 give low 0x1A0 and span 8. Addresses between them may be other
    // code; the exact ones are in spin_handlers_.
    spin_low_ = 1;
    spin_span_ = 0;
    if (!spin_handlers_.empty()) {
        const auto [lo, hi] = std::minmax_element(spin_handlers_.begin(), spin_handlers_.end());
        spin_low_ = lo->first;
        spin_span_ = hi->first - lo->first;
    }
}

void Machine::reset() {
    if (!loaded_) throw std::runtime_error("Machine::reset: no image loaded");
    scheduler_.reset();
    for (Peripheral* m : models_) m->reset();
    ++engine_resets_;
    renew_engine();

    state_.cpu_held = false;
    check(uc_mem_write(uc_, kFlashBase, image_.flash.data(), image_.flash.size()), "write flash");
    // Blocks decoded from code written since the load are not the image's.
    if (flash_patched_) forget_blocks();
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
    uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
    uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);  // after the PC, whose bit 0 the engine takes as T

    state_.time_base = 0;
    state_.cycles_base = 0;
    state_.counters = {};
    state_.cclk_hz = clock_source_ ? clock_source_->cclk_hz() : 0;
    ps_per_cycle_ = whole_ps_per_cycle(state_.cclk_hz);
    state_.unfinished_block.reset();
    state_.block_address = 0;
    state_.block_size = 0;
    attention_ = false;
    stepping_ = false;
    fast_entry_ = false;
    engine_block_at_.reset();
    exception_returned_ = false;
    call_returned_ = false;
    engine_fault_.reset();
    debug_stop_ = DebugStop::None;
    debug_stop_pc_.reset();
    watch_hit_.reset();
    step_before_.reset();
    fault_.reset();
    imprecise_open_ = false;
    settle_imprecise();
    state_.imprecise.reset();
    taken_fault_.reset();
    caught_ = false;
    sync_traps();
    state_.active.clear();
    state_.taken.fill(0);
    state_.exception_cycles.fill(0);
    log_.clear();
    fast_run_ = 0;
    summaries_ = 0;
    summarised_ = 0;
    runner_.clear_loop_counts();
    if ((vector & 1u) == 0) {
        raise(FaultKind::InvalidState, pc, 4, "reset vector " + hex(vector) + " has no Thumb bit");
    }
}

void Machine::set_edge_counters(std::uint8_t* counters, std::size_t count) {
    // A power of two lets count - 1 serve as an index mask: 65536 counters give 0xFFFF. With null
    // counters the count is ignored and the mask is 0.
    if (counters && (count == 0 || (count & (count - 1)) != 0)) {
        throw std::invalid_argument("Machine::set_edge_counters: the count must be a power of two");
    }
    edges_ = EdgeCounters{counters, counters ? static_cast<std::uint32_t>(count - 1) : 0u, 0};
}

void Machine::forget_blocks() {
    blocks_.clear();
    runner_.forget();
    // Keeps the size and marks each entry unknown, so that forms are worked out again from the
    // code now in flash.
    form_known_.assign(form_known_.size(), false);
    flash_patched_ = false;
}

// --- time ------------------------------------------------------------------------------------

std::uint64_t Machine::cycle_at(Time t) const {
    // Gives the first cycle at or after `t`, rounding up so that a wake-up is not met early: at
    // 100 MHz, 25,000 ps after the base is 2.5 cycles, so 3. A time that never comes, or a stopped
    // clock, gives the largest value, which loses in aim_slice_end's minimum.
    if (t == kNever || state_.cclk_hz == 0) return ~std::uint64_t{0};
    if (t <= state_.time_base) return state_.cycles_base;
    // The product needs the wide type: one second at 100 MHz is 10^12 times 10^8, or 10^20, beyond
    // 64 bits.
    const Wide num = static_cast<Wide>(t - state_.time_base) * state_.cclk_hz;
    const auto whole = static_cast<std::uint64_t>((num + kPicosecondsPerSecond - 1) / kPicosecondsPerSecond);
    return state_.cycles_base + whole;
}

void Machine::aim_slice_end() {
    next_wake_ = scheduler_.next();
    stop_cycle_ = std::min({end_cycle_, cycle_at(next_wake_), slice_cap_});
}

void Machine::clocks_changed(Time) {
    // now() has to run before the rate changes. Time and cycles are then rebased at this point, so
    // that the new rate counts only from here.
    const Time t = now();  // with the clock that ran until now
    state_.time_base = t;
    state_.cycles_base = state_.counters.cycles;
    state_.cclk_hz = clock_source_->cclk_hz();
    ps_per_cycle_ = whole_ps_per_cycle(state_.cclk_hz);
    // The end is fixed in time, so its cycle moves with the rate. With 10 us left at cycle 1000,
    // it is cycle 2000 at 100 MHz but 1500 at 50 MHz. aim_slice_end uses the result, so it
    // follows.
    end_cycle_ = cycle_at(end_time_);
    aim_slice_end();
}

// --- registers -------------------------------------------------------------------------------

std::uint32_t Machine::reg(unsigned index) const {
    if (index > 16) throw std::out_of_range("Machine::reg: no register " + std::to_string(index));
    std::uint32_t v = 0;
    uc_reg_read(uc_, kRegIds[index], &v);
    return v;
}

void Machine::set_reg(unsigned index, std::uint32_t value) {
    if (index > 16) throw std::out_of_range("Machine::set_reg: no register " + std::to_string(index));
    // A PC write also sets the Thumb state from bit 0, so the present state is added; a plain even
    // address would clear it.
    if (index == 15) value |= thumb_bit();
    uc_reg_write(uc_, kRegIds[index], &value);
}

Registers Machine::registers() const {
    Registers r{};
    void* out[17];
    for (unsigned k = 0; k < 17; ++k) out[k] = &r[k];
    uc_reg_read_batch(uc_, const_cast<int*>(kRegIds), out, 17);
    return r;
}

void Machine::set_registers(const Registers& r, bool with_xpsr) {
    Registers w = r;
    // Bit 24 of xPSR is T: with it set, a PC of 0x200 is written as 0x201. This keeps the state
    // right even when xPSR itself, the last of the 17 entries, is left out.
    w[15] = r[15] | ((r[16] >> 24) & 1u);  // the engine takes the Thumb bit from bit 0 of a PC written
    void* in[17];
    for (unsigned k = 0; k < 17; ++k) in[k] = &w[k];
    uc_reg_write_batch(uc_, const_cast<int*>(kRegIds), in, with_xpsr ? 17 : 16);
}

// --- faults ----------------------------------------------------------------------------------

Fault Machine::make_fault(FaultKind kind, std::uint32_t pc, std::uint32_t address, std::string message,
                          const Registers* registers) {
    Fault f;
    f.kind = kind;
    f.pc = pc;
    f.address = address;
    f.message = std::move(message);
    f.symbol = symbol_at(pc);
    f.registers = registers ? *registers : this->registers();
    // The caller's `pc` replaces the one in the registers, so that the report's register 15 agrees
    // with the place it names.
    f.registers[15] = pc;
    if (const SourceLines* source = source_lines()) {
        f.locate(*source, [this](std::uint32_t a, std::uint32_t& v) {
            // Only aligned words wholly in RAM or flash are read, so following a damaged stack
            // cannot reach a model's register, where a read may have effects.
            if ((a & 3u) != 0 || !(in_ram(a, 4) || in_flash(a, 4))) return false;
            return uc_mem_read(uc_, a, &v, 4) == UC_ERR_OK;
        });
    }
    // Code without debug information (assembly) still has its symbol.
    if (f.location.function.empty()) f.location.function = f.symbol;
    for (Fault::Caller& c : f.callers) {
        // A return address lies after its call, which may be the function's last instruction: a
        // 4-byte call at 0x1FC returns to 0x200, perhaps the next function, while 0x1FF is still
        // in the caller. An interrupted frame's PC is exact and is used as it is.
        if (c.location.function.empty()) c.location.function = symbol_at(c.interrupted ? c.pc : c.pc - 1);
    }
    return f;
}

void Machine::raise(FaultKind kind, std::uint32_t pc, std::uint32_t address, std::string message,
                    const Registers* registers) {
    attention_ = true;
    if (fault_) return;  // the first fault is the one to report
    // A spinning handler of the fault just taken: what is reported is the fault, where it
    // happened, and that its handler spins.
    if (kind == FaultKind::HungInHandler && taken_fault_ && current_exception() == taken_fault_->exception) {
        // Works on a copy, leaving taken_fault_ itself without the added text.
        Fault f = *taken_fault_;
        f.taken += ", then " + message;
        fault_ = std::move(f);
        return;
    }
    fault_ = make_fault(kind, pc, address, std::move(message), registers);
}

// --- traces, coverage and debug information -------------------------------------------------

void Machine::add_exception_observer(ExceptionObserver& observer) {
    if (std::find(exception_observers_.begin(), exception_observers_.end(), &observer) == exception_observers_.end()) {
        exception_observers_.push_back(&observer);
    }
}

void Machine::remove_exception_observer(ExceptionObserver& observer) {
    exception_observers_.erase(std::remove(exception_observers_.begin(), exception_observers_.end(), &observer),
                               exception_observers_.end());
}

void Machine::record_blocks(const std::string& directory) {
    // Blocks seen so far go to the directory that was set while they ran, before it is replaced.
    write_blocks();
    blocks_dir_ = directory;
}

void Machine::write_blocks() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
    // The list is emptied before anything can return or throw, so blocks are not carried over to
    // another image or directory, nor tried again after a failed write.
    blocks.swap(seen_blocks_);
    if (blocks_dir_.empty() || blocks.empty() || !loaded_) return;
    // One file per machine: machines of one process, and processes, never share one.
    static unsigned files = 0;
    // std::unique removes only neighbouring duplicates, so the sort must come first.
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    append_blocks(blocks_dir_ + "/" + std::to_string(getpid()) + "-" + std::to_string(files++) + ".blocks",
                  image_.path, blocks);
}

const SourceLines* Machine::source_lines() {
    if (!source_lines_read_ && loaded_ && image_.format == Image::Format::Elf) {
        // Set before the attempt, so a file that cannot be read is tried once per load and not
        // again for each fault; load() clears it.
        source_lines_read_ = true;
        try {
            source_lines_ = std::make_unique<SourceLines>(image_.path);
            if (!source_lines_->has_lines()) source_lines_.reset();
        } catch (const std::exception&) {
            source_lines_.reset();  // the file is gone or changed: no lines, the fault still counts
        }
    }
    return source_lines_.get();
}

void Machine::check_stack(std::uint32_t sp, std::uint32_t pc) {
    // Both ends are allowed: a full-descending stack that is empty has its pointer at the top
    // limit, one past the block's last byte.
    if (sp >= stack_low_ && sp <= stack_high_) return;
    raise(FaultKind::StackOverflow, pc, sp,
          "stack pointer " + hex(sp) + " left the stack block " + hex(stack_low_) + ".." + hex(stack_high_));
}

}  // namespace sim
