// The PC on UART0: it sees every byte the board sends there (the echo of the display's bytes)
// and can type bytes of its own, which the board's bridge passes on to the display.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/core/serial_peer.h"

namespace sim {

class PcPort final : public SerialPeer {
public:
    struct Byte {
        Time end;
        std::uint8_t value;
    };

    void on_byte(Time end, std::uint8_t byte) override {
        if (listener_) listener_(end, byte);
        else received_.push_back({end, byte});
    }

    // Who takes each byte as it arrives (a device that passes them on); while one is set, the
    // port keeps no record of them. An empty function goes back to keeping them.
    void set_listener(std::function<void(Time, std::uint8_t)> listener) { listener_ = std::move(listener); }

    // What the PC has received from the board, in order, with the end time of each character
    // (while no listener is set).
    const std::vector<Byte>& received() const { return received_; }
    std::vector<std::uint8_t> received_bytes() const;
    void clear() { received_.clear(); }

    // Sends bytes to the board, back to back at the line's rate.
    void send(const std::vector<std::uint8_t>& bytes) {
        if (sender_) sender_(bytes);
    }
    void set_sender(std::function<void(const std::vector<std::uint8_t>&)> sender) {
        sender_ = std::move(sender);
    }

private:
    std::vector<Byte> received_;
    std::function<void(Time, std::uint8_t)> listener_;
    std::function<void(const std::vector<std::uint8_t>&)> sender_;
};

}  // namespace sim
