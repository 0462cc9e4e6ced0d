// The GDB server against hostile and careless peers, on the real board: seeded random and
// mutated packets (well formed, malformed, oversized, unknown, split across reads) and clients
// that vanish mid-packet or never read. Every packet must end in the protocol's answer, a
// refusal, or a clean run (stopped again on request), never a crash, a hang or a silent change:
// a write that is answered OK is there when read back, one that is refused left the memory as
// it was. The counts of what was sent and how each kind ended are printed.
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "debug/raw_client.h"
#include "sim/debug/gdb_packet.h"
#include "sim/debug/gdb_runner.h"
#include "sim/debug/target_description.h"
#include "sim/board/board.h"

namespace {

using namespace std::chrono_literals;
using sim::gdb::frame;
using testing_support::RawClient;

// The board served as qelvano-sim serves it: a loop of slices on a thread of its own that
// waits while the client holds the board halted.
class ServedBoard {
public:
    ServedBoard() {
        board_.load(QELVANO_ELF);
        sim::gdb::GdbRunner::Options options;
        options.port = 0;
        options.interrupted = &stop_;
        runner_ = std::make_unique<sim::gdb::GdbRunner>(board_, options,
                                                        [](const std::string&, std::string&) { return false; });
        runner_->on_notice([this](const std::string& line) {
            if (line.find("GDB client dropped") != std::string::npos) ++dropped_;
        });
        loop_ = std::thread([this] {
            while (runner_->before_slice()) {
                runner_->after_slice(board_.run_for(sim::milliseconds(2)));
                ++slices_;
            }
            ended_ = true;
        });
    }
    ~ServedBoard() {
        stop_ = 1;
        loop_.join();
    }
    int port() const { return runner_->port(); }
    // Clients dropped for the replies they did not read.
    int dropped() const { return dropped_; }
    // Slices run so far: while a client holds the board halted, none.
    unsigned slices() const { return slices_; }
    bool ended() const { return ended_; }

private:
    sim::Board board_;
    std::unique_ptr<sim::gdb::GdbRunner> runner_;
    volatile std::sig_atomic_t stop_ = 0;
    std::atomic<bool> ended_{false};
    std::atomic<int> dropped_{0};
    std::atomic<unsigned> slices_{0};
    std::thread loop_;
};

// Resident memory of this process in bytes.
std::size_t resident() {
    std::ifstream f("/proc/self/statm");
    std::size_t pages = 0, rss = 0;
    f >> pages >> rss;
    return rss * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A packet that may run the board, so that no reply comes until it stops.
bool may_run(const std::string& p) { return !p.empty() && (p[0] == 'c' || p[0] == 'C' || p.rfind("vCont;", 0) == 0); }

// Whether a payload is the reply to a resume: a stop or the end of the program.
bool stop_reply(const std::string& r) { return !r.empty() && (r[0] == 'T' || r[0] == 'S' || r[0] == 'W' || r[0] == 'X'); }

// Console output: 'O' and the text in hex.
bool console(const std::string& p) {
    return p.size() > 1 && p[0] == 'O' && p.find_first_not_of("0123456789abcdef", 1) == std::string::npos;
}

// The port a socket of this process is bound to (`peer`: the port it is connected to); 0 if none.
int port_of(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    auto* at = reinterpret_cast<sockaddr*>(&a);
    const int got = peer ? ::getpeername(fd, at, &len) : ::getsockname(fd, at, &len);
    return got == 0 && a.sin_family == AF_INET ? ntohs(a.sin_port) : 0;
}

// A client that keeps track of the acknowledgement mode and reads whole replies.
class Peer {
public:
    explicit Peer(int port) : c_(port), port_(port) {}
    bool connected() const { return c_.connected(); }
    RawClient& raw() { return c_; }
    bool acks() const { return acks_; }
    void no_acks() { acks_ = false; }

    // Sends `bytes` (in pieces at `cuts` when given) and reads the first reply packet that is
    // not console output: its payload, or nullopt on none within the limit.
    std::optional<std::string> exchange(const std::string& bytes, const std::vector<std::size_t>& cuts = {},
                                        std::chrono::milliseconds limit = 5s) {
        std::size_t at = 0;
        for (const std::size_t cut : cuts) {
            if (cut <= at || cut >= bytes.size()) continue;
            if (!c_.send(bytes.substr(at, cut - at))) return std::nullopt;
            at = cut;
            taken();
        }
        if (!c_.send(bytes.substr(at))) return std::nullopt;
        return reply(limit);
    }
    // The next reply packet that is not console output.
    std::optional<std::string> reply(std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (auto p = take_packet()) {
                if (console(*p)) continue;
                return p;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= end || c_.closed()) return std::nullopt;
            buffer_ += c_.some(std::clamp(std::chrono::ceil<std::chrono::milliseconds>(end - now), 1ms, 20ms));
        }
    }
    // What came outside packets (acknowledgements) since the last call.
    std::string loose() { return std::exchange(loose_, {}); }
    // After a packet that is refused without a reply: true if it was refused as the mode asks,
    // a '-' while acknowledging; without acknowledgements the next packet's answer shows that
    // it was passed over.
    bool refused() {
        if (acks_) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (loose_.find('-') == std::string::npos && std::chrono::steady_clock::now() < end && !c_.closed()) {
                buffer_ += c_.some(std::chrono::milliseconds(20));
                while (take_packet()) {
                }
            }
            const bool nack = loose_.find('-') != std::string::npos;
            loose_.clear();
            return nack;
        }
        const auto r = exchange(frame("?"));
        return r && stop_reply(*r);
    }

private:
    // Returns when the server has read everything sent so far (or after a second): the next
    // piece then comes to it in a read of its own. The server runs in this process, so its end
    // of the connection is one of this process's sockets: the one bound to the server's port
    // and connected to this client's.
    void taken() {
        if (server_end_ < 0) {
            const int mine = port_of(c_.fd(), false);
            for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
                const int fd = std::stoi(e.path().filename().string());
                if (fd != c_.fd() && port_of(fd, false) == port_ && port_of(fd, true) == mine) server_end_ = fd;
            }
            ASSERT_GE(server_end_, 0) << "the server's end of the connection is not found";
        }
        const auto end = std::chrono::steady_clock::now() + 1s;
        int unread = 0;
        while (::ioctl(server_end_, FIONREAD, &unread) == 0 && unread > 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20us);
        }
    }

    // One framed packet from the buffer, its checksum checked (a wrong one fails the test).
    std::optional<std::string> take_packet() {
        for (;;) {
            const auto dollar = buffer_.find('$');
            if (dollar == std::string::npos) {
                loose_ += buffer_;
                buffer_.clear();
                return std::nullopt;
            }
            loose_ += buffer_.substr(0, dollar);
            buffer_.erase(0, dollar);
            const auto hash = buffer_.find('#');
            if (hash == std::string::npos || hash + 3 > buffer_.size()) return std::nullopt;
            const std::string payload = buffer_.substr(1, hash - 1);
            const std::string sum = buffer_.substr(hash + 1, 2);
            buffer_.erase(0, hash + 3);
            char want[3];
            std::snprintf(want, sizeof want, "%02x", sim::gdb::checksum(payload));
            EXPECT_EQ(sum, want) << "a reply with a wrong checksum: " << payload.substr(0, 80);
            const auto raw = sim::gdb::unescape_binary(payload);
            EXPECT_TRUE(raw.has_value()) << payload.substr(0, 80);
            return raw.value_or(payload);
        }
    }

    RawClient c_;
    int port_;
    int server_end_ = -1;
    std::string buffer_, loose_;
    bool acks_ = true;
};

// The packets a client may send, with random arguments in and around the board's memory.
class Packets {
public:
    explicit Packets(std::uint32_t seed) : rng_(seed) {}

    std::uint32_t number(std::uint32_t below) { return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(rng_); }
    bool chance(unsigned percent) { return number(100) < percent; }

    std::uint32_t address() {
        static constexpr std::uint32_t kBases[] = {0x0, 0x7FF0, 0x10000000, 0x10001FF0, 0x10002000, 0x40010000,
                                                   0x4000C000, 0x400FC000, 0x2009C000, 0xE000E000, 0xE000ED00,
                                                   0xFFFFFFF0, 0x0EC83274};
        const std::uint32_t base = kBases[number(std::size(kBases))];
        return chance(10) ? number(0xFFFFFFFF) : base + number(0x40);
    }
    std::string hex(std::uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(v));
        return b;
    }
    std::string bytes_hex(std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += sim::gdb::to_hex(std::string(1, static_cast<char>(number(256))));
        return s;
    }
    std::string ram_write(std::uint32_t& at, std::string& data) {
        at = sim::kRamBase + 0x400 + number(0x1C00 - 0x40);  // above the firmware's objects
        const std::size_t n = 1 + number(32);
        data = bytes_hex(n);
        return "M" + hex(at) + "," + hex(static_cast<std::uint32_t>(n)) + ":" + data;
    }

    // A packet of the protocol with arguments that may be wrong.
    std::string valid() {
        switch (number(24)) {
        case 0: return "?";
        case 1: return "g";
        case 2: return "G" + bytes_hex(4 * number(24));
        case 3: return "p" + hex(number(30));
        case 4: return "P" + hex(number(30)) + "=" + bytes_hex(number(3) == 0 ? 2 : 4);
        case 5: return "m" + hex(address()) + "," + hex(number(3) == 0 ? number(0x3000) : number(64));
        case 6: {
            const std::size_t n = number(16);
            return "M" + hex(address()) + "," + hex(static_cast<std::uint32_t>(n)) + ":" + bytes_hex(n);
        }
        case 7: {
            std::string raw;
            for (std::uint32_t i = number(16); i > 0; --i) raw += static_cast<char>(number(256));
            return "X" + hex(address()) + "," + hex(static_cast<std::uint32_t>(raw.size())) + ":" + raw;
        }
        case 8: return std::string(chance(50) ? "Z" : "z") + hex(number(6)) + "," + hex(address() & ~1u) + "," + hex(1 + number(8));
        case 9: return "s";
        case 10: return chance(50) ? "vCont;s:1;c" : "vCont;s";
        case 11: return "vCont?";
        case 12: return "qSupported:multiprocess+;swbreak+;hwbreak+;qRelocInsn+";
        case 13: return "qXfer:features:read:target.xml:" + hex(number(0x1000)) + "," + hex(number(0x1000));
        case 14: return "qXfer:memory-map:read::" + hex(number(0x400)) + "," + hex(number(0x400));
        case 15: {
            static const char* kCommands[] = {"time", "help", "reset", "status", "key 1", "frobnicate", ""};
            return "qRcmd," + sim::gdb::to_hex(kCommands[number(std::size(kCommands))]);
        }
        case 16: return chance(50) ? "Hg0" : "Hc-1";
        case 17: return "T" + hex(number(3));
        case 18: return "qAttached";
        case 19: return "qfThreadInfo";
        case 20: return "qC";
        case 21: return "vMustReplyEmpty";
        case 22: return "S05";
        case 23: return chance(10) ? "QStartNoAckMode" : "qSymbol::";
        default: return "qSymbol::";
        }
    }
    // A valid packet with bytes changed, inserted or removed (framed again, so it arrives).
    std::string mutated() {
        std::string p = valid();
        for (std::uint32_t k = 1 + number(4); k > 0; --k) {
            const std::size_t at = p.empty() ? 0 : number(static_cast<std::uint32_t>(p.size()));
            switch (number(3)) {
            case 0:
                if (!p.empty()) p[at] = static_cast<char>(number(256));
                break;
            case 1: p.insert(p.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(number(256))); break;
            default:
                if (!p.empty()) p.erase(at, 1);
                break;
            }
        }
        return p;
    }
    // `p`, or another from `again` while it would end the session or the run (k, vKill, D,
    // R): those are tried on their own.
    template <typename Again>
    std::string tame(std::string p, Again again) {
        while (!p.empty() && (p[0] == 'k' || p[0] == 'D' || p[0] == 'R' || p.rfind("vKill", 0) == 0)) p = again();
        return p;
    }
    std::string unknown() {
        std::string p(1 + number(12), 'a');
        for (char& c : p) c = static_cast<char>('!' + number(90));
        return p;
    }

private:
    std::mt19937 rng_;
};

TEST(HostilePeers, EveryPacketEndsInAnAnswerARefusalOrACleanRun) {
    ServedBoard served;
    Packets gen(1);
    std::map<std::string, std::map<std::string, int>> tally;  // kind -> ending -> count
    const auto end_as = [&](const std::string& kind, const std::string& ending) { ++tally[kind][ending]; };
    const std::size_t resident_before = resident();

    // The server takes one client at a time: while it has not seen the last one go, a new
    // connection is closed at once, and the client tries again.
    const auto take_connection = [&]() -> std::unique_ptr<Peer> {
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto p = std::make_unique<Peer>(served.port());
            EXPECT_TRUE(p->connected());
            const auto r = p->exchange(frame("?"));
            if (r) {
                EXPECT_TRUE(stop_reply(*r)) << *r;
                return p;
            }
            end_as("connection while another client is served", "closed at once, tried again");
            std::this_thread::sleep_for(20ms);
        }
        return nullptr;
    };

    constexpr int kConnections = 100;
    constexpr int kPacketsEach = 60;
    for (int connection = 0; connection < kConnections; ++connection) {
        SCOPED_TRACE("connection " + std::to_string(connection));
        std::unique_ptr<Peer> held = take_connection();
        ASSERT_TRUE(held) << "no connection taken";
        Peer& peer = *held;
        // Every fifth client goes away in the middle, one way or another; they come first here.
        if (connection % 5 == 4) {
            switch (gen.number(3)) {
            case 0:  // mid-packet
                peer.raw().send("$m10000000,4#");
                end_as("vanishing mid-packet", "dropped, board served on");
                break;
            case 1: {  // sends requests and never reads a reply
                std::string burst;
                for (int i = 0; i < 400; ++i) burst += frame("m0," + gen.hex(0x2000));
                const int before = served.dropped();
                peer.raw().send(burst);
                for (int wait = 0; wait < 5000 && served.dropped() == before; ++wait) std::this_thread::sleep_for(1ms);
                EXPECT_EQ(served.dropped(), before + 1) << "a client that never reads was not dropped";
                end_as("never reading (400 requests of 8 KB)", "dropped for its backlog, board served on");
                break;
            }
            default:  // lets the board run and leaves
                peer.raw().send(frame("c"));
                end_as("vanishing while the board runs", "dropped, board served on");
                break;
            }
            continue;
        }
        // Each client starts from a board just reset (the last one may have left it faulted).
        const auto reset = peer.exchange(frame("qRcmd," + sim::gdb::to_hex("reset")));
        ASSERT_TRUE(reset.has_value());
        ASSERT_EQ(*reset, "OK");
        std::string history;
        for (int i = 0; i < kPacketsEach; ++i) {
            const unsigned kind = gen.number(100);
            std::string payload;
            std::string name;
            if (kind < 45) {
                name = "valid";
                payload = gen.valid();
            } else if (kind < 70) {
                name = "mutated";
                payload = gen.mutated();
            } else if (kind < 78) {
                name = "unknown";
                payload = gen.unknown();
            } else if (kind < 84) {
                // Bad checksum: refused with '-' while acknowledging, ignored after.
                const std::string f = frame(gen.valid());
                std::string bad = f.substr(0, f.size() - 2) + (f[f.size() - 2] == '0' ? "1" : "0") + f.back();
                peer.raw().send(bad);
                EXPECT_TRUE(peer.refused()) << "a bad checksum was not refused";
                end_as("bad checksum", peer.acks() ? "refused (-)" : "passed over (no-ack mode)");
                continue;
            } else if (kind < 88) {
                // Longer than the packet size: refused like a bad checksum.
                peer.raw().send(frame("M10000000,4000:" + std::string(0x4000 + gen.number(0x8000), 'a')));
                EXPECT_TRUE(peer.refused()) << "an oversized packet was not refused";
                end_as("oversized", peer.acks() ? "refused (-)" : "passed over (no-ack mode)");
                continue;
            } else if (kind < 92) {
                // A write to RAM that must be there when read back, split across reads.
                std::uint32_t at = 0;
                std::string data;
                const std::string write = gen.ram_write(at, data);
                const std::string f = frame(write);
                const auto r = peer.exchange(f, {1 + gen.number(static_cast<std::uint32_t>(f.size() - 1)),
                                                 1 + gen.number(static_cast<std::uint32_t>(f.size() - 1))});
                ASSERT_TRUE(r.has_value()) << "no answer to " << write;
                ASSERT_EQ(*r, "OK") << write;
                const auto back = peer.exchange(frame("m" + gen.hex(at) + "," + gen.hex(static_cast<std::uint32_t>(data.size() / 2))));
                ASSERT_TRUE(back.has_value());
                EXPECT_EQ(*back, data) << "a write answered OK is not what reads back";
                end_as("RAM write split across reads", "answered, read back the same");
                continue;
            } else if (kind < 96) {
                // A write that crosses the end of RAM is refused and changes nothing.
                const std::uint32_t n = 2 + gen.number(30);
                const std::uint32_t at = sim::kRamBase + sim::kRamSize - 1 - gen.number(n - 1);
                const std::string start = "m" + gen.hex(sim::kRamBase + sim::kRamSize - 32) + ",20";
                const auto before = peer.exchange(frame(start));
                const auto r = peer.exchange(frame("M" + gen.hex(at) + "," + gen.hex(n) + ":" + gen.bytes_hex(n)));
                ASSERT_TRUE(r.has_value());
                EXPECT_EQ(*r, "E0E");
                EXPECT_EQ(peer.exchange(frame(start)), before) << "a refused write changed the memory";
                end_as("write across the end of RAM", "refused (E0E), nothing written");
                continue;
            } else {
                name = "resume";
                payload = gen.chance(50) ? "c" : "vCont;c";
            }
            if (name == "mutated") payload = gen.tame(payload, [&] { return gen.mutated(); });
            if (name == "unknown") payload = gen.tame(payload, [&] { return gen.unknown(); });
            const std::vector<std::size_t> cuts =
                gen.chance(20) ? std::vector<std::size_t>{1 + gen.number(4), 5 + gen.number(8)} : std::vector<std::size_t>{};
            const bool runs = may_run(payload);
            // A packet that may run the board is answered at once, or the board is running: two
            // slices have ended since (a whole one after it took the packet) and it goes on.
            const unsigned slices = served.slices();
            auto r = peer.exchange(frame(payload), cuts, runs ? 0ms : 5000ms);
            const auto running_by = std::chrono::steady_clock::now() + 5s;
            while (runs && !r && served.slices() < slices + 2 && std::chrono::steady_clock::now() < running_by) {
                r = peer.reply(1ms);
            }
            if (!r && runs) {
                // Running: Ctrl-C stops it, and the stop reply comes.
                peer.raw().send("\x03");
                r = peer.reply();
                ASSERT_TRUE(r.has_value()) << "no stop after Ctrl-C, having sent " << payload.substr(0, 80);
                EXPECT_TRUE(stop_reply(*r)) << *r;
                // SIGINT: stopped by the request; another signal: by a point or fault of its own
                // before the request came (which a halted board passes over).
                end_as(name, r->starts_with("T02") ? "ran, stopped on request" : "ran, stopped by itself");
                continue;
            }
            ASSERT_TRUE(r.has_value()) << "no answer to " << sim::gdb::to_hex(payload.substr(0, 80)) << " after " << history;
            history += "\n" + name + " " + payload.substr(0, 60) + " -> " + r->substr(0, 40);
            if (payload == "QStartNoAckMode" && *r == "OK") peer.no_acks();
            const std::string ending = runs && stop_reply(*r) ? "stopped at once (fault, point or step)"
                                       : stop_reply(*r)       ? "stop reply"
                                       : r->empty()           ? "empty (not supported)"
                                       : (*r)[0] == 'E'       ? "refused (" + r->substr(0, 3) + ")"
                                                              : "answered";
            end_as(name, ending);
        }
        if (connection % 3 == 0) {
            peer.raw().send(frame("D"));
            const auto r = peer.reply();
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, "OK");
            end_as("detach", "answered OK");
        }
    }
    // Still served, and not stopped by any of it.
    const std::unique_ptr<Peer> last = take_connection();
    ASSERT_TRUE(last);
    const auto regs = last->exchange(frame("g"));
    ASSERT_TRUE(regs.has_value());
    EXPECT_EQ(regs->size(), 8 * sim::gdb::kRegisters.size());
    EXPECT_FALSE(served.ended());
    const std::size_t grown = resident() > resident_before ? resident() - resident_before : 0;

    int total = 0;
    for (const auto& [kind, endings] : tally) {
        for (const auto& [ending, count] : endings) {
            std::printf("[ measure  ] %-40s %-36s %5d\n", kind.c_str(), ending.c_str(), count);
            total += count;
        }
    }
    std::printf("[ measure  ] %d packets and clients in all; resident memory grew by %.1f MB\n", total,
                static_cast<double>(grown) / 1e6);
    EXPECT_LT(grown, std::size_t{256} << 20);
}

}  // namespace
