// The rules that the firmware must keep whatever arrives from the display, the PC, the keys and
// the analog inputs; the fuzzer, the fault scenarios and the soak check them.
//
//   fault      the machine stopped on no fault of any kind
//   stack      the stack pointer lies in the stack block (Stack_Mem .. __initial_sp); the
//              machine also faults at the block boundary where it leaves it
//   receiver   RXAAOK and RXFRMOK are never both 1
//   LEN        LEN <= sizeof rec
//   DNUM       DNUM + 16 <= sizeof dat
//   WINFLG     WINFLG is a page, 0 to 4
//   ram        RAM outside the firmware's own objects and the stack block holds what it held at
//              start(): nothing writes there (the objects' extents come from the ELF symbols;
//              the padding between them counts as outside)
//   loop       the main loop still passes, i.e. the pulse line pulses, unless a key is held
//   bridge     no byte is lost between the two lines while each side's offered load fits the
//              other side's line (the PC's line is not faster than the display's, and back):
//              no receive overrun, no write to a full transmit FIFO, and every byte that came in
//              on one line long enough ago has gone out on the other, in order
//
// check_state() is cheap (a few bytes of RAM and the machine's fault): call it as often as
// wanted during a run. check_memory() compares a few KB; check_bridge() walks the traffic since
// start(). check_loop() runs the board.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/chip/line_record.h"
#include "sim/core/time.h"

namespace sim {

class Board;

struct Breach {
    std::string rule;    // "fault", "stack", "receiver", "LEN", "DNUM", "WINFLG", "ram", "loop", "bridge"
    std::string detail;  // what was seen
    Time time = 0;

    std::string text() const;  // "12.345678 s  LEN: LEN is 27, rec holds 26 bytes"
};

class Invariants {
public:
    struct Extent {
        std::string name;
        std::uint32_t address;
        std::uint32_t size;
    };

    // The board must hold an ELF image of the firmware (the rules need its symbols); throws
    // std::runtime_error naming a missing symbol. Calls start().
    explicit Invariants(Board& board);

    // From now on: RAM outside the objects and the stack is to stay as it is now, and the bridge
    // counts the traffic from here (what the lines carried before is forgotten).
    void start();

    std::optional<Breach> check_state() const;
    std::optional<Breach> check_memory() const;
    std::optional<Breach> check_bridge() const;
    // state, memory and bridge, in that order; the first breach found.
    std::optional<Breach> check_all() const;

    // Runs the board until the pulse line pulses, at most `limit`; a breach if it never did and
    // no key was held at any check (every 100 us of simulated time), or if the run faulted.
    std::optional<Breach> check_loop(Time limit);

    // The bridge rule is void while one side's offered load may exceed the other's line (a test
    // that sends at a wrong rate says so); on by default.
    void expect_bridge(bool on) { bridge_on_ = on; }

    // The firmware's objects in RAM and the stack block, by address; and what lies outside.
    const std::vector<Extent>& owned() const { return owned_; }
    const std::vector<Extent>& outside() const { return outside_; }

private:
    std::uint32_t symbol(const char* name) const;
    std::uint8_t byte(std::uint32_t address) const;
    Breach breach(std::string rule, std::string detail) const;
    std::optional<Breach> check_direction(bool from_pc) const;

    Board& board_;
    std::uint32_t rxaaok_, rxfrmok_, len_, dnum_, winflg_;
    std::uint32_t rec_size_, dat_size_;
    std::uint32_t stack_low_, stack_high_;
    std::vector<Extent> owned_;
    std::vector<Extent> outside_;
    std::vector<std::uint8_t> reference_;  // RAM at start()
    bool bridge_on_ = true;
    LineRecord uart0_record_;  // the lines' characters since start()
    LineRecord uart1_record_;
    std::uint64_t uart0_overruns_ = 0, uart1_overruns_ = 0;
    std::uint64_t uart0_full_ = 0, uart1_full_ = 0;
};

}  // namespace sim
