// The firmware image from reset to the main loop: vector table, stack and heap blocks, RAM at
// main, the clock set-up and its register sequence, SystemFrequency, the flat images' checksum.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "sim/chip/system_control.h"
#include "sim/core/image.h"
#include "support/booted_board.h"

namespace {

using sim::milliseconds;
using testing_support::BootedBoard;
using SC = sim::SystemControl;

// Watched from reset: the fixture's boot is undone first.
class FirmwareBoot : public BootedBoard {
protected:
    void SetUp() override {
        BootedBoard::SetUp();
        board.reset();
    }
    // A failed ASSERT here returns from this helper only, not from the test that called it.
    void to_main() { ASSERT_TRUE(reach("main", milliseconds(50))); }
    // The table starts at address 0 with one word per entry, and interrupt n has entry 16 + n:
    // interrupt 6 is entry 22, read from address 88.
    std::uint32_t vector(unsigned entry) { return m().read32(4 * entry); }
};

TEST_F(FirmwareBoot, VectorTableHoldsTheHandlersAndReservedZeros) {
    // Entry 0 is the initial stack pointer, not code, so it is compared without bit 0 set.
    EXPECT_EQ(vector(0), m().address_of("__initial_sp"));
    const char* system[16] = {nullptr,           "Reset_Handler",     "NMI_Handler",      "HardFault_Handler",
                              "MemManage_Handler", "BusFault_Handler", "UsageFault_Handler", nullptr,
                              nullptr,           nullptr,             nullptr,            "SVC_Handler",
                              "DebugMon_Handler", nullptr,            "PendSV_Handler",   "SysTick_Handler"};
    for (unsigned e = 1; e < 16; ++e) {
        SCOPED_TRACE("entry " + std::to_string(e));
        if (system[e]) {
            // Bit 0 marks Thumb state. The core runs nothing else and faults on a handler address
            // that lacks it.
            EXPECT_EQ(vector(e), m().address_of(system[e]) | 1u);
        } else {
            EXPECT_EQ(vector(e), 0u);  // reserved; the ELF leaves entry 7 as written
        }
    }
    // The nine system handlers are functions of their own, none is Default_Handler.
    const std::uint32_t dflt = m().address_of("Default_Handler");
    for (unsigned e : {2u, 3u, 4u, 5u, 6u, 11u, 12u, 14u, 15u}) {
        for (unsigned f : {2u, 3u, 4u, 5u, 6u, 11u, 12u, 14u, 15u}) {
            if (e != f) {
                EXPECT_NE(vector(e), vector(f)) << e << " and " << f;
            }
        }
        EXPECT_NE(vector(e), dflt | 1u) << e;
    }
    const char* irq[35] = {"WDT_IRQHandler",    "TIMER0_IRQHandler", "TIMER1_IRQHandler", "TIMER2_IRQHandler",
                           "TIMER3_IRQHandler", "UART0_IRQHandler",  "UART1_IRQHandler",  "UART2_IRQHandler",
                           "UART3_IRQHandler",  "PWM1_IRQHandler",   "I2C0_IRQHandler",   "I2C1_IRQHandler",
                           "I2C2_IRQHandler",   "SPI_IRQHandler",    "SSP0_IRQHandler",   "SSP1_IRQHandler",
                           "PLL0_IRQHandler",   "RTC_IRQHandler",    "EINT0_IRQHandler",  "EINT1_IRQHandler",
                           "EINT2_IRQHandler",  "EINT3_IRQHandler",  "ADC_IRQHandler",    "BOD_IRQHandler",
                           "USB_IRQHandler",    "CAN_IRQHandler",    "DMA_IRQHandler",    "I2S_IRQHandler",
                           "ENET_IRQHandler",   "RIT_IRQHandler",    "MCPWM_IRQHandler",  "QEI_IRQHandler",
                           "PLL1_IRQHandler",   "USBActivity_IRQHandler", "CANActivity_IRQHandler"};
    for (unsigned n = 0; n < 35; ++n) {
        SCOPED_TRACE(irq[n]);
        EXPECT_EQ(vector(16 + n), m().address_of(irq[n]) | 1u);
        // Timer 0, UART0, UART1 and the ADC have handlers of their own. The other 31 names must
        // share Default_Handler's address, which the comparison by name above would not show.
        const bool own = n == 1 || n == 5 || n == 6 || n == 22;
        EXPECT_EQ(vector(16 + n) == (dflt | 1u), !own);
    }
}

TEST_F(FirmwareBoot, StackAndHeapBlocks) {
    EXPECT_EQ(m().size_of("Stack_Mem"), 512u);
    // The stack grows downwards, so its first pointer is the address just past the block's 512
    // bytes.
    EXPECT_EQ(m().address_of("__initial_sp"), m().address_of("Stack_Mem") + 512);
    // The ARM procedure call standard wants the stack pointer 8-byte aligned at public calls.
    EXPECT_EQ(m().address_of("__initial_sp") % 8, 0u);
    EXPECT_EQ(m().size_of("Heap_Mem"), 0u);
    EXPECT_EQ(m().address_of("__heap_base"), m().address_of("__heap_limit"));
}

// .data holds its initial values and .bss is zero when main starts; RAM starts filled with a
// pattern, so neither can hold by chance.
TEST_F(FirmwareBoot, RamIsInitialisedWhenMainStarts) {
    struct Section {
        std::string name;
        std::uint32_t addr, load, size;
    };
    std::vector<Section> sections;
    // libelf has to be told the ELF version before elf_begin will work.
    ASSERT_NE(elf_version(EV_CURRENT), EV_NONE);
    const int fd = ::open(QELVANO_ELF, O_RDONLY);
    ASSERT_GE(fd, 0);
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    std::size_t shstrndx = 0;
    elf_getshdrstrndx(elf, &shstrndx);
    std::size_t phnum = 0;
    elf_getphdrnum(elf, &phnum);
    for (Elf_Scn* s = elf_nextscn(elf, nullptr); s; s = elf_nextscn(elf, s)) {
        GElf_Shdr sh;
        gelf_getshdr(s, &sh);
        const std::string name = elf_strptr(elf, shstrndx, sh.sh_name);
        // Allocated and writable picks the sections that live in RAM; code and constants are not
        // writable, and empty sections have nothing to check.
        if (!(sh.sh_flags & SHF_ALLOC) || !(sh.sh_flags & SHF_WRITE) || sh.sh_size == 0) continue;
        // The stack may already have been used by the time main starts, so it cannot be expected
        // to read as zero.
        if (name == ".stack") continue;
        std::uint32_t load = 0;
        for (std::size_t i = 0; i < phnum; ++i) {  // the load address of an initialised section
            GElf_Phdr ph;
            gelf_getphdr(elf, static_cast<int>(i), &ph);
            if (ph.p_type == PT_LOAD && sh.sh_type == SHT_PROGBITS && sh.sh_addr >= ph.p_vaddr &&
                sh.sh_addr < ph.p_vaddr + ph.p_memsz) {
                // The section keeps its offset within the segment. With a segment at 0x10000000
                // loaded from 0x4000, a section at 0x10000010 has its initial values at 0x4010.
                load = static_cast<std::uint32_t>(ph.p_paddr + (sh.sh_addr - ph.p_vaddr));
            }
        }
        // A load address of 0 marks a zero-filled section. It cannot be mistaken for a real one,
        // because the vector table occupies address 0.
        sections.push_back({name, static_cast<std::uint32_t>(sh.sh_addr), sh.sh_type == SHT_NOBITS ? 0u : load,
                            static_cast<std::uint32_t>(sh.sh_size)});
    }
    // Names and numbers have been copied into sections, so nothing below depends on the libelf
    // handle.
    elf_end(elf);
    ::close(fd);

    to_main();
    bool saw_bss = false;
    for (const Section& s : sections) {
        SCOPED_TRACE(s.name);
        const auto ram = m().read_bytes(s.addr, s.size);
        if (s.load == 0) {
            saw_bss = true;
            EXPECT_EQ(ram, std::vector<std::uint8_t>(s.size, 0));
        } else {
            EXPECT_NE(s.load, s.addr) << "initial values must come from flash";
            EXPECT_EQ(ram, m().read_bytes(s.load, s.size));
        }
    }
    EXPECT_TRUE(saw_bss);
    // This is still the variable's initial value from .data; it becomes 100000000 once SystemInit
    // has run.
    EXPECT_EQ(m().global("SystemFrequency"), 4'000'000u);
}

TEST_F(FirmwareBoot, SystemInitWritesTheClockRegistersInOrder) {
    to_main();
    // The function is called by itself from the start of main, with RAM already initialised, so
    // the log holds its accesses and not those of the rest of main.
    const auto log = access_entries_during([&] { call("SystemInit"); });

    std::vector<std::string> writes;
    std::vector<std::string> all;  // consecutive equal polls collapsed
    for (const sim::Access& a : log) {
        ASSERT_EQ(a.address & ~0x3FFFu, SC::kBase) << a.describe();
        const std::string d = a.describe();
        if (a.write) writes.push_back(d);
        if (all.empty() || all.back() != d) all.push_back(d);
    }
    const std::vector<std::string> expected = {
        "W SCS = 0x00000020",       "W CCLKCFG = 0x00000003",  "W PCLKSEL0 = 0x00000000",
        "W PCLKSEL1 = 0x00000000",  "W CLKSRCSEL = 0x00000001", "W PLL0CFG = 0x00050063",
        "W PLL0CON = 0x00000001",   "W PLL0FEED = 0x000000AA", "W PLL0FEED = 0x00000055",
        "W PLL0CON = 0x00000003",   "W PLL0FEED = 0x000000AA", "W PLL0FEED = 0x00000055",
        "W USBCLKCFG = 0x00000000", "W PCONP = 0x042897DE",    "W CLKOUTCFG = 0x00000000",
        "W FLASHCFG = 0x0000403A",  // FLASHTIM 4 into the reset value 0x303A
    };
    EXPECT_EQ(writes, expected);

    // The waits: SCS polled until the oscillator runs, before CCLKCFG; PLL0STAT polled until
    // locked, between the first feed and the connect; FLASHCFG read right before its write.
    const auto at = [&](const std::string& d) { return std::find(all.begin(), all.end(), d) - all.begin(); };
    // Bit 5 of SCS enables the main oscillator and bit 6 reports it ready, so 0x60 is the first
    // read that may end the wait. The next entry must be the CCLKCFG write, with no further access
    // between.
    const auto ready = at("R SCS -> 0x00000060");
    EXPECT_LT(at("W SCS = 0x00000020"), ready);
    EXPECT_EQ(ready + 1, at("W CCLKCFG = 0x00000003"));
    // The text before the value is 14 characters long, so substr(14) leaves the hex number. Only
    // bit 26, the lock flag, is tested, because the register also carries the multiplier, divider
    // and mode bits.
    const auto locked = std::find_if(all.begin(), all.end(), [](const std::string& d) {
                            return d.rfind("R PLL0STAT -> ", 0) == 0 && (std::stoul(d.substr(14), nullptr, 16) & (1u << 26));
                        }) - all.begin();
    EXPECT_EQ(locked + 1, at("W PLL0CON = 0x00000003"));
    EXPECT_EQ(all[static_cast<std::size_t>(at(expected.back())) - 1], "R FLASHCFG -> 0x0000303A");

    // PLL0CFG 0x50063 means M = 100 and N = 6, since each field holds one less. From 12 MHz that
    // gives 2 * 100 * 12 / 6 = 400 MHz, and CCLKCFG 3 divides it by 4.
    EXPECT_EQ(m().global("SystemFrequency"), 100'000'000u);
    EXPECT_EQ(m().clocks().cclk_hz(), 100'000'000u);
    for (auto p : {sim::PeripheralClock::Timer0, sim::PeripheralClock::Uart0, sim::PeripheralClock::Uart1,
                   sim::PeripheralClock::Adc}) {
        // Zero in the PCLKSEL registers selects a quarter of the core clock: 100 MHz / 4.
        EXPECT_EQ(m().clocks().pclk_hz(p), 25'000'000u);
    }
}

TEST_F(FirmwareBoot, SystemFrequencyFromTheClockRegisters) {
    struct Case {
        const char* name;
        std::uint32_t clksrcsel, pll0stat, cclkcfg, hz;
    };
    constexpr std::uint32_t kMN = 0x50063;  // M = 100, N = 6
    // Bits 24 and 25 of PLL0STAT are enable and connect, and the PLL formula applies only with
    // both set. The RC row gives 4000000 * 2 * 100 / 6 / 4 = 33333333. In the last row the order
    // of the integer steps shows: multiplying first gives 177777, while dividing 32000 by 12 first
    // would give 177733.
    const Case cases[] = {
        {"internal RC", 0, 0, 0, 4'000'000},
        {"main oscillator", 1, 0, 0, 12'000'000},
        {"RTC oscillator taken as 32000", 2, 0, 0, 32'000},
        {"reserved source taken as the RC", 3, 0, 1, 2'000'000},
        {"PLL0 connected", 1, kMN | 3u << 24, 3, 100'000'000},
        {"PLL0 connected, RC input", 0, kMN | 3u << 24, 3, 33'333'333},
        {"PLL0 enabled, not connected", 1, kMN | 1u << 24, 3, 3'000'000},
        {"PLL0 connect bit without enable", 1, kMN | 1u << 25, 0, 12'000'000},
        {"product first, divisions in order", 2, 0x0B0063 | 3u << 24, 2, 32000u * 2 * 100 / 12 / 3},
    };
    to_main();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The values are forced in because PLL0STAT is a status register that software cannot
        // write, and the rows include states the normal start-up never passes through.
        board.system_control().force(SC::kCLKSRCSEL, c.clksrcsel);
        board.system_control().force(SC::kPLL0STAT, c.pll0stat);
        board.system_control().force(SC::kCCLKCFG, c.cclkcfg);
        board.system_control().force(SC::kSCS, 0x60);  // main oscillator running
        call("SystemFrequencyUpdate");
        EXPECT_EQ(m().global("SystemFrequency"), c.hz);
    }
}

TEST_F(FirmwareBoot, FlatImagesCarryTheChecksum) {
    const sim::Image elf = sim::load_image(QELVANO_ELF);
    for (const char* path : {QELVANO_BIN, QELVANO_HEX}) {
        SCOPED_TRACE(path);
        const sim::Image flat = sim::load_image(path);  // refused without the checksum
        // The chip's boot ROM accepts an image only if its first eight vector words add up to
        // zero; entry 7 holds the value that makes them do so.
        EXPECT_EQ(sim::vector_sum(flat.flash), 0u);
        std::vector<std::uint8_t> patched = elf.flash;
        // Bytes 28 to 31 are entry 7, which the ELF leaves at zero. With those four taken over,
        // the flat image must match the ELF in every other byte and in length.
        for (unsigned i = 28; i < 32; ++i) patched[i] = flat.flash[i];
        EXPECT_EQ(patched, flat.flash);
    }
}

// Unlike the tests that call the clock functions by hand, this one lets main do its own set-up, so
// a wait that never ends shows up as Init_Timer0 not being reached in time.
TEST_F(FirmwareBoot, BootsIntoTheMainLoopWithoutFault) {
    // main sends its start-up frames after a wait, then sets up the tick timer.
    ASSERT_TRUE(reach("Init_Timer0", milliseconds(1000)));
    EXPECT_EQ(m().global("SystemFrequency"), 100'000'000u);
    // Both ports run at 115200 baud (within 3 %), and the start-up frames went to the display.
    for (const sim::Uart* u : {&board.uart0(), &board.uart1()}) EXPECT_NEAR(u->baud(), 115200.0, 115200.0 * 0.03);
    EXPECT_FALSE(sent_since(0).empty());
}

// Each boot makes the engine translate again the code that runs after the reset, and the engine
// keeps the space of the translations it forgot: a process that boots the board thousands of
// times (a test campaign, a script) must not grow with every boot.
TEST_F(FirmwareBoot, ThousandsOfBootsLeaveTheProcessAsLargeAsAFew) {
    const auto resident_bytes = [] {
        std::ifstream statm("/proc/self/statm");
        long pages = 0, resident = 0;
        statm >> pages >> resident;
        return resident * sysconf(_SC_PAGESIZE);
    };
    const auto boots = [&](int n) {
        for (int k = 0; k < n; ++k) {
            board.reset();
            board.run_for(sim::microseconds(500));
        }
    };
    boots(600);
    const long before = resident_bytes();
    boots(3000);
    const long grown = resident_bytes() - before;
    // Some 7 KB a boot (over 20 MB) when the engine's space is never given back.
    EXPECT_LT(grown, 8L << 20) << "3000 boots added " << (grown >> 10) << " KB";
    board.reset();
    to_main();
}

}  // namespace
