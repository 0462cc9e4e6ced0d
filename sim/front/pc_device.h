// The board's PC port (UART0) as a serial device for programs on the host: a pseudo-terminal
// ("pty", its path printed) or a TCP port on 127.0.0.1 ("tcp:PORT"; 0 takes a free one), one
// client at a time; the run goes on before, while and after a client is connected.
//
// A program at the other end sees every byte the board sends on UART0 (the echo of the
// display's bytes) and its bytes go to the board at the line's pace: what the line cannot take
// yet waits, as in a real adapter's buffer; the simulator drops none of them. Bytes are read
// from the program only while fewer than kHeld wait for the line, so a fast writer is held back
// by the operating system rather than by memory. Bytes the board sends while no client is
// connected to the TCP port reach no one, as on an unplugged cable; on the pseudo-terminal they
// wait in the terminal (the simulator keeps its far side open).
//
// A path ("/dev/ttyUSB0") puts UART0's far end on that serial device instead (serial_device.h):
// a real PC's serial port cabled to it. The device runs at the standard rate nearest to the one
// UART0 is programmed for; one that goes away during the run is told by lost().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/front/serial_device.h"

namespace sim {

class PcDevice {
public:
    static constexpr std::size_t kHeld = 4096;
    // Bytes kept for a client that reads slowly before the oldest are dropped (and counted).
    static constexpr std::size_t kOutLimit = 1 << 20;

    // "pty", "tcp:PORT" (PORT 0 to 65535) or a device's path (with a '/'); throws BadInput for
    // anything else.
    static void check(const std::string& choice);
    // Opens the device; throws std::runtime_error if the system refuses (a serial device that is
    // missing, busy or not a terminal: "--pc PATH: why").
    // `label` names the port in the notes ("PC port: a client connected on ...").
    PcDevice(const std::string& choice, Board& board, std::string label = "PC port");
    ~PcDevice();
    PcDevice(const PcDevice&) = delete;
    PcDevice& operator=(const PcDevice&) = delete;

    // "/dev/pts/4" or "127.0.0.1:40123".
    const std::string& where() const { return where_; }
    bool connected() const { return client_ >= 0; }
    std::uint64_t dropped() const { return dropped_; }
    // A serial device that went away: why ("" otherwise, and for pty and tcp).
    std::string lost() const { return serial_ ? serial_->lost() : std::string(); }

    // Moves what is ready both ways; never blocks.
    void poll();

private:
    void listen_to_board();
    void poll_serial();
    void accept_client();
    void close_client();
    void flush_out();

    Board& board_;
    std::string label_;
    bool tcp_ = false;
    int listen_ = -1;   // tcp: the listening socket
    int client_ = -1;   // tcp: the connected client; pty: the master side
    int slave_ = -1;    // pty: the far side, kept open so that the line stays up between clients
    std::string where_;
    std::vector<std::uint8_t> out_;
    std::uint64_t dropped_ = 0;
    std::unique_ptr<SerialDevice> serial_;  // a path: the device
};

}  // namespace sim
