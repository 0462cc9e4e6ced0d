#include "sim/front/display_device.h"

namespace sim {

DisplayDevice::DisplayDevice(const std::string& path, Board& board) : board_(board), device_(path) {
    board_.uart1().attach(this);
    // The stand-in stays to mirror the screen; what it would send goes nowhere, and is told.
    // Told once: the mirror also tries to answer the board's clock queries.
    board_.display().set_sender([this](const std::vector<std::uint8_t>& bytes) {
        if (told_unsent_) return;
        told_unsent_ = true;
        board_.events().publish(board_.now(), "note",
                                "display stand-in: not on the line (UART1 is on " + device_.path() + "), " +
                                    std::to_string(bytes.size()) + " bytes not sent; what it sends later is not told");
    });
}

DisplayDevice::~DisplayDevice() {
    board_.uart1().attach(nullptr);
    board_.display().set_sender(
        [this](const std::vector<std::uint8_t>& bytes) { board_.uart1().send_from_peer(bytes); });
}

void DisplayDevice::on_byte(Time /*end*/, std::uint8_t byte) {
    // The stand-in mirrors the screen all the same: it takes the board's frames from the line's
    // watch, whoever is at the far end.
    out_.push_back(byte);
}

void DisplayDevice::poll() {
    // What the board sent first, at the rate it went with; then a new rate for what follows.
    if (!out_.empty()) {
        device_.write(out_);
        out_.clear();
    } else {
        device_.flush();
    }
    const unsigned before = device_.rate();
    if (device_.set_rate(board_.uart1().baud()) != before) {
        board_.events().publish(board_.now(), "note",
                                "display device " + device_.path() + " at " + std::to_string(device_.rate()) + " baud",
                                {{"display_device", device_.path()}, {"baud", device_.rate()}});
    }
    while (device_.lost().empty() && board_.uart1().waiting_from_peer() < kHeld) {
        const auto bytes = device_.read(1024);
        if (bytes.empty()) break;
        board_.uart1().send_from_peer(bytes);
    }
    device_.check();
}

}  // namespace sim
