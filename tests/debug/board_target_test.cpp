// The board's memory as GDB reads and writes it: everything the memory map gives reads, and an
// access that leaves the map is refused whole, reads and writes alike, with nothing done.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/debug/board_target.h"
#include "sim/board/board.h"

namespace {

using sim::gdb::BoardTarget;
using sim::gdb::MemoryRegion;

struct Target : ::testing::Test {
    void SetUp() override { board.load(QELVANO_ELF); }
    std::uint32_t word(std::uint32_t address) {
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(target.read_memory(address, 4, out));
        return out.size() == 4 ? out[0] | out[1] << 8 | out[2] << 16 | static_cast<std::uint32_t>(out[3]) << 24 : 0;
    }
    sim::Board board;
    BoardTarget target{board, {}};
};

TEST_F(Target, EveryWordOfTheMemoryMapReads) {
    std::vector<std::uint8_t> out;
    for (const MemoryRegion& r : target.memory_map()) {
        SCOPED_TRACE(r.start);
        for (std::uint32_t a = r.start; a - r.start < r.length; a += 4) {
            ASSERT_TRUE(target.read_memory(a, 4, out)) << std::hex << a;
        }
        // A single byte and a halfword at its end too.
        EXPECT_TRUE(target.read_memory(r.start + r.length - 1, 1, out));
        EXPECT_TRUE(target.read_memory(r.start + r.length - 2, 2, out));
    }
    // The system control block reads as this core's: its identification, and the interrupt
    // control and state with no exception active or pending after reset.
    EXPECT_EQ(word(0xE000ED00), 0x412FC230u);
    EXPECT_EQ(word(0xE000ED04), 0u);
    EXPECT_EQ(word(0xE000ED0C), 0xFA050000u);
    // The NVIC's own registers are still the model's.
    std::vector<std::uint8_t> enable = {0x20, 0, 0, 0};
    ASSERT_TRUE(target.write_memory(0xE000E100, enable));
    EXPECT_EQ(word(0xE000E100), 0x20u);
    ASSERT_TRUE(target.write_memory(0xE000E200, enable));  // pend IRQ 5
    EXPECT_EQ(word(0xE000ED04), (5u + 16u) << 12 | 1u << 22);
}

TEST_F(Target, AnAccessThatLeavesTheMapIsRefusedWholeWithNothingDone) {
    struct Case {
        const char* name;
        std::uint32_t address;
        std::uint32_t length;
    };
    const Case cases[] = {
        {"across the end of RAM", sim::kRamBase + sim::kRamSize - 2, 4},
        {"across the end of RAM, long", sim::kRamBase + sim::kRamSize - 100, 200},
        {"across the end of flash", sim::kFlashBase + sim::kFlashSize - 1, 2},
        {"across the end of the UART1 block", 0x40013FFE, 4},
        {"across the end of the address space", 0xFFFFFFFE, 4},
        {"before RAM into it", sim::kRamBase - 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> out = {1, 2, 3};
        EXPECT_FALSE(target.read_memory(c.address, c.length, out));
        EXPECT_TRUE(out.empty());
        // The part that exists keeps its bytes.
        const std::vector<std::uint8_t> before = board.machine().read_bytes(sim::kRamBase + sim::kRamSize - 100, 100);
        EXPECT_FALSE(target.write_memory(c.address, std::vector<std::uint8_t>(c.length, 0xA5)));
        EXPECT_EQ(board.machine().read_bytes(sim::kRamBase + sim::kRamSize - 100, 100), before);
    }
    // Within the map both are whole.
    const std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
    ASSERT_TRUE(target.write_memory(sim::kRamBase + sim::kRamSize - 4, bytes));
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(target.read_memory(sim::kRamBase + sim::kRamSize - 4, 4, out));
    EXPECT_EQ(out, bytes);
}

TEST_F(Target, AWriteThatReachesReservedSpaceIsRefusedWithNothingDone) {
    // UART1's U1FDR (offset 0x28), then reserved space at 0x2C.
    const std::uint32_t fdr = 0x40010028;
    ASSERT_TRUE(target.write_memory(fdr, {0x21, 0, 0, 0}));
    EXPECT_FALSE(target.write_memory(fdr, {0x32, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(word(fdr), 0x21u);
    EXPECT_EQ(word(fdr + 4), 0u);  // reserved space reads as zero
    EXPECT_FALSE(target.write_memory(0xE000ED08, {0, 0, 0, 0}));  // the SCB reads, not written here
}

// GDB reading every word of the memory map, twice, changes nothing on the board (its digest
// covers every model's state), while a touch's report arrives on UART1 and the firmware runs.
TEST_F(Target, ReadingTheWholeMapTouchesNothing) {
    board.run_for(sim::milliseconds(300));
    board.display().touch(690, 360);
    board.run_for(sim::microseconds(400));  // the report's first bytes are in the FIFO
    const std::uint64_t before = board.digest();
    std::vector<std::vector<std::uint8_t>> first, second;
    for (auto* pass : {&first, &second}) {
        for (const MemoryRegion& r : target.memory_map()) {
            std::vector<std::uint8_t> out;
            ASSERT_TRUE(target.read_memory(r.start, r.length, out)) << std::hex << r.start;
            pass->push_back(out);
        }
    }
    EXPECT_EQ(first, second);
    EXPECT_EQ(board.digest(), before);
    // A reserved word of every model reads as zero: the first one after its registers (the
    // system control space beside the NVIC reads as the core's, above).
    for (const sim::Peripheral* m : board.machine().models()) {
        if (m->base() == sim::Nvic::kBase) continue;
        for (std::uint32_t offset = 0; offset < m->size(); offset += 4) {
            if (!m->register_name(offset).empty()) continue;
            EXPECT_EQ(word(m->base() + offset), 0u) << m->name() << " +" << offset;
            break;
        }
    }
}

// A load's blocks reach the machine's flash only at its end, and stay through a reset; the
// blocks decoded from the old code are not run again.
TEST_F(Target, ALoadIsStagedUntilDoneAndTheResetBootsIt) {
    sim::Machine& m = board.machine();
    m.run_for(sim::milliseconds(5));  // the start-up's code is translated and decoded
    const std::vector<std::uint8_t> old = m.image().flash;
    const std::uint64_t old_hash = m.image_hash();
    const std::uint32_t reset_vector = m.image().word(4) & ~1u;

    EXPECT_FALSE(target.flash_erase(0x100, sim::kFlashSize));  // not a whole block
    EXPECT_FALSE(target.flash_erase(sim::kFlashSize - 4096, 8192));  // beyond flash
    EXPECT_FALSE(target.flash_write(sim::kFlashSize - 2, {1, 2, 3}));
    // The reset handler's first instruction becomes `b .` (0xE7FE), in a block erased and
    // written again with everything else it held.
    const std::uint32_t block = reset_vector & ~4095u;
    std::vector<std::uint8_t> bytes(old.begin() + block, old.begin() + block + 4096);
    bytes[reset_vector - block] = 0xFE;
    bytes[reset_vector - block + 1] = 0xE7;
    ASSERT_TRUE(target.flash_erase(block, 4096));
    ASSERT_TRUE(target.flash_write(block, bytes));
    EXPECT_EQ(m.image().flash, old);
    EXPECT_EQ(m.read16(reset_vector), static_cast<std::uint16_t>(old[reset_vector] | old[reset_vector + 1] << 8));

    ASSERT_TRUE(target.flash_done());
    EXPECT_EQ(m.read16(reset_vector), 0xE7FE);
    EXPECT_NE(m.image_hash(), old_hash);
    std::vector<std::uint8_t> expected = old;
    expected[reset_vector] = 0xFE;
    expected[reset_vector + 1] = 0xE7;
    EXPECT_EQ(m.image().flash, expected);  // nothing else changed

    // The symbols are the file's no longer: kept, and monitor image says so.
    std::string out;
    ASSERT_TRUE(target.monitor("image", out));
    EXPECT_NE(out.find("still the old ones"), std::string::npos) << out;
    EXPECT_FALSE(target.monitor("image " QELVANO_ELF, out));
    EXPECT_NE(out.find("differ from 0x"), std::string::npos) << out;

    // The new code runs after the reset: the core stays at the reset vector.
    ASSERT_TRUE(target.monitor("reset halt", out));
    m.run_for(sim::milliseconds(5));
    EXPECT_EQ(m.pc(), reset_vector);
    EXPECT_EQ(m.image().flash, expected);
}

}  // namespace
