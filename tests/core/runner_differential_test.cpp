// The machine's block runner against the engine on code that neither the firmware nor a
// person wrote: random programs of every encoding the runner accepts, mixed with encodings it
// leaves to the engine (IT blocks among them), with edge values in the registers and flags,
// placed across a 1 KB page boundary so that blocks also start inside IT blocks, and run in one
// go or in short slices. The programs come from a fixed seed; QELVANO_DIFFERENTIAL_PROGRAMS
// asks for more of them (make differential). Beside them, the cases where the two once went
// different ways, each with what the engine, and so the chip, does.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/runner_state.h"
#include "sim/board/board.h"

namespace {

using runner_check::capture;
using runner_check::State;
using sim::Board;
using sim::Machine;

constexpr std::uint32_t kPage = 0x4400;            // a 1 KB page boundary in unused flash
constexpr std::uint32_t kScratch = 0x10001000;     // RAM that the firmware does not use
constexpr std::uint32_t kGpio = 0x2009C000;
constexpr std::uint32_t kThumb = 1u << 24;
constexpr std::uint32_t kRamCode = kScratch + 0x40;  // within reach of the stores through r6
constexpr std::uint32_t kTimer0 = 0x40004000;
constexpr std::uint32_t kNvicIser = 0xE000E100;
constexpr std::uint32_t kNvicIspr = 0xE000E200;

struct Program {
    std::uint32_t at = 0;               // the address of the first halfword
    std::vector<std::uint16_t> code;    // ends on `b .`
    std::vector<std::uint32_t> regs;    // r0..r12 at the start
    std::uint32_t xpsr = kThumb;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> words;  // RAM words set before the start
    unsigned slices = 0;                // 0: one run; otherwise runs of this many cycles each
    bool it_across_page = false;        // an IT block spans the page boundary
    std::uint32_t timer_match = 0;      // 0: none; otherwise Timer0 interrupts every this many ticks
    std::vector<std::uint16_t> ram_code;  // called with BLX r12 (at kRamCode), stores may patch it
    unsigned rerun_slices = 0;          // 0: none; otherwise run this many 1-cycle slices, reset, run again
    std::uint32_t end() const { return at + 2 * static_cast<std::uint32_t>(code.size() - 1); }
};

using Words = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

Program make(std::uint32_t at, std::vector<std::uint16_t> code, std::vector<std::uint32_t> regs = {},
             std::uint32_t xpsr = kThumb, Words words = {}) {
    Program p;
    p.at = at;
    p.code = std::move(code);
    p.regs = std::move(regs);
    p.xpsr = xpsr;
    p.words = std::move(words);
    return p;
}

// A board per mode, reset for each program.
class Side {
public:
    explicit Side(bool fast) {
        board_.load(QELVANO_ELF);
        board_.machine().set_fast_blocks(fast);
    }
    State run(const Program& p) {
        if (p.rerun_slices != 0) {
            // A run cut short, then a reset: nothing of it may reach the next run.
            start(p);
            for (unsigned n = 0; n < p.rerun_slices && !board_.machine().fault(); ++n) {
                board_.machine().run_for(sim::nanoseconds(250));
            }
        }
        start(p);
        return finish(p);
    }
    Machine& machine() { return board_.machine(); }

private:
    void start(const Program& p) {
        Machine& m = board_.machine();
        board_.reset();
        std::vector<std::uint8_t> bytes;
        for (const std::uint16_t h : p.code) {
            bytes.push_back(static_cast<std::uint8_t>(h));
            bytes.push_back(static_cast<std::uint8_t>(h >> 8));
        }
        m.write_bytes(p.at, bytes);
        for (const auto& [address, value] : p.words) m.write32(address, value);
        for (std::size_t k = 0; k < p.ram_code.size(); ++k) {
            m.write16(kRamCode + 2 * static_cast<std::uint32_t>(k), p.ram_code[k]);
        }
        if (p.timer_match != 0) {
            m.write32(kTimer0 + 0x18, p.timer_match);  // MR0
            m.write32(kTimer0 + 0x14, 3);              // interrupt and reset on MR0
            m.write32(kTimer0 + 0x04, 1);              // counting
        }
        if (p.timer_match != 0 || (p.regs.size() > 7 && p.regs[7] == kNvicIspr)) {
            m.write32(kNvicIser, 1u << 1);  // TIMER0's line
        }
        for (unsigned r = 0; r < p.regs.size(); ++r) m.set_reg(r, p.regs[r]);
        m.set_reg(13, m.address_of("__initial_sp") - 64);
        m.set_reg(14, 0xFFFFFFFF);
        m.set_reg(16, p.xpsr);
        m.set_reg(15, p.at);
        if (!p.ram_code.empty()) m.set_reg(12, kRamCode | 1u);
        m.access_log().clear();
        m.access_log().enable(true);
    }
    State finish(const Program& p) {
        Machine& m = board_.machine();
        if (p.slices == 0) {
            m.run_until_address(p.end(), sim::milliseconds(1));
        } else {
            const sim::Time slice = sim::nanoseconds(250) * p.slices;  // 4 MHz after reset
            for (unsigned n = 0; n < 400 && !m.fault() && m.pc() != p.end(); ++n) m.run_for(slice);
        }
        m.access_log().enable(false);
        return capture(m);
    }

    Board board_;
};

// Both sides run `p`; returns the runner's state (failures are reported).
State compare(Side& fast, Side& engine, const Program& p, const std::string& name) {
    SCOPED_TRACE(name);
    const State f = fast.run(p);
    const State e = engine.run(p);
    runner_check::expect_same(f, e);
    return e;
}

// --- the cases that once differed ----------------------------------------------------------

class RunnerDifferential : public ::testing::Test {
protected:
    Side fast{true};
    Side engine{false};
};

TEST_F(RunnerDifferential, CasesThatOnceDifferedGoTheEnginesWay) {
    const std::uint32_t sp = fast.machine().address_of("__initial_sp") - 64;  // as Side::run sets it
    struct Case {
        const char* name;
        Program program;
        std::vector<std::pair<unsigned, std::uint32_t>> expect;  // register, value afterwards
        const char* fault;                                        // start of the fault's text, "" for none
    };
    const Case cases[] = {
        {"a block that starts inside an IT block crossing a page",
         make(kPage - 4,
          {0x2001,    // movs r0, #1            (Z clear)
           0xBF04,    // itt eq                 (both skipped)
           0x2104,    // movs r1, #4            (a new page: the engine starts a block here)
           0x2205,    // movs r2, #5
           0xE7FF,    // b next
           0x415B,    // adcs r3, r3
           0xE7FF,    // b next
           0xE7FE},   // b .
          {0, 0, 0, 5}),
         {{1, 0}, {2, 0}, {3, 0xA}},
         ""},
        {"entered with IT state in xPSR",
         make(0x4000, {0x2104, 0x2205, 0xE7FF, 0xE7FE}, {0, 7, 7}, kThumb | 0x400),
         {{1, 7}, {2, 7}},
         ""},
        {"a branch to an even address faults",
         make(0x4000,
          {0xF244, 0x0008,  // movw r0, #0x4008
           0x4700,          // bx r0
           0xBF00,          // nop
           0x2101,          // movs r1, #1          (0x4008)
           0x2202,          // movs r2, #2
           0xE7FF,          // b next
           0xE7FE}),        // b .
         {{1, 0}, {2, 0}},
         "invalid state"},
        {"a popped PC that the block stored itself",
         make(0x4000,
          {0xB401,    // push {r0}               (an even address over the odd one there)
           0xBD00,    // pop {pc}
           0x2155,    // movs r1, #0x55
           0xE7FE},   // b .
          {0x4004},
          kThumb,
          {{sp - 4, 0x4005}}),
         {{1, 0}},
         "invalid state"},
        {"flags after a refused register read",
         make(0x4000,
          {0x2200,    // movs r2, #0             (Z set)
           0x69C1,    // ldr r1, [r0, #0x1C]     (FIO0CLR cannot be read)
           0x2201,    // movs r2, #1             (Z clear again)
           0xE7FF,    // b next
           0xE7FE},   // b .
          {kGpio}),
         {{16, kThumb}},
         "unknown register GPIO+0x1C (read"},
        {"the same register twice in a block, logged at each instruction",
         make(0x4000,
          {0x6178,    // str r0, [r7, #0x14]     (FIO0PIN)
           0x6978,    // ldr r0, [r7, #0x14]
           0x6178,    // str r0, [r7, #0x14]
           0xE7FF,    // b next
           0xE7FE},   // b .
          {0, 0, 0, 0, 0, 0, 0, kGpio}),
         {},
         ""},
    };
    for (const Case& c : cases) {
        for (const unsigned slices : {0u, 1u, 3u}) {
            Program p = c.program;
            p.slices = slices;
            const std::string name = std::string(c.name) + (slices ? ", in slices of " + std::to_string(slices) : "");
            const State e = compare(fast, engine, p, name);
            SCOPED_TRACE(name);
            for (const auto& [r, v] : c.expect) EXPECT_EQ(e.regs[r], v) << "r" << r;
            EXPECT_EQ(e.fault.substr(0, std::string(c.fault).size()), c.fault) << e.fault;
        }
    }
}

TEST_F(RunnerDifferential, AnAccessIsLoggedAtItsOwnInstruction) {
    const Program p = make(0x4000, {0x6178, 0x6978, 0x6178, 0xE7FF, 0xE7FE}, {0, 0, 0, 0, 0, 0, 0, kGpio});
    for (Side* side : {&fast, &engine}) {
        side->run(p);
        std::vector<std::uint32_t> pcs;
        for (const auto& a : side->machine().access_log().entries()) pcs.push_back(a.pc);
        EXPECT_EQ(pcs, (std::vector<std::uint32_t>{0x4000, 0x4002, 0x4004}));
    }
}

TEST_F(RunnerDifferential, ResetForgetsCodeDecodedFromPatchedFlash) {
    // Patched code runs on the runner; after reset() the image's bytes (erased flash there,
    // an undefined instruction) run, not what was decoded from the patch.
    const Program p = make(0x4000, {0x2101, 0xE7FF, 0xE7FE});
    for (Side* side : {&fast, &engine}) {
        side->run(p);
        Machine& m = side->machine();
        ASSERT_FALSE(m.fault().has_value());
        m.reset();
        m.set_reg(15, 0x4000);
        m.run_for(sim::microseconds(10));
        ASSERT_TRUE(m.fault().has_value());
        EXPECT_EQ(m.fault()->kind, sim::FaultKind::UndefinedInstruction) << m.fault()->describe();
        EXPECT_EQ(m.fault()->pc, 0x4000u);
    }
}

// --- random programs ----------------------------------------------------------------------

class Generator {
public:
    // `extended`: also loops (backward branches), POP {pc}, BX/BLX to a register, LDM/STM,
    // calls of code in RAM that the program's stores may patch, Timer0 interrupts with their
    // exception returns, and runs cut short by a reset before the run compared.
    explicit Generator(std::uint32_t seed, bool extended = false) : rng_(seed), extended_(extended) {}

    Program program() {
        Program p;
        p.at = kPage - 2 * pick(48);
        for (unsigned r = 0; r < 13; ++r) p.regs.push_back(value());
        p.regs[6] = kScratch;
        // r7: the GPIO's registers, or (extended) the NVIC's set-pending register, through which
        // a store makes an interrupt pending in the middle of a block.
        nvic_ = extended_ && chance(3);
        p.regs[7] = nvic_ ? kNvicIspr : kGpio;
        p.xpsr = kThumb | pick(16) << 28;
        p.slices = chance(2) ? 0 : 1 + pick(12);
        code_.clear();
        at_ = p.at;
        const unsigned blocks = 2 + pick(10);
        for (unsigned b = 0; b < blocks; ++b) block(b + 1 == blocks);
        emit(0xE7FE);  // b .
        p.code = code_;
        p.it_across_page = it_across_page_;
        it_across_page_ = false;
        for (unsigned k = 0; k < 8; ++k) p.words.push_back({kScratch + 4 * k, value()});
        if (extended_) {
            if (chance(3)) p.timer_match = chance(2) ? 1 + pick(3) : 1 + pick(40);
            if (chance(5)) p.rerun_slices = 1 + pick(20);
            if (calls_ram_) {
                const unsigned n = pick(4);
                for (unsigned k = 0; k < n; ++k) p.ram_code.push_back(static_cast<std::uint16_t>(data_instruction()));
                p.ram_code.push_back(0x4770);  // bx lr
            }
            calls_ram_ = false;
        }
        return p;
    }

private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    bool chance(unsigned one_in) { return pick(one_in) == 0; }
    std::uint32_t value() {
        static constexpr std::uint32_t kEdges[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF,
                                                   0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 31, 32};
        return chance(2) ? kEdges[pick(std::size(kEdges))] : static_cast<std::uint32_t>(rng_());
    }
    // r0..r5 (r6 and r7 hold the bases); r0..r4 inside a loop, whose counter is r5.
    unsigned low() { return pick(in_loop_ ? 5 : 6); }
    void emit(unsigned h) {
        code_.push_back(static_cast<std::uint16_t>(h));
        at_ += 2;
    }

    // An instruction of the runner's subset, or (one in ten) one it leaves to the engine.
    void instruction() {
        if (chance(10)) return engine_instruction();
        const unsigned k = pick(17);
        switch (k) {
        case 0: emit(pick(3) << 11 | (chance(3) ? (chance(2) ? 1u : 31u) : pick(32)) << 6 | low() << 3 | low()); break;
        case 1: emit(0x1800 | pick(2) << 9 | low() << 6 | low() << 3 | low()); break;        // adds/subs reg
        case 2: emit(0x1C00 | pick(2) << 9 | pick(8) << 6 | low() << 3 | low()); break;       // adds/subs imm3
        case 3: emit(0x2000 | pick(4) << 11 | low() << 8 | (chance(3) ? 0u : pick(256))); break;  // movs/cmp/adds/subs
        case 4: {
            static constexpr unsigned kOps[] = {0, 1, 8, 9, 10, 11, 12, 13, 14, 15};  // and eor tst neg cmp cmn orr mul bic mvn
            emit(0x4000 | kOps[pick(std::size(kOps))] << 6 | low() << 3 | low());
            break;
        }
        case 5: emit(0xB200 | pick(4) << 6 | low() << 3 | low()); break;                      // sxth sxtb uxth uxtb
        case 6: {  // mov / cmp with a high register (r8..r12; r12 kept when it calls RAM code)
            const unsigned hi = 8 + pick(extended_ ? 4 : 5), lo = low();
            const bool to_high = chance(2);
            const unsigned d = to_high ? hi : lo, m = to_high ? lo : hi;
            emit((chance(3) ? 0x4500u : 0x4600u) | (d & 8u) << 4 | m << 3 | (d & 7u));
            break;
        }
        case 7: emit(0x4800 | low() << 8 | pick(64)); break;                                  // ldr literal
        case 8: {  // ldr/str word, byte, halfword from the scratch RAM
            static constexpr unsigned kForms[] = {0x6000, 0x6800, 0x7000, 0x7800, 0x8000, 0x8800};
            emit(kForms[pick(6)] | pick(32) << 6 | 6u << 3 | low());
            break;
        }
        case 9: {  // ldr/str word at a GPIO register (DIR, MASK, PIN, SET; CLR read refused)
            if (nvic_) {  // TIMER0 pending: taken at the next block boundary
                const unsigned r = low();
                emit(0x2002 | r << 8);     // movs r, #2
                emit(0x6038 | r);          // str r, [r7]
                break;
            }
            static constexpr unsigned kRegs[] = {0x00, 0x10, 0x14, 0x18, 0x1C};
            const unsigned offset = 0x20 * pick(3) + kRegs[chance(8) ? 4 : pick(4)];
            emit((chance(2) ? 0x6000u : 0x6800u) | (offset / 4) << 6 | 7u << 3 | low());
            break;
        }
        case 10: emit((chance(2) ? 0x9000u : 0x9800u) | low() << 8 | pick(14)); break;     // ldr/str [sp, #]
        case 11:
        case 12:
        case 13:
            if (in_loop_) {  // the stack stays as it is inside a loop
                emit(0x4600 | low() << 3 | low());
                break;
            }
            if (k == 11) emit(0xB000 | (chance(2) ? 0x80u : 0u) | (1 + pick(3)));          // add/sub sp
            else if (k == 12) emit(0xB400 | (chance(3) ? 0x100u : 0u) | (1 + pick(63)));  // push {r0-r5 [, lr]}
            else emit(0xBC00 | (1 + pick(7)));                                              // pop {r0-r2}
            break;
        case 14: {  // movw
            const unsigned imm = static_cast<unsigned>(value()) & 0xFFFF;
            emit(0xF240 | (imm >> 12) | ((imm >> 11) & 1u) << 10);
            emit(((imm >> 8) & 7u) << 12 | low() << 8 | (imm & 0xFF));
            break;
        }
        case 15: {  // mov.w with a modified immediate
            const unsigned imm12 = pick(4096);
            emit(0xF04F | (imm12 >> 11) << 10);
            emit(((imm12 >> 8) & 7u) << 12 | low() << 8 | (imm12 & 0xFF));
            break;
        }
        default: emit(0x4600 | low() << 3 | low()); break;  // mov low, low
        }
    }

    void engine_instruction() {
        switch (pick(5)) {
        case 0: emit(0x4000 | (5 + pick(2)) << 6 | low() << 3 | low()); break;  // adcs / sbcs
        case 1: emit(0x41C0 | low() << 3 | low()); break;                  // rors
        case 2: emit(0x4080 | low() << 3 | low()); break;                  // lsls reg
        case 3: emit(0xBF00); break;                                       // nop
        default: it_block(); break;
        }
    }

    // IT with one to four conditional data operations; likely placed across the page boundary.
    void it_block() {
        const unsigned count = 1 + pick(4);
        const unsigned cond = pick(14);
        unsigned mask = 1u << (4 - count);
        for (unsigned k = 1; k < count; ++k) {
            const unsigned bit = chance(2) ? (cond & 1u) : (~cond & 1u);
            mask |= bit << (4 - k);
        }
        emit(0xBF00 | cond << 4 | mask);
        if (at_ < kPage && at_ + 2 * count > kPage) it_across_page_ = true;
        for (unsigned k = 0; k < count; ++k) emit(0x2000 | pick(4) << 11 | low() << 8 | pick(256));
    }

    // A data operation on r0..r4 that every path takes (for RAM code).
    unsigned data_instruction() {
        switch (pick(3)) {
        case 0: return 0x2000 | pick(5) << 8 | pick(256);                     // movs
        case 1: return 0x1C00 | pick(8) << 6 | pick(5) << 3 | pick(5);        // adds imm3
        default: return 0x0000 | (1 + pick(31)) << 6 | pick(5) << 3 | pick(5);  // lsls
        }
    }
    void movw(unsigned reg, std::uint32_t imm) {
        emit(0xF240 | (imm >> 12) | ((imm >> 11) & 1u) << 10);
        emit(((imm >> 8) & 7u) << 12 | reg << 8 | (imm & 0xFF));
    }
    // A counting loop on r5 around a few instructions (backward branch).
    void loop() {
        emit(0x2500 | (1 + pick(8)));  // movs r5, #n
        const std::uint32_t head = at_;
        in_loop_ = true;
        const unsigned n = 1 + pick(4);
        for (unsigned k = 0; k < n; ++k) instruction();
        in_loop_ = false;
        emit(0x3D01);  // subs r5, #1
        const std::uint32_t offset = (head - (at_ + 4)) / 2;
        emit(0xD100 | (offset & 0xFFu));  // bne head
    }
    // A way on to the next instruction that the extended programs take besides the branches.
    void extended_way() {
        const unsigned reg = pick(5);
        switch (pick(6)) {
        case 0:  // the target pushed, then POP {pc}
            movw(reg, (at_ + 8) | 1u);
            emit(0xB400 | 1u << reg);
            emit(0xBD00);
            break;
        case 1: {  // POP {rA, pc}
            const unsigned b = 1 + pick(4), a = pick(b);
            movw(b, (at_ + 8) | 1u);
            emit(0xB400 | 1u << a | 1u << b);
            emit(0xBD00 | 1u << a);
            break;
        }
        case 2:  // BX / BLX to a register
            movw(reg, (at_ + 6) | 1u);
            emit((chance(2) ? 0x4700u : 0x4780u) | reg << 3);
            break;
        case 3:  // a call of the code in RAM
            emit(0x47E0);  // blx r12
            calls_ram_ = true;
            break;
        default: {  // STM / LDM through r6, which is put back
            const unsigned list = 1 + pick(31);
            emit((chance(2) ? 0xC600u : 0xCE00u) | list);
            emit(0x3E00 | 4u * static_cast<unsigned>(__builtin_popcount(list)));  // subs r6, #4n
            break;
        }
        }
    }

    // A few instructions, then a way to the next block (always forward).
    void block(bool last) {
        unsigned n = pick(7);
        // Near the page boundary, an IT block across it now and then.
        if (at_ < kPage && at_ + 8 > kPage && chance(2)) it_block();
        for (unsigned k = 0; k < n; ++k) instruction();
        if (extended_) {
            if (chance(3)) loop();
            if (chance(3)) extended_way();
        }
        if (last && chance(2)) return;
        switch (pick(5)) {
        case 0:  // b<cond> over one instruction
            emit(0xD000 | pick(14) << 8);
            instruction_no_wide();
            break;
        case 1:  // cbz / cbnz over one instruction
            emit(0xB100 | (chance(2) ? 0x800u : 0u) | 1u << 3 | low());
            instruction_no_wide();
            emit(0xBF00);
            break;
        case 2: {  // bl to the next instruction
            emit(0xF000);
            emit(0xF800);
            break;
        }
        default: emit(0xE7FF); break;  // b next
        }
    }
    void instruction_no_wide() { emit(0x2000 | pick(4) << 11 | low() << 8 | pick(256)); }

    std::mt19937 rng_;
    bool extended_ = false;
    bool in_loop_ = false;
    bool calls_ram_ = false;
    bool nvic_ = false;
    std::vector<std::uint16_t> code_;
    std::uint32_t at_ = 0;
    bool it_across_page_ = false;
};

unsigned programs() {
    const char* n = std::getenv("QELVANO_DIFFERENTIAL_PROGRAMS");
    return n ? static_cast<unsigned>(std::strtoul(n, nullptr, 10)) : 600;
}

void run_random(Side& fast, Side& engine, Generator gen, unsigned count, bool extended);

TEST_F(RunnerDifferential, RandomProgramsLeaveTheSameState) {
    run_random(fast, engine, Generator(20261221), programs(), false);
}

// Loops, returns through POP {pc} and BX, LDM/STM, RAM code, interrupts and resets: what a
// runner that pops a wrong PC or takes an interrupt late gets wrong.
TEST_F(RunnerDifferential, RandomProgramsWithLoopsCallsAndInterruptsLeaveTheSameState) {
    run_random(fast, engine, Generator(20261222, true), programs(), true);
}

void run_random(Side& fast, Side& engine, Generator gen, unsigned count, bool extended) {
    std::uint64_t fast_blocks = 0;
    unsigned faults = 0, differing = 0, it_across_page = 0, interrupted = 0, with_ram_code = 0, rerun = 0;
    for (unsigned n = 0; n < count && differing < 5; ++n) {
        const Program p = gen.program();
        std::string text;
        for (const std::uint16_t h : p.code) {
            char b[8];
            std::snprintf(b, sizeof b, "%04X ", h);
            text += b;
        }
        SCOPED_TRACE("program " + std::to_string(n) + " at " + std::to_string(p.at) + ", slices " +
                     std::to_string(p.slices) + ": " + text);
        const State f = fast.run(p);
        const State e = engine.run(p);
        if (!runner_check::expect_same(f, e)) ++differing;
        fast_blocks += f.fast_blocks;
        faults += !e.fault.empty();
        it_across_page += p.it_across_page;
        interrupted += f.interrupts != 0;
        with_ram_code += !p.ram_code.empty();
        rerun += p.rerun_slices != 0;
    }
    // The programs exercised the runner, entered blocks inside IT blocks, and mostly ran to
    // their end.
    EXPECT_GT(fast_blocks, 2u * count);
    EXPECT_GT(it_across_page, count / 20);
    EXPECT_LT(faults, count / 3);
    if (extended) {
        EXPECT_GT(interrupted, count / 8);
        EXPECT_GT(with_ram_code, count / 10);
        EXPECT_GT(rerun, count / 10);
    }
    std::printf("%u programs: %llu blocks on the runner, %u with an IT block across the page, %u faulted, "
                "%u interrupted, %u with RAM code, %u run after a reset\n",
                count, static_cast<unsigned long long>(fast_blocks), it_across_page, faults, interrupted,
                with_ram_code, rerun);
}

}  // namespace
