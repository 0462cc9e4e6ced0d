// The simulator's text trace (--trace WHAT): one line per event with its simulated time, in
// time order, with the firmware function, file and line where the image has them.
//
//   WHAT   a comma-separated list of
//          interrupts   entry into an interrupt handler (and what it interrupted) and its return
//          access       every access of the program to a peripheral
//          <MODEL>      the accesses to one peripheral: UART0, UART1, GPIO, PINCON, TIMER0, ADC,
//                       SC, NVIC (any case)
//          frames       the frames on both serial links, decoded
//
//     0.012345678 s  irq     enter UART1_IRQHandler, interrupted main at app/main.cpp:70
//     0.012346120 s  UART1   R U1IIR -> 0x04  in UART1_IRQHandler at link/receiver.cpp:21
//     0.013000000 s  frame   board -> display: AA 70 00 CC 33 C3 3C  show picture 0
//
// update(), after every run slice, prints what happened since the last call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/core/exception_observer.h"
#include "sim/core/source_lines.h"
#include "sim/outside/board.h"
#include "sim/outside/frames.h"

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

    // Where the lines go: all lines of one update() in one call, each ending in a newline.
    using Print = std::function<void(const std::string& lines)>;

    // The board must be loaded. Switches the machine's access log on if accesses are traced
    // (and clears it at every update).
    TextTrace(Board& board, Options options, Print print);
    ~TextTrace() override;
    TextTrace(const TextTrace&) = delete;
    TextTrace& operator=(const TextTrace&) = delete;

    void update();

private:
    struct Line {
        Time time;
        std::string text;
    };
    void entered(unsigned number, Time now) override;
    void returned(unsigned number, Time now) override;
    const std::string& where(std::uint32_t pc);
    std::string handler(unsigned number) const;
    std::string model_of(std::uint32_t address) const;
    void take_accesses();
    void took(unsigned uart, const Uart::LineByte& b);
    // Hears one UART's characters for the frames.
    struct Tap final : LineListener {
        TextTrace* trace = nullptr;
        unsigned uart = 0;
        void on_character(const Uart::LineByte& b) override { trace->took(uart, b); }
        void on_reset() override {
            trace->splitters_[2 * uart].reset();
            trace->splitters_[2 * uart + 1].reset();
        }
    };

    Board& board_;
    Options options_;
    Print print_;
    std::unique_ptr<SourceLines> source_;
    std::vector<std::string> handlers_;
    struct Model {
        std::string name;
        std::uint32_t base, size;
    };
    std::vector<Model> models_;
    std::vector<Line> lines_;
    std::unordered_map<std::uint32_t, std::string> places_;  // where(), by PC
    Tap taps_[2];  // on uart0 and uart1 while frames are traced
    FrameSplitter splitters_[4] = {FrameSplitter{Origin::Display}, FrameSplitter{Origin::Unknown},
                                   FrameSplitter{Origin::Board}, FrameSplitter{Origin::Display}};
};

}  // namespace sim
