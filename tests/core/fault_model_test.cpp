// Faults taken as the Cortex-M3 takes them: each fault enters its handler (or HardFault) with
// the status registers and the stacked frame the chip leaves, escalation, lockup, the
// vector catch, the report of a fault whose handler spins, and the system control block's
// registers as the program and a snapshot see them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/scb.h"
#include "sim/core/state_io.h"
#include "sim/board/board.h"
#include "support/probe_machine.h"

namespace {

using sim::FaultKind;
using sim::Scb;
using sim::StopReason;
using sim::milliseconds;

constexpr std::uint32_t kShcsr = 0xE000ED24;
constexpr std::uint32_t kCfsr = 0xE000ED28;
constexpr std::uint32_t kHfsr = 0xE000ED2C;
constexpr std::uint32_t kEnableAll = 0x70000;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
constexpr std::uint32_t kForced = 1u << 30;

// The order of handlers.S's table (`which` = index + 1).
const std::vector<std::string> kTable = {"read_unmapped", "write_unmapped",      "write_ppb", "write_flash",
                                         "fetch_unmapped", "fetch_never_execute", "undefined", "arm_state",
                                         "bad_return",    "unaligned",           "divide_by_zero", "lockup",
                                         "imprecise_in_handler"};

unsigned which(const std::string& name) {
    for (unsigned i = 0; i < kTable.size(); ++i) {
        if (kTable[i] == name) return i + 1;
    }
    ADD_FAILURE() << "no fault function " << name;
    return 0;
}

// What the image's handler stored.
struct Seen {
    std::uint32_t exception, cfsr, hfsr, bfar, mmfar, pc, xpsr, count;
};

class FaultModel : public testing_support::ProbeMachine {
protected:
    FaultModel() : ProbeMachine("handlers.elf") {}

    void boot() { ASSERT_EQ(machine.run_until("main", milliseconds(1)).reason, StopReason::Reached); }

    // Has main call the fault function `name`, and runs until it is back in main.
    sim::RunResult provoke(const std::string& name) {
        machine.set_global("which", which(name));
        return machine.run_until("back", milliseconds(2));
    }

    Seen seen() {
        const std::vector<std::uint8_t> b = machine.global_bytes("seen");
        std::uint32_t w[8];
        for (unsigned i = 0; i < 8; ++i) w[i] = b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 | std::uint32_t{b[4 * i + 3]} << 24;
        return {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]};
    }
};

TEST_F(FaultModel, EachFaultEntersItsHandlerWithTheStatusTheChipLeaves) {
    struct Case {
        const char* function;
        std::uint32_t shcsr;      // the handlers enabled
        unsigned exception;       // the handler that ran
        std::uint32_t cfsr, hfsr;
        std::uint32_t bfar;       // with BFARVALID
        const char* stacked;      // the symbol of the stacked PC ...
        std::uint32_t stacked_at; // ... or the address, when no symbol
        std::uint8_t irq5_priority = 0;
    };
    const Case cases[] = {
        {"read_unmapped", kEnableAll, 5, Scb::kPreciserr | Scb::kBfarvalid, 0, 0x50000004, "read_unmapped_at", 0},
        {"read_unmapped", 0, 3, Scb::kPreciserr | Scb::kBfarvalid, kForced, 0x50000004, "read_unmapped_at", 0},
        // Through the write buffer: no address, and the core has gone on past the store.
        {"write_unmapped", kEnableAll, 5, Scb::kImpreciserr, 0, 0, "back", 0},
        {"write_unmapped", 0, 3, Scb::kImpreciserr, kForced, 0, "back", 0},
        {"write_ppb", kEnableAll, 5, Scb::kPreciserr | Scb::kBfarvalid, 0, 0xE0001000, "write_ppb_at", 0},
        {"write_flash", kEnableAll, 5, Scb::kPreciserr | Scb::kBfarvalid, 0, 0x100, "write_flash_at", 0},
        {"fetch_unmapped", kEnableAll, 5, Scb::kIbuserr, 0, 0, "", 0x40000},
        {"fetch_never_execute", kEnableAll, 4, Scb::kIaccviol, 0, 0, "", 0x40080000},
        {"fetch_never_execute", 0, 3, Scb::kIaccviol, kForced, 0, "", 0x40080000},
        {"undefined", kEnableAll, 6, Scb::kUndefinstr, 0, 0, "undefined_at", 0},
        {"undefined", 0, 3, Scb::kUndefinstr, kForced, 0, "undefined_at", 0},
        {"arm_state", kEnableAll, 6, Scb::kInvstate, 0, 0, "arm_target", 0},
        // From interrupt 5's handler: UsageFault pre-empts it only with a more urgent priority.
        {"bad_return", kEnableAll, 3, Scb::kInvpc, kForced, 0, "bad_return_at", 0},
        {"bad_return", kEnableAll, 6, Scb::kInvpc, 0, 0, "bad_return_at", 0, 0x80},
        {"unaligned", kEnableAll, 6, Scb::kUnaligned, 0, 0, "unaligned_at", 0},
        {"divide_by_zero", kEnableAll, 6, Scb::kDivbyzero, 0, 0, "divide_by_zero_at", 0},
        {"divide_by_zero", 0, 3, Scb::kDivbyzero, kForced, 0, "divide_by_zero_at", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + (c.shcsr ? " enabled" : " not enabled"));
        machine.reset();
        boot();
        machine.write32(kShcsr, c.shcsr);
        machine.write8(0xE000E405, c.irq5_priority);  // IPR1, interrupt 5
        ASSERT_EQ(provoke(c.function).reason, StopReason::Reached) << (machine.fault() ? machine.fault()->describe() : "");
        const Seen s = seen();
        EXPECT_EQ(s.count, 1u);
        EXPECT_EQ(s.exception, c.exception);
        EXPECT_EQ(s.cfsr, c.cfsr) << std::hex << s.cfsr;
        EXPECT_EQ(s.hfsr, c.hfsr) << std::hex << s.hfsr;
        if (c.cfsr & Scb::kBfarvalid) {
            EXPECT_EQ(s.bfar, c.bfar) << std::hex << s.bfar;
        }
        EXPECT_EQ(s.pc, *c.stacked ? machine.address_of(c.stacked) : c.stacked_at) << std::hex << s.pc;
        // The frame stacks the state the fault found: Thumb off only for the branch that left it.
        EXPECT_EQ((s.xpsr >> 24) & 1u, std::string(c.function) == "arm_state" ? 0u : 1u) << std::hex << s.xpsr;
        // The handler cleared the status (write one to clear); the core has left it.
        EXPECT_EQ(machine.read32(kCfsr), 0u);
        EXPECT_EQ(machine.read32(kHfsr), 0u);
        EXPECT_EQ(machine.read32(kShcsr), c.shcsr);
        EXPECT_EQ(machine.current_exception(), 0u);
        ASSERT_TRUE(machine.fault_taken().has_value());
        EXPECT_EQ(machine.fault_taken()->exception, c.exception);
    }
}

// An imprecise bus fault is pending until its priority lets it in: after the handler that
// made the store, when BusFault's handler is enabled at that handler's priority; at once, as
// HardFault, when it is not enabled.
TEST_F(FaultModel, AnImpreciseBusFaultWaitsForItsPriority) {
    struct Case {
        std::uint32_t shcsr;
        unsigned exception;
        const char* stacked;
        bool pending_in_handler;  // SHCSR's BUSFAULTPENDED as the interrupt handler saw it
    };
    for (const Case c : {Case{kEnableAll, 5, "imprecise_in_handler_back", true},
                         Case{0, 3, "irq6_after_store", false}}) {
        SCOPED_TRACE(c.exception);
        machine.reset();
        boot();
        machine.write32(kShcsr, c.shcsr);
        ASSERT_EQ(provoke("imprecise_in_handler").reason, StopReason::Reached)
            << (machine.fault() ? machine.fault()->describe() : "");
        const Seen s = seen();
        EXPECT_EQ(s.count, 1u);
        EXPECT_EQ(s.exception, c.exception);
        EXPECT_EQ(s.cfsr, Scb::kImpreciserr);
        EXPECT_EQ(s.pc, machine.address_of(c.stacked)) << std::hex << s.pc;
        EXPECT_EQ((machine.global("shcsr_seen") & Scb::kBusFaultPended) != 0, c.pending_in_handler);
        EXPECT_EQ(machine.read32(kShcsr) & Scb::kBusFaultPended, 0u);
    }
}

// A snapshot taken while an imprecise bus fault is pending keeps it whole: after a restore the
// fault is taken at the same place, with the same report, as in the run that never stopped.
TEST_F(FaultModel, APendingImpreciseFaultGoesOnAfterARestore) {
    boot();
    machine.write32(kShcsr, kEnableAll);
    machine.set_global("which", which("imprecise_in_handler"));
    ASSERT_EQ(machine.run_until("irq6_after_store", milliseconds(2)).reason, StopReason::Reached);
    ASSERT_NE(machine.read32(kShcsr) & Scb::kBusFaultPended, 0u);
    const sim::Machine::State pending = machine.save();
    std::vector<std::string> reports;
    machine.add_fault_listener([&](const sim::Fault& f, sim::Time at) { reports.push_back(std::to_string(at) + " " + f.describe()); });
    const auto finish = [&] {
        const auto r = machine.run_until("back", milliseconds(2));
        EXPECT_EQ(r.reason, StopReason::Reached) << (machine.fault() ? machine.fault()->describe() : "");
        return seen();
    };
    const Seen straight = finish();
    machine.reset();
    machine.restore(pending);
    const Seen restored = finish();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], reports[1]);
    EXPECT_NE(reports[0].find("0x50000000"), std::string::npos) << reports[0];  // the store named
    EXPECT_EQ(restored.exception, straight.exception);
    EXPECT_EQ(restored.cfsr, Scb::kImpreciserr);
    EXPECT_EQ(restored.pc, straight.pc);
    EXPECT_EQ(restored.count, straight.count);
}

TEST_F(FaultModel, FaultInHardFaultsHandlerIsLockup) {
    boot();
    EXPECT_EQ(provoke("lockup").reason, StopReason::Fault);
    ASSERT_TRUE(machine.fault().has_value());
    const sim::Fault& f = *machine.fault();
    EXPECT_EQ(f.kind, FaultKind::Lockup);
    EXPECT_EQ(f.pc, machine.address_of("hard_fault_faults_at"));
    EXPECT_NE(f.message.find("undefined instruction"), std::string::npos) << f.message;
    // The first fault was taken (as HardFault); the second one stopped the core.
    EXPECT_EQ(machine.fault_taken()->pc, machine.address_of("lockup_at"));
    EXPECT_EQ(machine.current_exception(), 3u);
    EXPECT_EQ(machine.run_for(milliseconds(1)).reason, StopReason::Fault);
}

// A handler's vector without the Thumb bit: the handler faults at once, and for HardFault's
// own that is lockup, reported with the fault that led there.
TEST_F(FaultModel, AVectorWithoutTheThumbBitEndsInLockup) {
    struct Case {
        std::uint32_t vector_at;  // the vector cleared
        std::uint32_t shcsr;
    };
    for (const Case c : {Case{0x0C, 0}, Case{0x14, kEnableAll}}) {
        SCOPED_TRACE(c.vector_at);
        machine.reset();
        machine.write32(c.vector_at, machine.read32(c.vector_at) & ~1u);
        machine.write32(0x0C, 0x200);  // HardFault's: an even address
        boot();
        machine.write32(kShcsr, c.shcsr);
        EXPECT_EQ(provoke("read_unmapped").reason, StopReason::Fault);
        ASSERT_TRUE(machine.fault().has_value());
        EXPECT_EQ(machine.fault()->kind, FaultKind::Lockup);
        EXPECT_EQ(machine.fault()->pc, machine.address_of("read_unmapped_at"));
        EXPECT_NE(machine.fault()->message.find("unmapped read of 4 bytes at 0x50000004"), std::string::npos);
        EXPECT_NE(machine.fault()->message.find("HardFault's vector 0x00000200 has no Thumb bit"), std::string::npos)
            << machine.fault()->message;
    }
}

TEST_F(FaultModel, VectorCatchStopsAtTheFirstInstructionOfTheHandlerTaken) {
    struct Case {
        std::uint32_t shcsr, catch_mask;
        const char* stop_at;  // "" when the catch does not stop it
    };
    const Case cases[] = {
        {0, 1u << 3, "HardFault_Handler"},
        {kEnableAll, 1u << 5, "BusFault_Handler"},
        {kEnableAll, 1u << 3, ""},  // taken as BusFault: HardFault's catch does not stop it
        {0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop_at);
        machine.reset();
        boot();
        machine.write32(kShcsr, c.shcsr);
        machine.set_vector_catch(c.catch_mask);
        const sim::RunResult r = provoke("read_unmapped");
        if (*c.stop_at) {
            ASSERT_EQ(r.reason, StopReason::Caught);
            EXPECT_EQ(machine.pc(), machine.address_of(c.stop_at));
            EXPECT_EQ(seen().count, 0u);  // nothing of the handler ran
            // The handler's status is there to be read (SHCSR: BusFault active, HardFault has no
            // bit there); the run goes on from the handler.
            EXPECT_EQ(machine.read32(kCfsr), Scb::kPreciserr | Scb::kBfarvalid);
            EXPECT_EQ(machine.read32(kShcsr), c.shcsr | (std::string(c.stop_at) == "BusFault_Handler" ? 2u : 0u));
            EXPECT_EQ(machine.read32(0xE000ED38), 0x50000004u);  // BFAR
            EXPECT_EQ(machine.run_until("back", milliseconds(1)).reason, StopReason::Reached);
        } else {
            EXPECT_EQ(r.reason, StopReason::Reached);
        }
        EXPECT_EQ(seen().count, 1u);
        EXPECT_FALSE(machine.fault().has_value());
    }
}

TEST_F(FaultModel, StepIntoAFaultEndsAtItsHandler) {
    boot();
    machine.set_global("which", which("undefined"));
    ASSERT_EQ(machine.run_until("undefined_at", milliseconds(1)).reason, StopReason::Reached);
    machine.set_vector_catch(1u << 3);
    EXPECT_EQ(machine.step().reason, StopReason::Caught);
    EXPECT_EQ(machine.pc(), machine.address_of("HardFault_Handler"));
    EXPECT_EQ(machine.current_exception(), 3u);
}

TEST_F(FaultModel, WithFaultsNotTakenAFaultStopsAtItsInstruction) {
    machine.set_take_faults(false);
    machine.reset();
    boot();
    EXPECT_EQ(provoke("write_unmapped").reason, StopReason::Fault);
    ASSERT_TRUE(machine.fault().has_value());
    EXPECT_EQ(machine.fault()->kind, FaultKind::UnmappedWrite);
    EXPECT_EQ(machine.fault()->pc, machine.address_of("write_unmapped_at"));
    EXPECT_EQ(machine.fault()->exception, 0u);
    EXPECT_EQ(seen().count, 0u);
    EXPECT_EQ(machine.read32(kCfsr), 0u);
}

class SpinningHandlers : public testing_support::ProbeMachine {
protected:
    SpinningHandlers() : ProbeMachine("faults.elf") {}
};

// The start-up's handlers spin: the run ends there, with the fault that led there reported.
TEST_F(SpinningHandlers, ReportTheFaultTakenAndWhereItHappened) {
    std::vector<std::pair<std::string, sim::Time>> told;
    machine.add_fault_listener([&](const sim::Fault& f, sim::Time at) { told.emplace_back(f.summary(), at); });
    ASSERT_EQ(machine.run_until("main", milliseconds(1)).reason, StopReason::Reached);
    machine.write32(kShcsr, 1u << 17);  // BusFault's handler
    EXPECT_THROW(machine.call("read_unmapped", {}), std::runtime_error);
    ASSERT_TRUE(machine.fault().has_value());
    const sim::Fault& f = *machine.fault();
    EXPECT_EQ(f.kind, FaultKind::UnmappedRead);
    EXPECT_EQ(f.pc, machine.address_of("read_unmapped_at"));
    EXPECT_EQ(f.exception, 5u);
    EXPECT_NE(f.taken.find("taken as BusFault: CFSR 0x00008200, BFAR 0x50000004, then hung in BusFault_Handler"),
              std::string::npos)
        << f.taken;
    EXPECT_NE(f.describe().find(f.taken), std::string::npos);
    EXPECT_EQ(machine.pc(), machine.address_of("BusFault_Handler"));
    // Told once, when it was taken.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].first.find("unmapped read of 4 bytes at 0x50000004"), std::string::npos) << told[0].first;
    EXPECT_NE(told[0].first.find("taken as BusFault"), std::string::npos) << told[0].first;
    EXPECT_LE(told[0].second, machine.now());
}

// The registers through the bus as the program reaches them (the model's own accesses).
TEST(SystemControlBlock, RegistersReadAndWriteAsTheChipHasThem) {
    struct Access {
        std::uint32_t offset;  // from 0xE000EC00
        unsigned size;
        bool write;
        std::uint32_t value;   // written, or wanted from a read
        bool ok = true;
    };
    Scb scb;
    scb.record(Scb::kPreciserr | Scb::kUndefinstr, true, 0x50000004);
    scb.record_hard(Scb::kForced);
    scb.active(5, true);
    const Access steps[] = {
        {0x114, 4, false, 0x200},                 // CCR: STKALIGN at reset
        {0x114, 4, true, 0xFFFFFFFF},
        {0x114, 4, false, 0x31B},                 // only its bits
        {0x114, 1, false, 0, false},              // word access only
        {0x118, 4, true, 0xFFFFFFFF},             // SHPR1: three priorities, five bits each
        {0x118, 4, false, 0x00F8F8F8},
        {0x11F, 1, true, 0xFF},                   // SHPR2: SVCall's byte
        {0x11C, 4, false, 0xF8000000},
        {0x11C, 1, true, 0xFF},                   // a reserved byte keeps 0
        {0x11C, 4, false, 0xF8000000},
        {0x124, 4, false, 1u << 1},               // SHCSR: BusFault active
        {0x124, 4, true, 0x00070000},             // the enables; the active bit is the core's
        {0x124, 4, false, 0x00070002},
        {0x128, 4, false, 0x00018200},            // CFSR
        {0x129, 1, false, 0x82},                  // BFSR
        {0x12A, 2, false, 0x0001},                // UFSR
        {0x12A, 2, true, 0x0001},                 // write one to clear
        {0x128, 4, false, 0x00008200},
        {0x129, 1, true, 0x02},
        {0x128, 4, false, 0x00008000},
        {0x129, 2, false, 0, false},              // a halfword on an odd address
        {0x12C, 4, false, 0x40000000},            // HFSR: FORCED
        {0x12C, 4, true, 0x40000000},
        {0x12C, 4, false, 0},
        {0x138, 4, false, 0x50000004},            // BFAR
        {0x134, 4, true, 0x12345678},             // MMFAR
        {0x134, 4, false, 0x12345678},
        {0x130, 4, false, 0, false},              // DFSR is not modelled
        {0x010, 4, false, 0, false},
    };
    for (const Access& a : steps) {
        SCOPED_TRACE(std::to_string(a.offset) + (a.write ? " write" : " read"));
        std::uint32_t v = 0;
        const bool ok = a.write ? scb.write(a.offset, a.size, a.value) : scb.read(a.offset, a.size, v);
        EXPECT_EQ(ok, a.ok);
        if (ok && !a.write) {
            EXPECT_EQ(v, a.value) << std::hex << v;
        }
    }
    EXPECT_TRUE(scb.enabled(Scb::kBusFault));
    EXPECT_EQ(scb.priority(4), 0xF8u);
    EXPECT_EQ(scb.priority(7), 0u);
    EXPECT_EQ(scb.priority(11), 0xF8u);
}

TEST_F(FaultModel, RegistersAreInTheSnapshot) {
    boot();
    machine.write32(kShcsr, kEnableAll);
    machine.write32(0xE000ED18, 0x00402000);  // SHPR1
    const sim::Machine::State s = machine.save();
    EXPECT_EQ(s.scb.shcsr, kEnableAll);
    machine.reset();
    EXPECT_EQ(machine.read32(kShcsr), 0u);
    machine.restore(s);
    EXPECT_EQ(machine.read32(kShcsr), kEnableAll);
    EXPECT_EQ(machine.read32(0xE000ED18), 0x00402000u);
    // A status bit the chip does not have, or a handler active in SHCSR that the core is not
    // in, is no state to restore.
    for (const auto& spoil : {+[](sim::Machine::State& b) { b.scb.cfsr = 1u << 2; },
                              +[](sim::Machine::State& b) { b.scb.shcsr |= 1u << 1; }}) {
        sim::Machine::State bad = s;
        spoil(bad);
        EXPECT_THROW(machine.restore(bad), sim::SnapshotError);
    }
    EXPECT_EQ(machine.read32(kShcsr), kEnableAll);
}

// The board's digest covers the registers.
TEST(SystemControlBlockDigest, DiffersWithTheRegisters) {
    sim::Board a, b;
    a.load(TEST_IMAGE_DIR "/handlers.elf");
    b.load(TEST_IMAGE_DIR "/handlers.elf");
    EXPECT_EQ(a.digest(), b.digest());
    b.machine().write32(kShcsr, 1u << 16);
    EXPECT_NE(a.digest(), b.digest());
}

// The event stream tells of a fault when it is taken: its kind, address, place and calls.
TEST(FaultEvents, EachFaultTakenIsAnEventWithItsPlace) {
    sim::Board board;
    board.load(TEST_IMAGE_DIR "/handlers.elf");
    std::vector<sim::Event> faults;
    board.events().subscribe([&](const sim::Event& e) {
        if (e.kind == "fault") faults.push_back(e);
    });
    board.run_for(milliseconds(1));
    board.machine().set_global("which", which("read_unmapped"));
    board.run_for(milliseconds(1));
    board.machine().set_global("which", which("undefined"));
    board.run_for(milliseconds(1));
    ASSERT_EQ(faults.size(), 2u);
    const sim::Event& e = faults[0];
    EXPECT_EQ(e.fields["fault"], "unmapped read");
    EXPECT_EQ(e.fields["address"], 0x50000004u);
    EXPECT_EQ(e.fields["pc"], board.machine().address_of("read_unmapped_at"));
    EXPECT_EQ(e.fields["exception"], "HardFault");
    EXPECT_EQ(e.fields["cfsr"], Scb::kPreciserr | Scb::kBfarvalid);
    EXPECT_EQ(e.fields["hfsr"], kForced);
    EXPECT_NE(e.fields["at"].get<std::string>().find("read_unmapped at "), std::string::npos)
        << e.fields["at"];
    ASSERT_FALSE(e.fields["callers"].empty());
    EXPECT_NE(e.fields["callers"][0]["at"].get<std::string>().find("main"), std::string::npos) << e.fields["callers"];
    EXPECT_NE(e.text.find("taken as HardFault (escalated from BusFault)"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find("called from"), std::string::npos) << e.text;
    EXPECT_EQ(faults[1].fields["fault"], "undefined instruction");
    EXPECT_LT(faults[0].time, faults[1].time);
}

}  // namespace
