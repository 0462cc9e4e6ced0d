// The boot ROM's in-system programming (ISP) on UART0, as the chip's boot loader offers it: a
// program on the PC (a flashing tool) synchronises with it, writes the image to RAM and has it
// copied to flash, reads and compares memory, and starts the program.
//
// Entry. At reset the boot ROM looks at P2.10 and at the image: with P2.10 held low, or with a
// vector table whose first eight words do not add up to 0 (no valid program), it stays in the
// boot loader and the CPU runs no instruction of flash; otherwise the program starts as usual.
// The board holds P2.10 low with set_entry_pin_low() (a key held while the board powers up).
// An ELF image is loaded as a debugger would load it, without the checksum word of the .hex and
// .bin files: it counts as a valid program until the boot loader has erased or written flash.
//
// Line. Bytes come from the far end through receive() and go back through the sender with the
// end time of each character, back to back at the line's rate (115200 baud until a B command
// sets another; the chip finds the host's rate from the '?' it sends, which a simulated line
// does not need). Synchronisation: '?' is answered "Synchronized"; the host's "Synchronized"
// line with "OK"; the crystal frequency line (kHz) with "OK". Then commands, one a line ending
// in LF (a CR before it is dropped); echo is on until "A 0", and every byte taken is echoed.
// Each command answers its return code in decimal on a line of its own, then its data.
//
// Commands (decimal numbers; addresses and counts as the chip checks them):
//   U 23130             unlock erase, copy to flash and go (INVALID_CODE for another code)
//   B baud stop         line rate (a standard rate from 1200 to 230400) and stop bits (1, 2)
//   A 0|1               echo off / on
//   W addr count        write to RAM: addr a word boundary, count a multiple of 4, all in RAM;
//                       then the data as uuencoded lines of up to 45 bytes, and after every 20
//                       lines and after the last one the decimal sum of that block's bytes. A
//                       matching sum is answered "OK" and the block is written; another sum
//                       "RESEND": the block is dropped (RAM keeps what it had) and is expected
//                       again from its first line.
//   R addr count        read memory (flash or RAM): code 0, then the data as uuencoded lines with
//                       the sum after every 20 lines and at the end; the host answers each sum
//                       with "OK" (go on) or "RESEND" (the block again).
//   P first last        prepare sectors first..last (0 to 7, 4 KB each) for erase or copy
//   C flash ram count   copy RAM to flash: flash a 256-byte boundary, ram a word boundary, count
//                       256, 512, 1024 or 4096, every sector it touches prepared; bits only go
//                       from 1 to 0, as on the chip. The prepared sectors are locked again after
//                       a copy or an erase.
//   E first last        erase prepared sectors
//   I first last        blank check: 0, or SECTOR_NOT_BLANK with the offset and the word of the
//                       first byte that is not 0xFF
//   J                   part identification: 0x25001118 (this part: 32 KB flash, 8 KB RAM)
//   K                   boot code version: two lines, minor then major
//   N                   serial number: four words
//   M a b count         compare: 0, or COMPARE_ERROR with the offset of the first difference
//   G addr T            go (unlocked; addr even, in flash or RAM): the boot loader leaves the
//                       line and the CPU runs from addr (Thumb) with the boot loader's stack
//                       pointer at the top of RAM. Address 0 is the vector table, which flashing
//                       tools name to start the program they wrote: the CPU then takes its stack
//                       pointer from entry 0 and starts at entry 1, as after a reset.
// A command the boot loader does not know answers INVALID_COMMAND; missing or extra parameters
// and parameters that are not numbers answer PARAM_ERROR.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/machine.h"
#include "sim/core/state_io.h"
#include "sim/core/time.h"

namespace sim {

class Isp {
public:
    enum Code : unsigned {
        kSuccess = 0,
        kInvalidCommand = 1,
        kSrcAddrError = 2,
        kDstAddrError = 3,
        kSrcAddrNotMapped = 4,
        kDstAddrNotMapped = 5,
        kCountError = 6,
        kInvalidSector = 7,
        kSectorNotBlank = 8,
        kSectorNotPrepared = 9,
        kCompareError = 10,
        kBusy = 11,
        kParamError = 12,
        kAddrError = 13,
        kAddrNotMapped = 14,
        kCmdLocked = 15,
        kInvalidCode = 16,
        kInvalidBaudRate = 17,
        kInvalidStopBit = 18,
    };
    static constexpr std::uint32_t kPartId = 0x25001118;
    static constexpr unsigned kBootMajor = 4, kBootMinor = 1;
    static constexpr std::uint32_t kSectorSize = 4096;
    static constexpr unsigned kSectors = kFlashSize / kSectorSize;
    static constexpr std::uint32_t kUnlockCode = 23130;
    // The boot loader's stack pointer when it starts a program: the top of RAM less the 32
    // bytes its own stack takes.
    static constexpr std::uint32_t kStackTop = kRamBase + kRamSize - 32;

    using Sender = std::function<void(Time end, std::uint8_t byte)>;
    // For people: a line that tells what the boot loader did ("W 268435968 512: 0").
    using Note = std::function<void(Time at, const std::string& text)>;

    explicit Isp(Machine& machine);

    void set_sender(Sender sender) { sender_ = std::move(sender); }
    void set_note(Note note) { note_ = std::move(note); }

    // P2.10 held low at the next reset (true) or released.
    void set_entry_pin_low(bool low) { state_.pin_low = low; }
    bool entry_pin_low() const { return state_.pin_low; }
    // Called by the board after the machine's reset: enters the boot loader (and holds the CPU)
    // if the pin is low or the vector checksum is not valid. True if it did.
    bool reset();
    bool active() const { return state_.active; }
    // A new image was loaded: what the boot loader wrote before is gone with the old one.
    void image_loaded() { state_.wrote_flash = false; }

    // Bytes from the far end, arriving now.
    void receive(const std::vector<std::uint8_t>& bytes);

    double baud() const { return state_.baud; }
    bool unlocked() const { return state_.unlocked; }
    // Blocks of a W command that were answered RESEND.
    unsigned resends() const { return state_.resends; }

    enum class Phase : std::uint8_t { Sync, SyncWord, Crystal, Command, WriteData, ReadAnswer };

    // The entry pin, what was written, the line and the command under way: all the boot loader
    // holds. restore() changes nothing else (the CPU's hold is the machine's).
    struct State {
        bool pin_low = false;
        bool wrote_flash = false;
        bool active = false;
        Phase phase = Phase::Sync;
        bool echo = true;
        bool unlocked = false;
        double baud = 115200;
        Time line_free = 0;
        std::string input;
        std::array<bool, kSectors> prepared{};

        // W in progress.
        std::uint32_t write_address = 0;
        std::uint32_t write_left = 0;  // bytes still to come
        std::vector<std::uint8_t> block;
        unsigned block_lines = 0;
        bool want_sum = false;
        unsigned resends = 0;

        // R in progress.
        std::uint32_t read_address = 0;
        std::uint32_t read_left = 0;
        std::uint32_t read_block_bytes = 0;  // bytes of the block last sent
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.pin_low, s.wrote_flash, s.active, s.phase, s.echo, s.unlocked, s.baud, s.line_free, s.input,
              s.prepared, s.write_address, s.write_left, s.block, s.block_lines, s.want_sum, s.resends,
              s.read_address, s.read_left, s.read_block_bytes);
        }
    };
    State save() const { return state_; }
    // SnapshotError unless `state` is one the boot loader can hold: a phase it knows, a rate it
    // takes, a line not longer than a command line, a W or R within memory.
    void check(const State& state) const;
    void restore(const State& state);

private:
    void take(std::uint8_t byte);
    void line(const std::string& text);
    void command(const std::string& text);
    void answer(const std::string& text);  // sends text and CR LF
    void code(unsigned c) { answer(std::to_string(c)); }
    void write_line(const std::string& text);
    void send_read_block();
    void go(std::uint32_t address);
    bool in_ram(std::uint64_t address, std::uint64_t count) const;
    bool in_flash(std::uint64_t address, std::uint64_t count) const;
    void note(const std::string& text);

    // Not saved: the machine it programs and where its answers and notes go.
    Machine& machine_;
    Sender sender_;
    Note note_;
    State state_;  // all the boot loader holds
};

}  // namespace sim
