// The far end of UART1 on a real serial device: a real display module (or another program, such
// as qelvano-display) drives the simulated firmware, and the display stand-in steps aside.
//
// Board to device: every character the board sends reaches the device when the simulated line
// finishes it, so that a paced run writes at the programmed line rate. Device to board: what
// arrives is queued on the simulated line, which delivers it at the line's pace; bytes are read
// only while fewer than kHeld wait, so a fast sender is held back by the operating system. The
// device runs at the standard rate nearest to the one the firmware programmed, set again when
// that changes. The line watch decodes both directions as with the stand-in.
//
// The stand-in's own sending (touch, type, a clock report) goes nowhere while the device is
// attached, and a note says so (once); its screen still follows what the board sends, as a mirror.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/serial_peer.h"
#include "sim/front/serial_device.h"

namespace sim {

class DisplayDevice final : public SerialPeer {
public:
    static constexpr std::size_t kHeld = 4096;

    // Opens `path` (std::runtime_error "PATH: why" if it cannot) and takes UART1's far end.
    DisplayDevice(const std::string& path, Board& board);
    ~DisplayDevice() override;
    DisplayDevice(const DisplayDevice&) = delete;
    DisplayDevice& operator=(const DisplayDevice&) = delete;

    void on_byte(Time end, std::uint8_t byte) override;

    // Moves what is ready both ways and follows the line's rate; never blocks.
    void poll();
    // Why the device went away ("" while it is there).
    const std::string& lost() const { return device_.lost(); }
    const std::string& path() const { return device_.path(); }
    unsigned rate() const { return device_.rate(); }

private:
    Board& board_;
    SerialDevice device_;
    std::vector<std::uint8_t> out_;
    bool told_unsent_ = false;
};

}  // namespace sim
