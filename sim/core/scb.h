// The fault and configuration registers of the Cortex-M3's system control block, in the
// system control space from 0xE000EC00 to 0xE000EFFF (the NVIC's model has the space below):
//
//   CCR   0xD14  word     UNALIGN_TRP (bit 3), DIV_0_TRP (bit 4), BFHFNMIGN, STKALIGN (reset 0x200)
//   SHPR1 0xD18  byte/word the priorities of MemManage, BusFault and UsageFault (bytes 0..2)
//   SHPR2 0xD1C  byte/word SVCall's (byte 3)
//   SHPR3 0xD20  byte/word DebugMonitor's (byte 0), PendSV's (byte 2), SysTick's (byte 3)
//   SHCSR 0xD24  word     the active and pended bits of the system exceptions and the enables
//                         of MemManage (bit 16), BusFault (17) and UsageFault (18)
//   CFSR  0xD28  byte/half/word  MMFSR (byte 0), BFSR (byte 1), UFSR (bytes 2..3); write one to clear
//   HFSR  0xD2C  word     VECTTBL (bit 1), FORCED (bit 30), DEBUGEVT (bit 31); write one to clear
//   MMFAR 0xD34  word     the address of a memory management fault (valid with MMARVALID)
//   BFAR  0xD38  word     the address of a precise bus fault (valid with BFARVALID)
//
// Five priority bits are implemented (bits 7:3 of each byte), as in the NVIC. Reserved bytes of
// the SHPRs read 0 and keep 0. SHCSR's active bits belong to the core, which sets and clears
// them as it enters and leaves the handlers (active() below); a program's write changes the
// enables and the pended bits only. Every other address of the block is refused (reported as
// an unknown register), as the NVIC does.
//
// The core records a fault with record(), which sets the status bits and the address registers
// as the chip leaves them; it asks here whether a fault's handler is enabled and at which
// priority it runs.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/core/peripheral.h"
#include "sim/core/state_io.h"

namespace sim {

class Scb final : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0xE000EC00;
    static constexpr std::uint32_t kSize = 0x400;

    // Exception numbers of the configurable faults.
    static constexpr unsigned kMemManage = 4;
    static constexpr unsigned kBusFault = 5;
    static constexpr unsigned kUsageFault = 6;

    // CCR bits.
    static constexpr std::uint32_t kUnalignTrap = 1u << 3;
    static constexpr std::uint32_t kDivZeroTrap = 1u << 4;
    static constexpr std::uint32_t kCcrReset = 0x200;  // STKALIGN

    // CFSR bits.
    static constexpr std::uint32_t kIaccviol = 1u << 0;
    static constexpr std::uint32_t kDaccviol = 1u << 1;
    static constexpr std::uint32_t kMunstkerr = 1u << 3;
    static constexpr std::uint32_t kMstkerr = 1u << 4;
    static constexpr std::uint32_t kMmarvalid = 1u << 7;
    static constexpr std::uint32_t kIbuserr = 1u << 8;
    static constexpr std::uint32_t kPreciserr = 1u << 9;
    static constexpr std::uint32_t kImpreciserr = 1u << 10;
    static constexpr std::uint32_t kUnstkerr = 1u << 11;
    static constexpr std::uint32_t kStkerr = 1u << 12;
    static constexpr std::uint32_t kBfarvalid = 1u << 15;
    static constexpr std::uint32_t kUndefinstr = 1u << 16;
    static constexpr std::uint32_t kInvstate = 1u << 17;
    static constexpr std::uint32_t kInvpc = 1u << 18;
    static constexpr std::uint32_t kNocp = 1u << 19;
    static constexpr std::uint32_t kUnaligned = 1u << 24;
    static constexpr std::uint32_t kDivbyzero = 1u << 25;

    // SHCSR's active bits of MemManage, BusFault, UsageFault, SVCall, DebugMonitor, PendSV, SysTick.
    static constexpr std::uint32_t kShcsrActive = 0xD8B;
    // SHCSR's BUSFAULTPENDED: an imprecise bus fault waits for its priority.
    static constexpr std::uint32_t kBusFaultPended = 1u << 14;

    // HFSR bits.
    static constexpr std::uint32_t kVecttbl = 1u << 1;
    static constexpr std::uint32_t kForced = 1u << 30;

    Scb();

    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
    bool peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override { state_ = State{}; }
    std::string register_name(std::uint32_t offset) const override;

    // Set (never cleared here) when CCR changes: the core looks at its traps again. The core
    // clears it.
    void set_attention_flag(bool* flag) { attention_ = flag; }

    std::uint32_t ccr() const { return state_.ccr; }
    std::uint32_t cfsr() const { return state_.cfsr; }
    std::uint32_t hfsr() const { return state_.hfsr; }
    std::uint32_t shcsr() const { return state_.shcsr; }
    std::uint32_t mmfar() const { return state_.mmfar; }
    std::uint32_t bfar() const { return state_.bfar; }

    // Whether the handler of MemManage, BusFault or UsageFault (4..6) is enabled in SHCSR.
    bool enabled(unsigned exception) const;
    // The priority of system exception 4..15 (0..248); 0 for one without a priority field.
    unsigned priority(unsigned exception) const;
    // The core entered (true) or left (false) the handler of system exception `exception`.
    void active(unsigned exception, bool on);
    // A fault as the chip records it: the CFSR bits, and the address in BFAR (with BFARVALID)
    // or MMFAR (with MMARVALID) when `with_address` and the bits name a data fault.
    void record(std::uint32_t cfsr_bits, bool with_address, std::uint32_t address);
    void pend_bus_fault(bool on) {
        if (on) state_.shcsr |= kBusFaultPended;
        else state_.shcsr &= ~kBusFaultPended;
    }
    // A fault escalated to HardFault (FORCED), or a failed vector read (VECTTBL).
    void record_hard(std::uint32_t hfsr_bits) { state_.hfsr |= hfsr_bits; }

    // Everything the registers hold.
    struct State {
        std::uint32_t ccr = kCcrReset;
        std::array<std::uint8_t, 12> priority{};  // exceptions 4..15, one byte each as in SHPR1..3
        std::uint32_t shcsr = 0, cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.ccr, s.priority, s.shcsr, s.cfsr, s.hfsr, s.mmfar, s.bfar);
        }
    };
    State save() const { return state_; }
    // SnapshotError for bits that the registers cannot hold.
    static void check(const State& s);
    void restore(const State& s) {
        check(s);
        state_ = s;
    }

private:
    State state_;
    bool* attention_ = nullptr;  // not saved: the core's flag
};

}  // namespace sim
