// The invariants on the real image: they hold on a board that runs normally, and each rule
// reports the fault it is there for.
#include <gtest/gtest.h>

#include "sim/board/invariants.h"
#include "support/booted_board.h"

namespace {

using sim::milliseconds;
using testing_support::BootedBoard;

class InvariantsTest : public BootedBoard {
protected:
    void SetUp() override {
        BootedBoard::SetUp();
        rules = std::make_unique<sim::Invariants>(board);
    }
    std::string broken() {
        const auto b = rules->check_all();
        return b ? b->rule : "";
    }
    std::unique_ptr<sim::Invariants> rules;
};

TEST_F(InvariantsTest, TheObjectsAndTheStackComeFromTheElf) {
    const auto& owned = rules->owned();
    const auto has = [&](const std::string& name, std::uint32_t size) {
        for (const auto& e : owned) {
            if (e.name == name) return e.size == size && e.address == board.machine().address_of(name);
        }
        return false;
    };
    EXPECT_TRUE(has("rec", 26));
    EXPECT_TRUE(has("dat", 48));
    EXPECT_TRUE(has("Stack_Mem", 512));
    // Outside and owned together cover RAM once.
    std::uint64_t total = 0;
    for (const auto& e : owned) total += e.size;
    for (const auto& e : rules->outside()) total += e.size;
    EXPECT_EQ(total, sim::kRamSize);
}

TEST_F(InvariantsTest, HoldWhileTheBoardWorks) {
    touch(0x00, 0x04);  // the I/O page: the scan, the timer and the readings run
    board.pc().send({0x11, 0x22, 0x33, 0xAA, 0x70, 0x00, 0xCC, 0x33, 0xC3, 0x3C});
    board.display().press(0x22, 0x02);
    run(milliseconds(30));
    EXPECT_EQ(broken(), "");
    EXPECT_EQ(rules->check_loop(milliseconds(5)), std::nullopt);
}

// Each rule on the state, broken by hand.
TEST_F(InvariantsTest, EachStateRuleNamesWhatItSees) {
    struct Case {
        const char* global;
        std::uint32_t value;
        const char* rule;
    };
    const Case cases[] = {
        {"LEN", 27, "LEN"},   {"LEN", 26, ""},       {"DNUM", 33, "DNUM"},
        {"DNUM", 32, ""},     {"WINFLG", 5, "WINFLG"}, {"WINFLG", 4, ""},
    };
    for (const Case& c : cases) {
        const std::uint32_t before = global(c.global);
        set_global(c.global, c.value);
        EXPECT_EQ(broken(), c.rule) << c.global << " = " << c.value;
        set_global(c.global, before);
    }
    set_global("RXAAOK", 1);
    EXPECT_EQ(broken(), "");
    set_global("RXFRMOK", 1);
    EXPECT_EQ(broken(), "receiver");
}

TEST_F(InvariantsTest, AWriteBetweenObjectsOrAboveTheStackIsFound) {
    const auto& outside = rules->outside();
    ASSERT_FALSE(outside.empty());
    // The padding after an object, and the free RAM above the stack.
    for (const std::uint32_t at : {outside.front().address, outside.back().address + 100}) {
        const std::uint8_t was = board.machine().read8(at);
        board.machine().write8(at, static_cast<std::uint8_t>(was ^ 0x5A));
        const auto b = rules->check_memory();
        ASSERT_TRUE(b.has_value()) << std::hex << at;
        EXPECT_EQ(b->rule, "ram");
        board.machine().write8(at, was);
        EXPECT_EQ(rules->check_memory(), std::nullopt);
    }
    // Inside an object is the firmware's own business.
    board.machine().write8(board.machine().address_of("dat"), 'Z');
    EXPECT_EQ(rules->check_memory(), std::nullopt);
}

TEST_F(InvariantsTest, AStackPointerOutsideItsBlockAndAFaultAreFound) {
    const std::uint32_t sp = board.machine().reg(13);
    board.machine().set_reg(13, board.machine().address_of("Stack_Mem") - 8);
    EXPECT_EQ(broken(), "stack");
    board.machine().set_reg(13, sp);
    EXPECT_EQ(broken(), "");
    // Erased flash does not decode: the run stops on a fault, which is the first rule.
    board.machine().set_reg(15, 0x7FF0);
    board.run_for(milliseconds(1));
    ASSERT_TRUE(board.machine().fault().has_value());
    EXPECT_EQ(broken(), "fault");
    board.reset();  // the fixture fails a test that ends on a fault
}

TEST_F(InvariantsTest, AMainLoopThatStandsIsFoundUnlessAKeyIsHeld) {
    // UART1 no longer sends: the first frame the firmware sends waits for ever.
    board.machine().write32(sim::Uart::kBase1 + sim::Uart::kTER, 0);
    board.display().press(0x00, 0x04);
    run(milliseconds(5));
    auto b = rules->check_loop(milliseconds(20));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->rule, "loop");
    board.io().press(2);
    EXPECT_EQ(rules->check_loop(milliseconds(5)), std::nullopt);
}

TEST_F(InvariantsTest, ABridgeThatDropsBytesIsFound) {
    // UART0's interrupt masked: the PC's bytes overrun its receive FIFO.
    board.machine().write32(sim::Nvic::kBase + 0x180, 1u << sim::Uart::kIrq0);
    std::vector<std::uint8_t> bytes(24, 0x41);
    board.pc().send(bytes);
    run(milliseconds(5));
    auto b = rules->check_bridge();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->rule, "bridge");
    rules->expect_bridge(false);
    EXPECT_EQ(rules->check_bridge(), std::nullopt);
}

TEST_F(InvariantsTest, ABridgeWhoseBytesNeverLeaveIsFound) {
    // UART1's TXD no longer routed: the bytes go nowhere, though nothing overran.
    board.pc().send({0x01, 0x02, 0x03});
    const std::uint32_t pinsel4 = sim::PinConnect::kBase + 0x10;
    board.machine().write32(pinsel4, board.machine().read32(pinsel4) & ~0x3u);
    run(milliseconds(1));
    EXPECT_EQ(rules->check_bridge(), std::nullopt) << "not yet due";
    run(milliseconds(5));
    auto b = rules->check_bridge();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->rule, "bridge");
    EXPECT_NE(b->detail.find("PC -> display"), std::string::npos) << b->detail;
}

}  // namespace
