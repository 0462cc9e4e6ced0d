// The simulator's text trace (--trace WHAT): one event of kind "trace" per thing that happened,
// with the firmware function, file and line where the image has them, on the board's event
// stream, so the lines come in time order among the other events and in the same form (and as
// JSON with --events json).
//
//   WHAT   a comma-separated list of
//          interrupts   entry into an interrupt handler (and what it interrupted) and its return
//          access       every access of the program to a peripheral
//          <MODEL>      the accesses to one peripheral: UART0, UART1, GPIO, PINCON, TIMER0, ADC,
//                       SC, NVIC (any case)
//          frames       the frames on the PC port too: the event stream has both links' frames,
//                       and the console shows the PC port's only when asked (the front end
//                       does that for this word; the trace adds nothing of its own)
//
//     0.012345 s  irq     enter UART1_IRQHandler, interrupted main at app/main.cpp:70
//     0.012346 s  UART1   R U1IIR -> 0x04  in UART1_IRQHandler at link/receiver.cpp:21
//
// An interrupt's event is published when it happens; the accesses, which the machine's access
// log gathers while the CPU runs, are published as a source of the stream at every delivery.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/exception_observer.h"
#include "sim/core/source_lines.h"
#include "sim/watchers/event_stream.h"

namespace sim {

class TextTrace final : private ExceptionObserver {
public:
    struct Options {
        bool interrupts = false;
        bool accesses = false;             // to the peripherals below, or all if that is empty
        std::vector<std::string> models;   // upper case
        bool frames = false;
    };
    // Throws std::invalid_argument naming the word it does not know.
    static Options parse(const std::string& what);

    // The board must be loaded. Switches the machine's access log on if accesses are traced
    // (and takes its entries at every delivery of the board's events).
    TextTrace(Board& board, Options options);
    ~TextTrace() override;
    TextTrace(const TextTrace&) = delete;
    TextTrace& operator=(const TextTrace&) = delete;

private:
    void entered(unsigned number, Time now) override;
    void returned(unsigned number, Time now) override;
    const std::string& where(std::uint32_t pc);
    std::string handler(unsigned number) const;
    std::string model_of(std::uint32_t address) const;
    void take_accesses();

    Board& board_;
    Options options_;
    std::unique_ptr<SourceLines> source_;
    std::vector<std::string> handlers_;
    struct Model {
        std::string name;
        std::uint32_t base, size;
    };
    std::vector<Model> models_;
    std::unordered_map<std::uint32_t, std::string> places_;  // where(), by PC
    EventStream::Id source_id_ = 0;                          // take_accesses() as the stream's source
};

}  // namespace sim
