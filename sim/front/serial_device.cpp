/*
 * Drives a terminal device through non-blocking POSIX calls. The constructor opens, locks and
 * configures it; after that the caller has to come back again and again, as read() takes just what
 * is there and write() leaves in out_ what the system does not accept yet, for a later flush().
 * Read, write and rate errors and hang-ups end in lose(), which keeps the first reason in lost_,
 * and from then on the calls do nothing.
 */
#include "sim/front/serial_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace sim {

namespace {

// Pairs a rate with its termios code, as a speed_t code need not equal the number of baud.
struct Rate {
    unsigned baud;
    speed_t code;
};

const std::vector<Rate>& rate_table() {
    static const std::vector<Rate> table = {
        {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
        {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
        {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    return table;
}

}  // namespace

const std::vector<unsigned>& SerialDevice::standard_rates() {
    static const std::vector<unsigned> rates = [] {
        std::vector<unsigned> r;
        for (const Rate& x : rate_table()) r.push_back(x.baud);
        return r;
    }();
    return rates;
}

unsigned SerialDevice::nearest_rate(double baud) {
    unsigned best = rate_table().front().baud;
    for (const Rate& r : rate_table()) {
        // Strictly less, over rates in rising order, keeps the lower one on a tie: 62.5 is 12.5
        // from both 50 and 75 and gives 50. 112,680 is 2,520 from 115200 but 55,080 from 57600, so
        // it gives 115200.
        if (std::fabs(r.baud - baud) < std::fabs(best - baud)) best = r.baud;
    }
    return best;
}

SerialDevice::SerialDevice(const std::string& path) : path_(path) {
    const auto refuse = [&](const std::string& why) { throw std::runtime_error(path + ": " + why); };
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) refuse("no such device");
        refuse(std::strerror(errno));
    }
    // Looked at before the open, so a path to a plain file is refused without opening it.
    if (!S_ISCHR(st.st_mode)) refuse("not a terminal (not a character device)");
    // O_NONBLOCK: a device whose carrier line is low would otherwise hold the open forever.
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const int e = errno;
        if (e == EBUSY) refuse("busy (another program holds it)");
        refuse(std::string("cannot open: ") + std::strerror(e));
    }
    // A constructor that throws gets no destructor call, so the descriptor has to be closed here.
    // The caller builds `why` first, before close() can change errno.
    const auto fail = [&](const std::string& why) {
        close(fd_);
        fd_ = -1;
        refuse(why);
    };
    if (!isatty(fd_)) fail("not a terminal");
    // LOCK_NB makes a held lock an error at once instead of a wait. The lock goes when the
    // descriptor is closed.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) fail("busy (another program holds it)");
    // Exclusive mode: other programs' opens fail while this one has it (root's excepted).
    ioctl(fd_, TIOCEXCL);
    termios t{};
    if (tcgetattr(fd_, &t) != 0) fail(std::string("not a terminal: ") + std::strerror(errno));
    cfmakeraw(&t);
    // CSIZE is a field of several bits, so it is cleared before CS8 is put in. The rest turns off
    // parity, the second stop bit and RTS/CTS flow control.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem control lines, CREAD turns the receiver on.
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    // With software flow control off, the bytes 0x11 and 0x13 pass as data both ways.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // One byte is enough for a read to return; with O_NONBLOCK an empty line says EAGAIN, so
    // that a read of 0 bytes means the far side hung up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSANOW, &t) != 0) fail(std::string("cannot set 8N1 raw: ") + std::strerror(errno));
}

SerialDevice::~SerialDevice() {
    if (fd_ >= 0) {
        // One last try; what the device does not take now is gone.
        flush();
        close(fd_);
    }
}

unsigned SerialDevice::set_rate(double baud) {
    if (baud <= 0 || !lost_.empty()) return rate_;
    const unsigned want = nearest_rate(baud);
    // Programmed rates of 112,680 and 115,000 both come to 115200, and the line is left alone
    // between them.
    if (want == rate_) return rate_;
    termios t{};
    speed_t code = B0;
    // `want` comes from this same table, so a code is found; B0 would mean hang up.
    for (const Rate& r : rate_table()) {
        if (r.baud == want) code = r.code;
    }
    if (tcgetattr(fd_, &t) != 0 || cfsetispeed(&t, code) != 0 || cfsetospeed(&t, code) != 0 ||
        tcsetattr(fd_, TCSADRAIN, &t) != 0) {  // what was written before goes at the old rate
        lose("cannot set " + std::to_string(want) + " baud: " + std::strerror(errno));
        return rate_;
    }
    rate_ = want;
    return rate_;
}

// The first reason stays, as later errors follow from it. The queue is emptied because nothing can
// be sent any more.
void SerialDevice::lose(const std::string& why) {
    if (lost_.empty()) lost_ = path_ + ": " + why;
    out_.clear();
}

void SerialDevice::check() {
    if (!lost_.empty()) return;
    pollfd p{fd_, POLLIN, 0};
    // A failed poll says nothing about the device; the next call looks again.
    if (::poll(&p, 1, 0) < 0) return;
    // A hang-up with bytes still waiting is taken once they have been read.
    if ((p.revents & (POLLERR | POLLNVAL)) || ((p.revents & POLLHUP) && !(p.revents & POLLIN))) {
        lose("the device went away (hung up)");
    }
}

// `limit` must be above 0: a read of no bytes returns 0, which is taken below for a hang-up.
std::vector<std::uint8_t> SerialDevice::read(std::size_t limit) {
    std::vector<std::uint8_t> got;
    if (!lost_.empty()) return got;
    got.resize(limit);
    const ssize_t n = ::read(fd_, got.data(), limit);
    if (n > 0) {
        got.resize(static_cast<std::size_t>(n));
        return got;
    }
    got.clear();
    if (n == 0) {
        lose("the device went away (end of file)");
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        lose(std::string("the device went away (") + std::strerror(errno) + ")");
    }
    return got;
}

void SerialDevice::write(const std::vector<std::uint8_t>& bytes) {
    if (!lost_.empty()) return;
    // New bytes go behind those still waiting, so the order on the line is kept.
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    flush();
}

void SerialDevice::flush() {
    std::size_t done = 0;
    while (lost_.empty() && done < out_.size()) {
        const ssize_t n = ::write(fd_, out_.data() + done, out_.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        lose(std::string("the device went away (") + (n < 0 ? std::strerror(errno) : "write took nothing") + ")");
        // lose() has emptied out_, so the erase below must not run with `done` from before.
        return;
    }
    // Cuts off what was sent: of 10 bytes with 6 taken, the last 4 stay at the front.
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(done));
}

}  // namespace sim
