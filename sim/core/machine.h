// The simulated LPC17xx: a Cortex-M3 (Unicorn) with 32 KB of flash at 0 and 8 KB of RAM at
// 0x10000000, a strict bus on which every peripheral model sits, the NVIC and the exception
// model, virtual time from a cycle model, and the interface that tests drive it through.
//
// Bus: flash is read and execute only for the program (a store is a fault "write to flash"; the
// loader writes it directly); RAM is read/write/execute; every model added with add() answers
// its address range; anything else is a fault. A model that refuses an access (unknown register
// or width) is a fault "unknown register". The core takes a fault as an exception where the
// fault model below covers it; any other fault stops the run; fault() then tells what happened,
// and further runs stop at once until the next reset().
//
// Exceptions: entry and return are done here, not by the engine: the eight-word frame with
// 8-byte alignment (xPSR bit 9 marks the padding word), EXC_RETURN in LR (0xFFFFFFF9 from
// thread mode, 0xFFFFFFF1 nested), the vector read from the table at 0 (VTOR stays 0), IPSR set
// to the exception number. Interrupts are taken only at block boundaries outside an IT block,
// pre-empt only with a strictly higher priority, and tail-chain when one is pending at return.
// PRIMASK set by the program holds all interrupts (it is looked at when an interrupt becomes
// pending and at every slice). Only the main stack is supported.
//
// Faults are taken as the Cortex-M3 takes them, with the status in the system control block
// (scb.h): a load from an address nothing maps, a store into flash or to an unmapped address of
// the code region or the private peripheral bus is a precise bus fault (PRECISERR, BFAR); an
// unmapped store elsewhere goes through the write buffer and is an imprecise one (IMPRECISERR,
// taken at a later block boundary, the store lost); a fetch from an unmapped address is a bus
// fault (IBUSERR), from the never-execute regions (0x40000000..0x5FFFFFFF and from 0xA0000000
// up, an EXC_RETURN in thread mode among them) a memory management fault (IACCVIOL); an
// undefined instruction, a coprocessor instruction, leaving Thumb state, an exception return
// that does not match the active exceptions, and, where CCR traps them, an unaligned load or
// store and a division by zero are usage faults. A fault whose handler SHCSR does not enable,
// or whose priority does not pre-empt what runs, escalates to HardFault (HFSR.FORCED); a fault
// at HardFault's priority is a lockup, which stops the run. The frame stacked holds the
// faulting instruction's address (the next one's, for an imprecise fault). What the model does
// not cover stops the run as before: a model's refusal of an access, the stack leaving its
// block, reaching a handler that spins (reported with the fault that led there), SVC, BKPT,
// WFI, the process stack. With set_take_faults(false) every fault stops the run at its
// instruction instead.
//
// Clock: CCLK comes from a clock source (clock_source.h) that the owner of the machine maps on
// the bus and hands over with set_clock_source(); without one the CPU stands still.
//
// Time: the CPU runs in slices up to the next wake-up that a model asked for; within a slice,
// time advances block by block after the cycle model (cycle_model.h) at the current CCLK, so a
// model sees its register accesses at the time of the block start (to within one block). The
// same image and the same inputs give the same results at the same simulated times.
//
// Reset: SP from vector 0, PC from vector 1, thread mode, privileged, on the main stack; the
// flash image written again; RAM filled with the word 0xDEADBEEF (a fixed pattern, so that a
// program relying on RAM it did not initialise shows it deterministically); every model reset;
// time and all counters back to 0.
//
// Debugging: between runs the machine is halted at an instruction boundary, and virtual time
// and the models stand still. A breakpoint stops a run before the instruction at its address
// runs; a watchpoint before the instruction that would make the access (nothing of it done),
// whichever way the block would have run (the engine or the machine's own runner). A run that
// starts where the last run or step stopped for a point first runs that instruction; one that
// starts on a breakpoint otherwise stops at once. step() runs one instruction. While no point
// is set, none of this costs anything.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/access_log.h"
#include "sim/core/block_table.h"
#include "sim/core/clock_source.h"
#include "sim/core/cycle_model.h"
#include "sim/core/data_access.h"
#include "sim/core/debug_points.h"
#include "sim/core/fast_runner.h"
#include "sim/core/fault.h"
#include "sim/core/image.h"
#include "sim/core/nvic.h"
#include "sim/core/peripheral.h"
#include "sim/core/scb.h"
#include "sim/core/scheduler.h"
#include "sim/core/time.h"

struct uc_struct;

namespace sim {

class ExceptionObserver;  // exception_observer.h

enum class StopReason {
    TimeLimit,  // the time asked for has passed
    Reached,    // run_until: the PC reached the address
    Stopped,    // request_stop() was called during the run
    Fault,      // fault() tells what happened
    Breakpoint, // the PC reached a breakpoint; the instruction there has not run
    Watchpoint, // the instruction at the PC would make a watched access (watch_hit() tells)
    Step,       // step(): one instruction ran
    Caught,     // a fault was taken whose exception the vector catch names: the PC is at its handler
};

// The system registers besides r0..r15 and xPSR.
enum class SystemRegister { Msp, Psp, Primask, Basepri, Faultmask, Control };

struct RunResult {
    StopReason reason = StopReason::TimeLimit;
    Time time = 0;
    std::uint32_t pc = 0;
};

class Machine : private ClockListener, private FastBus {
public:
    static constexpr std::uint32_t kRamFill = 0xDEADBEEF;
    // Return address that call() gives the function: an unmapped address the fetch of which
    // ends the call.
    static constexpr std::uint32_t kCallReturn = 0x7FFFFFF0;
    static constexpr unsigned kExceptions = Nvic::kFirstExternal + Nvic::kLines;  // 51

    Machine();
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Scheduler& scheduler() { return scheduler_; }
    InterruptLines& interrupts() { return nvic_; }
    Nvic& nvic() { return nvic_; }
    Scb& scb() { return scb_; }
    const Scb& scb() const { return scb_; }
    // The clocks of the clock source (std::logic_error without one).
    const Clocks& clocks() const;

    // Maps `model` on the bus at base()..base()+size()-1 (1 KB aligned, no overlap) and
    // registers it with the scheduler. Call before load()/reset(). The model must outlive the
    // machine's use of it.
    void add(Peripheral& model);
    // CCLK comes from `source` from now on (map it on the bus with add() as well); it must
    // outlive the machine's use of it.
    void set_clock_source(ClockSource& source);
    // Registers `listener` with the clock source (std::logic_error without one).
    void add_clock_listener(ClockListener& listener);

    // Reads an .elf, .hex or .bin file and resets. Throws std::runtime_error with the reason.
    void load(const std::string& path);
    void reset();

    RunResult run_for(Time duration);
    // Runs until the PC arrives at `symbol` (a function or label) or `limit` has passed. If the
    // PC is there already, it first runs on, so this finds the next arrival.
    RunResult run_until(const std::string& symbol, Time limit);
    RunResult run_until_address(std::uint32_t address, Time limit);
    // Ends the run in progress at the next block boundary (for a model or a far end that has
    // seen what a test waits for); a run started later is not affected.
    void request_stop() {
        stop_requested_ = true;
        attention_ = true;
    }

    // Calls `function` as the AAPCS says (up to four word arguments in r0..r3) from the current
    // state, runs until it returns, restores the registers it had before, and returns r0.
    // Interrupts are taken during the call as in any run. Throws std::runtime_error with the
    // fault's description on a fault, or when `limit` passes first (the registers are then
    // restored; the fault state is kept).
    std::uint32_t call(const std::string& function, std::initializer_list<std::uint32_t> args,
                       Time limit = seconds(2));

    // Symbols (ELF only; for a .hex or .bin image these throw std::runtime_error).
    bool has_symbol(const std::string& name) const;
    std::uint32_t address_of(const std::string& symbol) const;  // functions without the Thumb bit
    std::uint32_t size_of(const std::string& symbol) const;
    std::string symbol_at(std::uint32_t address) const;         // "" if none
    // Takes the symbols (and the source lines) of the ELF file at `path` for the flash as it is
    // now, as after a debugger's load of that file. Throws std::runtime_error, and keeps the
    // symbols it had, for a file it cannot read or one whose flash is not the board's (the
    // message gives the first address that differs).
    void use_symbols(const std::string& path);

    // Memory as the debugger sees it: RAM and flash directly, a model's range through the model
    // (a read is the model's peek: the value the program would read, with none of the read's
    // side effects; a write is the program's). Throws std::out_of_range for an address that
    // nothing maps or a register the model refuses.
    std::uint32_t read32(std::uint32_t address);
    std::uint16_t read16(std::uint32_t address);
    std::uint8_t read8(std::uint32_t address);
    void write32(std::uint32_t address, std::uint32_t value);
    void write16(std::uint32_t address, std::uint16_t value);
    void write8(std::uint32_t address, std::uint8_t value);
    std::vector<std::uint8_t> read_bytes(std::uint32_t address, std::size_t n);
    // The whole RAM as the program sees it (kRamSize bytes from kRamBase), without copying.
    const std::uint8_t* ram() const { return ram_mem_.data(); }
    void write_bytes(std::uint32_t address, const std::vector<std::uint8_t>& bytes);

    // A global variable by name, read or written by its size (1, 2 or 4 bytes; otherwise
    // std::runtime_error), and the whole object's bytes.
    std::uint32_t global(const std::string& name);
    void set_global(const std::string& name, std::uint32_t value);
    std::vector<std::uint8_t> global_bytes(const std::string& name);

    // CPU registers: 0..12 = r0..r12, 13 = sp, 14 = lr, 15 = pc, 16 = xPSR. Writing the PC
    // keeps the Thumb bit of xPSR unless bit 0 of the value sets it.
    std::uint32_t reg(unsigned index) const;
    void set_reg(unsigned index, std::uint32_t value);
    std::uint32_t pc() const { return reg(15); }
    std::uint32_t system_register(SystemRegister r) const;
    void set_system_register(SystemRegister r, std::uint32_t value);

    // Breakpoints and watchpoints (see the top of this file), counted: a point set twice goes
    // with the second removal.
    void add_breakpoint(std::uint32_t address);
    bool remove_breakpoint(std::uint32_t address);
    void add_watchpoint(const Watchpoint& w);
    bool remove_watchpoint(const Watchpoint& w);
    void clear_debug_points();
    // The watched access that ended the last run or step with StopReason::Watchpoint.
    const std::optional<WatchHit>& watch_hit() const { return watch_hit_; }
    // Runs one instruction (an IT instruction, or one instruction of an IT block, counts as
    // one). A pending interrupt is entered first only with `enter_interrupt` (then the step
    // ends at the handler's first instruction); otherwise it stays pending, as does one that
    // the instruction raises, and is taken when a run starts. Stops short with Watchpoint if
    // the instruction would make a watched access (unless that was the last stop, here).
    RunResult step(bool enter_interrupt = false);

    // The models on the bus, in the order they were added.
    const std::vector<Peripheral*>& models() const { return models_; }

    Time now() const {
        if (state_.cclk_hz == 0) return state_.time_base;
        const std::uint64_t d = state_.counters.cycles - state_.cycles_base;
        if (ps_per_cycle_ != 0) [[likely]] return state_.time_base + d * ps_per_cycle_;
        return state_.time_base + cycles_to_time(d, state_.cclk_hz);
    }
    std::uint64_t cycles() const { return state_.counters.cycles; }
    std::uint64_t instructions() const { return state_.counters.instructions; }
    // Per exception number (16 + interrupt number for the peripherals): how often it was taken
    // and the cycles spent from its entry to its return (pre-empting handlers included).
    std::uint64_t exceptions_taken(unsigned number) const;
    std::uint64_t exception_cycles(unsigned number) const;
    // The exception being handled (IPSR), 0 in thread mode.
    unsigned current_exception() const { return state_.active.empty() ? 0 : state_.active.back().number; }

    // Fills the stack block from its bottom up to the current SP with `pattern`; afterwards
    // stack_high_water() tells how many bytes below the top were ever used (the distance from
    // __initial_sp down to the lowest word that no longer holds the pattern). Needs the
    // Stack_Mem and __initial_sp symbols.
    void paint_stack(std::uint32_t pattern = 0xCDCDCDCD);
    std::uint32_t stack_high_water();

    // Short blocks of plain Thumb code (fast_block.h) are run by the machine itself rather than
    // by the engine, with the same results at the same times; off, the engine runs everything
    // (to compare the two, or to rule the machine's runner out). On by default.
    void set_fast_blocks(bool on) { fast_on_ = on; }
    bool fast_blocks() const { return fast_on_; }
    // Blocks the machine ran so far on this machine (a count of how it ran, not of what: not in
    // its saved state).
    std::uint64_t fast_blocks_run() const { return fast_run_; }

    // Steady loops that the runner summarises (loop_summary.h): the iterations whose outcome is
    // known in advance are applied at once, with the same registers, RAM, flags, time, counts
    // and edge counters as if they ran; off, every iteration runs. Set aside while a
    // debugger's point is set or the access log is on. On by default; the environment variable
    // QELVANO_SUMMARISE=0, when set as the machine is made, turns it off.
    void set_summarise(bool on) { summarise_on_ = on; }
    bool summarise() const { return summarise_on_; }
    std::uint64_t loops_summarised() const { return summaries_; }       // summaries so far
    std::uint64_t iterations_summarised() const { return summarised_; } // iterations they applied
    // The same by loop head, from the last reset on: which loops were summarised, how often,
    // by how many iterations (or whole passes of an outer loop).
    std::vector<LoopCount> loops_summarised_by_head() const { return runner_.loop_counts(); }

    // Observers told of every handler's entry and return (exception_observer.h), for traces.
    // Each must outlive its registration.
    void add_exception_observer(ExceptionObserver& observer);
    void remove_exception_observer(ExceptionObserver& observer);

    // Coverage: every block the program runs, whether the engine or the machine's runner runs
    // it, is noted once when first seen and appended to a block file (block_file.h) in
    // `directory` when the machine loads another image or goes. The environment variable
    // QELVANO_COVERAGE, when set as the machine is made, names the directory; "" stops.
    void record_blocks(const std::string& directory);

    // The image's debug information, read when first asked; nullptr for an image without
    // line information (a .hex or .bin, or an ELF built without -g).
    const SourceLines* source_lines();

    // Edge coverage of the program (fast_runner.h) into `counters`, `count` of them (a power of
    // two; nullptr turns it off), for a fuzzer. Blocks run by the engine and by the machine count
    // alike. forget_edge() starts the history afresh, so that equal runs count equal edges.
    void set_edge_counters(std::uint8_t* counters, std::size_t count);
    void forget_edge() { edges_.previous = 0; }

    // The whole CPU side for a snapshot: the registers, RAM, time and the counters, the NVIC,
    // the active exceptions and the scheduler's clock (each model asks again for its wake-up when
    // it is restored). Flash is not in it (nothing changes
    // it during a run): the state names the image by its hash instead. save() throws
    // std::logic_error with no image or after a fault; restore() throws SnapshotError for the
    // state of another image (or another set of models), and leaves the access log empty.
    // The translated and decoded blocks of flash stay valid across a restore.
    struct State;
    State save() const;
    void restore(const State& state);
    // FNV-1a (64 bits) of the 32 KB of flash as loaded.
    std::uint64_t image_hash() const { return image_hash_; }

    // The boot ROM's hooks (flash_program.cpp). While the CPU is held, it runs no instruction
    // (the chip's boot loader has it): runs still pass time and wake the models. Reset lets go.
    void hold_cpu(bool on) { state_.cpu_held = on; }
    bool cpu_held() const { return state_.cpu_held; }
    // Flash as its controller writes it: each byte ANDed into what is there (a bit goes from 1
    // to 0 only), and erasing sets bytes to 0xFF. The loaded image's flash changes with it, so
    // a reset keeps what was written, and the image's hash follows. Throws std::out_of_range
    // outside flash.
    void program_flash(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
    void erase_flash(std::uint32_t address, std::uint32_t size);

    // Faults taken as exceptions (see the top); off, a fault stops the run at its instruction,
    // as fault() then tells. On by default.
    void set_take_faults(bool on) { take_faults_ = on; }
    bool take_faults() const { return take_faults_; }
    // A debugger's vector catch: a run or a step that takes a fault whose exception number's bit
    // is set here (1 << 3 for HardFault, ...) stops at the first instruction of its handler
    // with StopReason::Caught. None by default.
    void set_vector_catch(std::uint32_t exceptions) { catch_ = exceptions; }
    std::uint32_t vector_catch() const { return catch_; }
    // The last fault taken as an exception since the reset: where it happened and how it was
    // taken (Fault::exception, Fault::taken).
    const std::optional<Fault>& fault_taken() const { return taken_fault_; }
    // Told of every fault as it is taken (or as it stops the run, when it is a lockup), with
    // the time; for the event stream. Each must outlive the machine's use of it.
    using FaultListener = std::function<void(const Fault&, Time)>;
    void add_fault_listener(FaultListener listener) { fault_listeners_.push_back(std::move(listener)); }

    AccessLog& access_log() { return log_; }
    const std::optional<Fault>& fault() const { return fault_; }
    const Image& image() const { return image_; }

private:
    struct Region {
        Machine* machine;
        Peripheral* model;
    };
    struct Active {
        unsigned number;
        std::uint32_t exc_return;
        std::uint64_t entry_cycles;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.number, s.exc_return, s.entry_cycles);
        }
    };

public:
    // What the machine keeps of its own: time, the counters, the exceptions under way and
    // their statistics, the block under way, the stack paint and whether the CPU is held. The registers are the
    // engine's and RAM the engine's memory; PS per cycle follows from the clock.
    struct CoreState {
        // Time: now = time_base + cycles since cycles_base at cclk_hz.
        Time time_base = 0;
        std::uint64_t cycles_base = 0;
        std::uint64_t cclk_hz = 0;
        Counters counters;
        std::vector<Active> active;
        std::array<std::uint64_t, kExceptions> taken{};
        std::array<std::uint64_t, kExceptions> exception_cycles{};
        // The block that runs now (the engine's or the runner's last), charged when the next
        // starts.
        std::optional<BlockCost> unfinished_block;
        std::uint32_t block_address = 0;  // the block the engine or the runner ran last
        std::uint32_t block_size = 0;
        std::uint32_t paint = 0;
        bool painted = false;
        bool cpu_held = false;  // by the boot ROM
        // An unmapped store that completed into a scratch page, its imprecise bus fault not
        // taken yet (SHCSR.BUSFAULTPENDED): the report is made when it is taken.
        struct PendingStore {
            std::uint32_t pc = 0;
            std::uint32_t address = 0;
            std::string message;
            Registers registers{};  // at the store
            template <class S, class F>
            static void fields(S& s, F&& f) {
                f(s.pc, s.address, s.message, s.registers);
            }
        };
        std::optional<PendingStore> imprecise;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.time_base, s.cycles_base, s.cclk_hz, s.counters, s.active, s.taken, s.exception_cycles,
              s.unfinished_block, s.block_address, s.block_size, s.paint, s.painted, s.cpu_held, s.imprecise);
        }
    };
    // The whole CPU side: the machine's own state with the registers, RAM, the NVIC's and the
    // scheduler's.
    struct State {
        std::uint64_t image_hash = 0;
        Registers registers{};
        std::array<std::uint32_t, 4> special{};  // CONTROL, PRIMASK, BASEPRI, FAULTMASK
        std::vector<std::uint8_t> ram;
        CoreState core;
        Nvic::State nvic;
        Scb::State scb;
        Scheduler::State scheduler;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.image_hash, s.registers, s.special, s.ram, s.core, s.nvic, s.scb, s.scheduler);
        }
        // The machine's time in this state (kNever if it cannot be told).
        Time time() const;
    };
    // Throws SnapshotError if `state` is not one this machine can hold (another image, the PC
    // or the stack pointer outside the image's memory, times, clocks and exceptions that cannot
    // be, a scheduler ahead of it); restore() checks first and changes nothing then.
    void check_state(const State& state) const;
    // Whether the CPU's clock is the clock source's (after a restore of both).
    bool clock_agrees() const;

private:
    enum class Mode { Run, Until, Call };
    // One slice of a run: from the PC up to the next wake-up, the run's end or `stop_at`.
    struct Slice {
        std::uint32_t pc = 0;
        std::uint32_t stop_at = 0;
        unsigned it_left = 0;  // instructions of the IT block run to its end first
        std::uint32_t stop_pc = 0;
        int error = 0;         // the engine's uc_err
    };

    // Engine callbacks (engine_hooks.cpp).
    friend struct Hooks;
    void on_block(std::uint32_t address, std::uint32_t size);
    std::uint64_t on_mmio_read(Region& region, std::uint32_t offset, unsigned size);
    void on_mmio_write(Region& region, std::uint32_t offset, unsigned size, std::uint32_t value);
    bool on_unmapped(int type, std::uint64_t address, int size, std::int64_t value);
    bool on_write_protected(std::uint64_t address, int size, std::int64_t value);
    void on_interrupt(std::uint32_t number);
    void on_code(std::uint32_t address);
    void on_step_code(std::uint32_t address);
    int step_engine(std::uint32_t pc);  // one instruction on the engine; its uc_err
    int start_engine(std::uint32_t pc, std::uint32_t until, std::size_t count);  // the engine's uc_err
    void stop_before_block(std::uint32_t address);
    void install_hooks();
    void open_engine();
    void renew_engine();
    void map_region(Region& region);
    // The instruction of the engine's current block that made the access to `target`.
    std::uint32_t exact_pc(std::uint32_t target, bool write);

    // The bus (bus.cpp); the runner reaches it through FastBus.
    Peripheral* model_at(std::uint32_t address, unsigned size) override;
    bool read(Peripheral& model, std::uint32_t address, unsigned size, std::uint32_t& value, std::uint32_t pc) override;
    bool write(Peripheral& model, std::uint32_t address, unsigned size, std::uint32_t value, std::uint32_t pc) override;
    void refused(Peripheral& model, std::uint32_t address, unsigned size, bool write, std::uint32_t value,
                 std::uint32_t pc, const Registers& registers) override;
    std::uint64_t quiet_until(Peripheral& model, std::uint32_t address, unsigned size, bool write,
                              std::uint32_t value) override;
    // A register access at the current time by the instruction at `pc` (nullopt: find it in
    // the engine's current block); false if the model refuses it (the caller reports that).
    bool model_read(Peripheral& model, std::uint32_t address, unsigned size, std::uint32_t& value,
                    std::optional<std::uint32_t> pc);
    bool model_write(Peripheral& model, std::uint32_t address, unsigned size, std::uint32_t value,
                     std::optional<std::uint32_t> pc);
    void log_access(Peripheral& model, std::uint32_t address, unsigned size, bool write, std::uint32_t value,
                    std::optional<std::uint32_t> pc);
    void refused_by_model(Peripheral& model, std::uint32_t address, unsigned size, bool write, std::uint32_t value);
    static std::string refusal(const Peripheral& model, std::uint32_t address, unsigned size, bool write,
                               std::uint32_t value);

    // The run loop (run_loop.cpp).
    RunResult run(Time end, Mode mode, std::uint32_t target);
    std::optional<RunResult> stop_before_slice(Mode mode, std::uint32_t target, bool first, Time end);
    Slice start_slice(Mode mode, std::uint32_t target, bool first, Time end);
    void run_slice(Slice& slice);
    std::optional<RunResult> classify_stop(const Slice& slice, Mode mode, std::uint32_t target);
    bool run_fast(std::uint32_t address);
    BlockInfo& block_info(std::uint32_t address, std::uint32_t size);
    void finish_block(std::uint32_t next_pc);
    void aim_slice_end();
    std::uint64_t cycle_at(Time t) const;
    void clocks_changed(Time now) override;
    bool in_it_block() const;
    unsigned it_remaining() const;
    std::uint32_t it_end(std::uint32_t from, unsigned count) const;
    void charge_steps(std::uint32_t from, std::uint32_t to, unsigned count);

    // Exceptions (exceptions.cpp). preempting_interrupt() is the exception number of the
    // pending interrupt or imprecise bus fault that may pre-empt now, -1 if none.
    int preempting_interrupt() const;
    int exception_priority(unsigned number) const;
    int execution_priority() const;
    bool take_interrupt();
    void enter(unsigned number, bool tail_chain, std::uint32_t exc_return);
    void exception_return(std::uint32_t pc);

    // The fault model (fault_model.cpp): a fault of the program's, taken as an exception or
    // raised; the imprecise store's scratch page; what a fault is taken as.
    void take_fault(FaultKind kind, std::uint32_t pc, std::uint32_t address, std::string message);
    void enter_fault(Fault f, unsigned exception, std::uint32_t cfsr, bool with_address, std::uint32_t address);
    bool absorb_write(std::uint32_t address, int size, std::int64_t value);
    void settle_imprecise();
    bool take_pending_fault();
    std::uint32_t returning_instruction() const;
    void tell_fault(const Fault& f);
    void sync_traps();
    bool trapped(std::uint32_t address, std::uint16_t first);

    // Faults and registers (machine.cpp).
    Fault make_fault(FaultKind kind, std::uint32_t pc, std::uint32_t address, std::string message,
                     const Registers* registers = nullptr);
    void raise(FaultKind kind, std::uint32_t pc, std::uint32_t address, std::string message,
               const Registers* registers = nullptr);
    void check_stack(std::uint32_t sp, std::uint32_t pc);
    void write_blocks();
    Registers registers() const;
    // Bit 0 of a PC for the engine: the Thumb bit of xPSR (a branch to an even address clears
    // it, and the next instruction then faults).
    std::uint32_t thumb_bit() const { return (reg(16) >> 24) & 1u; }
    void set_registers(const Registers& r, bool with_xpsr);
    void forget_blocks();

    // Breakpoints, watchpoints and steps (debug_run.cpp).
    enum class DebugStop { None, Breakpoint, Watchpoint, ItBlock };
    enum class DebugTurn { Slice, Stepped, Stop };
    DebugTurn debug_turn(Mode mode, std::uint32_t target, RunResult& stop);
    std::optional<RunResult> point_stop(std::uint32_t pc);
    std::optional<RunResult> debug_stop(const Slice& slice);
    std::optional<RunResult> execute_one(Mode mode, std::uint32_t target);
    std::optional<WatchHit> watch_hit_at(std::uint32_t pc, const Registers& regs);
    const DataAccessDecoder::Form& access_form(std::uint32_t pc);
    void charge_until(std::uint32_t stop_pc);
    void update_debug_hooks();
    bool debugging() const { return points_.breaking() || points_.watching(); }

    // Debug access (debug_access.cpp).
    const Symbol& symbol(const std::string& name) const;
    void take_symbol_limits();
    std::uint32_t debug_read(std::uint32_t address, unsigned size);
    void debug_write(std::uint32_t address, unsigned size, std::uint32_t value);

    uc_struct* uc_ = nullptr;
    Scheduler scheduler_;
    Nvic nvic_;
    Scb scb_;
    ClockSource* clock_source_ = nullptr;
    CycleModel cycle_model_;
    std::vector<Peripheral*> models_;
    std::vector<std::unique_ptr<Region>> regions_;
    AccessLog log_;
    Image image_;
    std::uint64_t image_hash_ = 0;
    bool loaded_ = false;
    bool ran_from_ram_ = false;
    bool flash_patched_ = false;  // written since the image was loaded: reset() forgets its blocks

    // Symbol-derived limits and the handlers that spin.
    std::uint32_t stack_low_ = kRamBase;
    std::uint32_t stack_high_ = kRamBase + kRamSize;
    bool stack_symbols_ = false;
    std::vector<std::pair<std::uint32_t, std::string>> spin_handlers_;
    std::uint32_t spin_low_ = 1;
    std::uint32_t spin_span_ = 0;

    CoreState state_;                   // all the machine saves of its own
    // Not saved: derived from state_ or only meaningful within a run.
    std::uint64_t ps_per_cycle_ = 0;    // when CCLK divides a second in whole picoseconds
    std::uint64_t stop_cycle_ = 0;      // the slice ends when the cycle count reaches this
    std::uint64_t end_cycle_ = 0;       // ... or the run's end
    Time end_time_ = 0;
    std::uint64_t slice_cap_ = ~std::uint64_t{0};
    bool stepping_ = false;             // running to the end of an IT block
    std::uint32_t step_from_ = 0;
    unsigned step_seen_ = 0;            // instructions the step's code hook has seen
    Time next_wake_ = kNever;           // scheduler_.next() when stop_cycle_ was computed
    bool attention_ = false;            // an interrupt may be ready, or a fault is pending
    bool stop_requested_ = false;
    // The engine's accesses in its current block come in program order: the search for the
    // next one's instruction goes on after the last one found.
    std::uint32_t access_from_ = 0;
    AccessSite access_last_;
    std::uint32_t access_last_target_ = 0;
    bool access_last_write_ = false;

    // What ended the last engine run, besides a stop from the block hook.
    bool exception_returned_ = false;
    bool call_returned_ = false;
    struct EngineFault {
        FaultKind kind;
        std::uint32_t address;
        std::string message;
    };
    std::optional<EngineFault> engine_fault_;
    bool engine_spoilt_ = false;  // the engine raised an exception of its own: renewed at reset
    // Resets since the engine was opened. The engine never gives back the space of code it
    // translated and later forgot (each reset forgets flash's), so it is renewed every
    // kResetsPerEngine resets: a process that resets a board again and again stays bounded, and
    // the engine never fills its space and empties it in the middle of a run, which it does not
    // survive in every state.
    static constexpr unsigned kResetsPerEngine = 256;
    unsigned engine_resets_ = 0;  // counted by reset() alone: a restore forgets no flash code
    std::optional<Fault> fault_;

    // The fault model's (fault_model.cpp).
    bool take_faults_ = true;
    std::uint32_t catch_ = 0;
    bool caught_ = false;                    // a run or step ends at the handler just entered
    std::optional<Fault> taken_fault_;       // the last fault taken, for the report
    bool imprecise_open_ = false;            // its store is under way: scratch_ is mapped
    std::vector<std::uint32_t> scratch_;     // the pages mapped for it
    std::vector<FaultListener> fault_listeners_;
    std::uint32_t traps_ = 0;                // CCR's UNALIGN_TRP and DIV_0_TRP as the code hook follows them
    unsigned trap_skip_ = 0;                 // instructions of an IT block the code hook passes by

    // Traces, coverage and the debug information (machine.cpp).
    std::vector<ExceptionObserver*> exception_observers_;
    std::string blocks_dir_;                                            // "" when not recording
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen_blocks_;  // address, size
    std::unique_ptr<SourceLines> source_lines_;
    bool source_lines_read_ = false;

    // Flash and RAM as the engine sees them (mapped from these buffers, so the machine's own
    // block runner reads and writes the same bytes).
    std::vector<std::uint8_t> flash_mem_ = std::vector<std::uint8_t>(kFlashSize);
    std::vector<std::uint8_t> ram_mem_ = std::vector<std::uint8_t>(kRamSize);
    BlockTable blocks_{kFlashSize};
    FastRunner runner_{flash_mem_.data(), kFlashSize, ram_mem_.data(), kRamBase, kRamSize};
    bool fast_on_ = true;
    std::uint64_t fast_run_ = 0;
    bool summarise_on_ = true;
    std::uint64_t summaries_ = 0;
    std::uint64_t summarised_ = 0;
    EdgeCounters edges_;
    bool fast_entry_ = false;                          // the engine stopped so that the runner runs on
    std::optional<std::uint32_t> engine_block_at_;     // the runner left off here: the engine runs this block
    std::optional<std::uint32_t> until_target_;        // run_until's address in the run in progress
    std::optional<std::uint32_t> stopped_before_;      // the block hook stopped the engine before this block

    // Debugging (debug_run.cpp).
    DebugPoints points_;
    DataAccessDecoder access_decoder_;
    std::vector<DataAccessDecoder::Form> forms_;       // per flash halfword, decoded when first met
    std::vector<bool> form_known_;
    std::vector<std::pair<std::uint32_t, std::size_t>> break_hooks_;  // breakpoint address, engine hook
    std::optional<std::size_t> watch_hook_;
    bool points_armed_ = true;                         // off while a single instruction runs
    DebugStop debug_stop_ = DebugStop::None;           // why the code hook stopped the engine
    std::optional<std::uint32_t> debug_stop_pc_;       // the last run or step stopped for a point here
    std::optional<WatchHit> watch_hit_;
    std::optional<std::uint32_t> step_before_;         // the instruction the last step ran, when it went straight on
};

}  // namespace sim
