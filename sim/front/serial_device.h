// A real serial device at the far end of a simulated UART (a USB serial adapter, one side of a
// pseudo-terminal pair): opened without becoming the controlling terminal, locked so that a
// second program cannot share it, set raw 8N1 with termios, never blocking.
//
// Opening refuses, with one line that says why: a path that does not exist, a file that is not
// a terminal, a device another program holds (an advisory lock, as serial programs take it, or
// the terminal's exclusive mode), and one that the system will not open or configure. After
// that, a device that goes away (unplugged, the other side of a pseudo-terminal closed: a hang
// up, or a read or write error) is reported once by lost(), and nothing more is read or written.
//
// The rate is the standard one nearest to the rate the UART is programmed for (115200 for the
// firmware's 112,680 baud); it is set again whenever the programmed rate changes, once the bytes
// written before have gone out at the old one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class SerialDevice {
public:
    // The standard rates termios knows, from 50 to 4,000,000 baud.
    static const std::vector<unsigned>& standard_rates();
    // The standard rate nearest to `baud` (ties: the lower one).
    static unsigned nearest_rate(double baud);

    // Opens and locks `path`; throws std::runtime_error with "PATH: why" if it cannot.
    explicit SerialDevice(const std::string& path);
    ~SerialDevice();
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

    // Sets the line to the standard rate nearest to `baud` (nothing while `baud` is 0); returns
    // the rate set, 0 if none. A device that refuses the rate counts as lost.
    unsigned set_rate(double baud);
    unsigned rate() const { return rate_; }

    // What has arrived, up to `limit` bytes (empty if nothing or once lost).
    std::vector<std::uint8_t> read(std::size_t limit);
    // Queues bytes and writes what the device takes now; the rest waits for the next flush().
    void write(const std::vector<std::uint8_t>& bytes);
    void flush();
    std::size_t waiting_out() const { return out_.size(); }

    // Why the device went away ("" while it is there).
    const std::string& lost() const { return lost_; }
    // Looks for a hang-up without reading (a device that has gone shows it here first).
    void check();

private:
    void lose(const std::string& why);

    std::string path_;
    int fd_ = -1;
    unsigned rate_ = 0;
    std::vector<std::uint8_t> out_;
    std::string lost_;
};

}  // namespace sim
