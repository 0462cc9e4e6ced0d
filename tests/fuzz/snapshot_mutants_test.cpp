// Snapshot files edited by a hostile hand and sealed again (hash and digest recomputed), cut and
// made longer: each ends in a refusal that says what cannot be, or in a clean run (the firmware
// runs, or faults as the chip would) after which the board still holds a state it can hold.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/snapshot_mutants.h"
#include "sim/board/snapshot_file.h"
#include "sim/core/state_io.h"

namespace {

using fuzz::Outcome;
using sim::milliseconds;

// xorshift64*: the same edits for a seed everywhere.
std::uint64_t next(std::uint64_t& s) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
}

class SnapshotMutantsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mutants = new fuzz::SnapshotMutants(QELVANO_ELF, milliseconds(300)); }
    static void TearDownTestSuite() {
        delete mutants;
        mutants = nullptr;
    }
    // The file of a state changed by `edit`, sealed as a tool would.
    static std::vector<std::uint8_t> edited(const std::function<void(sim::Board::State&)>& edit) {
        sim::Board::State s = mutants->state();
        edit(s);
        sim::StateWriter w;
        w(s);
        return sim::seal_snapshot(mutants->board(), w.bytes(), s.machine.time());
    }
    static fuzz::SnapshotMutants* mutants;
};
fuzz::SnapshotMutants* SnapshotMutantsTest::mutants = nullptr;

TEST_F(SnapshotMutantsTest, TheUnmutatedFileRunsAndStatesThatCannotBeAreRefusedSayingWhy) {
    ASSERT_EQ(mutants->play(mutants->file({}), milliseconds(5)).kind, Outcome::Kind::Ran);
    const sim::Time now = mutants->state().machine.scheduler.now;
    struct Case {
        const char* name;
        std::function<void(sim::Board::State&)> edit;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"a receive FIFO place far outside the FIFO", [](auto& s) { s.uart1.rx_fifo.head = 1'048'585; }, "FIFO"},
        {"a transmit FIFO fuller than it is", [](auto& s) { s.uart0.tx_fifo.count = 17; }, "FIFO"},
        {"a UART wake-up that is not its next event", [](auto& s) { s.uart1.scheduled = 1; }, "wake-up"},
        {"a queued item of a driven line not there", [](auto& s) { s.uart1.rx_queue.push_back({0, 0, false, false, 0, 0, 3}); },
         "driven line"},
        {"the PC outside the image's memory", [](auto& s) { s.machine.registers[15] = 0x0EC83274; }, "PC"},
        {"the stack pointer outside the stack", [](auto& s) { s.machine.registers[13] = sim::kRamBase + 4; }, "stack"},
        {"a clock of one hertz", [](auto& s) { s.machine.cclk_hz = 1; }, "clock"},
        {"a clock the system control does not give",
         [](auto& s) {
             s.machine.cclk_hz = 50'000'000;
             s.machine.ps_per_cycle = 20'000;
         },
         "clock is not the one"},
        {"a time that overflows", [](auto& s) { s.machine.cycles = ~std::uint64_t{0}; }, "time"},
        {"a timer wake-up before its time", [now](auto& s) { s.timer0.scheduled = now - 1; }, "Timer0"},
        {"the scheduler ahead of the machine", [](auto& s) { s.machine.scheduler.now += sim::seconds(1); }, "scheduler"},
        {"an interrupt active that the NVIC does not know",
         [](auto& s) { s.machine.active.push_back({16 + 6, 0xFFFFFFF9u, 0}); }, "exception"},
        {"an NVIC line that does not exist", [](auto& s) { s.machine.nvic.pending |= std::uint64_t{1} << 40; }, "NVIC"},
        {"a timer whose count starts after its time", [now](auto& s) { s.timer0.origin = now + sim::seconds(1); }, "Timer0"},
        {"a prescale counter beyond the prescaler",
         [](auto& s) {
             s.timer0.regs[3] = 0;
             s.timer0.regs[4] = 5;
         },
         "prescale"},
        {"an ADC channel that does not exist", [](auto& s) { s.adc.channel = 9; }, "channel"},
        {"a key bounce on a key that does not exist", [now](auto& s) { s.io.events.push_back({now + 1, 7, true}); }, "key"},
        {"a text input request no frame gives", [](auto& s) { s.display.request = std::vector<std::uint8_t>{1}; }, "request"},
        {"text typed with no request",
         [](auto& s) {
             s.display.request.reset();
             s.display.keyed = "123";
         },
         "typed"},
        {"a clock beyond its century", [](auto& s) { s.display.clock_seconds = ~std::uint64_t{0}; }, "clock"},
    };
    for (const Case& c : cases) {
        const Outcome o = mutants->play(edited(c.edit), milliseconds(5));
        EXPECT_EQ(o.kind, Outcome::Kind::Refused) << c.name << ": " << fuzz::kind_name(o.kind) << " " << o.text;
        EXPECT_NE(o.text.find(c.says), std::string::npos) << c.name << ": " << o.text;
        EXPECT_EQ(o.text.rfind("mutant: ", 0), 0u) << c.name << ": " << o.text;
    }
}

TEST_F(SnapshotMutantsTest, CutsAndExtensionsAreRefused) {
    const fuzz::StateLayout& l = mutants->layout();
    // Cut in the registers, in RAM, after RAM, in the screen, one byte short; extended by one
    // byte and by a kilobyte.
    for (const std::size_t keep : {std::size_t{10}, l.ram_at + 100, l.ram_at + l.ram_size + 3, l.screen_at + 1000,
                                   l.size - 1}) {
        sim::StateWriter w;
        w(mutants->state());
        std::vector<std::uint8_t> state = w.bytes();
        state.resize(keep);
        const Outcome o = mutants->play(sim::seal_snapshot(mutants->board(), state, 0), milliseconds(1));
        EXPECT_EQ(o.kind, Outcome::Kind::Refused) << "cut to " << keep << ": " << o.text;
        EXPECT_NE(o.text.find("does not fit"), std::string::npos) << o.text;
    }
    for (const std::uint8_t more : {std::uint8_t{0}, std::uint8_t{250}}) {
        const std::uint8_t edit[5] = {4, 0, 0, 0, more};
        const Outcome o = mutants->play(mutants->file(edit), milliseconds(1));
        EXPECT_EQ(o.kind, Outcome::Kind::Refused) << o.text;
        EXPECT_NE(o.text.find("longer than the board's"), std::string::npos) << o.text;
    }
}

// Random edits, seeded: bit flips and bytes set outside the bulk, flips anywhere, cuts and
// extensions, one to four at a time.
TEST_F(SnapshotMutantsTest, SeededMutantsEndInARefusalOrACleanRun) {
    std::uint64_t seed = 1;
    std::map<Outcome::Kind, unsigned> seen;
    constexpr unsigned kMutants = 400;
    for (unsigned n = 0; n < kMutants; ++n) {
        std::vector<std::uint8_t> edits(5 * (1 + next(seed) % 4));
        for (auto& b : edits) b = static_cast<std::uint8_t>(next(seed) >> 32);
        // Mostly the small part of the state, where the models' own values are.
        for (std::size_t k = 0; k < edits.size(); k += 5) {
            if (next(seed) % 4 != 0) edits[k] = static_cast<std::uint8_t>(edits[k] % 2 == 0 ? 0 : 2);
        }
        const Outcome o = mutants->play(mutants->file(edits), milliseconds(3));
        ++seen[o.kind];
        ASSERT_NE(o.kind, Outcome::Kind::Broken) << "mutant " << n << ": " << o.text;
    }
    std::printf("[ measure  ] %u mutants: %u refused, %u ran, %u faulted\n", kMutants, seen[Outcome::Kind::Refused],
                seen[Outcome::Kind::Ran], seen[Outcome::Kind::Faulted]);
    EXPECT_GT(seen[Outcome::Kind::Refused], 0u);
    EXPECT_GT(seen[Outcome::Kind::Ran], 0u);
}

}  // namespace
