// One GDB client's conversation with a target: the remote serial protocol in all-stop mode
// with one thread. It reads the client's bytes, answers each packet, and keeps whether the
// client wants the target to run; whoever runs the target reports how a run ended with
// stopped(). A packet it does not know gets the empty reply, a malformed one "E16", a memory
// access that fails "E0E"; none of them changes the target.
//
// Packets: ? g G p P m M X c C s S vCont vCont? vFlashErase vFlashWrite vFlashDone D k vKill H
// T Z0..Z4 z0..z4, and the queries
// qSupported (PacketSize, qXfer:features:read, qXfer:memory-map:read, QStartNoAckMode,
// vContSupported, swbreak, hwbreak), qXfer:features:read:target.xml, qXfer:memory-map:read,
// qAttached, qC, qfThreadInfo, qsThreadInfo, qSymbol, qRcmd (monitor), QStartNoAckMode.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/debug/gdb_packet.h"
#include "sim/debug/gdb_target.h"

namespace sim::gdb {

class GdbSession {
public:
    // How the client ended the session, if it did.
    enum class Ending { None, Detached, Killed };

    // The target is halted when a session starts (the connection halts it).
    explicit GdbSession(Target& target);

    // Bytes from the client. What to send back accumulates until take_output().
    void receive(std::string_view bytes);
    std::string take_output();

    // The client has asked the target to run (c, vCont;c) and no stop was reported since.
    bool running() const { return running_; }
    // The target stopped while it ran: sends the stop reply. Ignored unless running().
    void stopped(const Stop& stop);

    Ending ending() const { return ending_; }
    bool acknowledging() const { return acks_; }

    // Largest packet payload that the session accepts and sends (PacketSize in qSupported).
    static constexpr std::size_t kPacketSize = PacketReader::kMaxPayload;

private:
    void handle(const std::string& packet);
    void send(std::string_view payload);
    std::string stop_reply(const Stop& stop);
    void report(const Stop& stop);

    void read_registers();
    void write_registers(std::string_view hex);
    void read_register(std::string_view args);
    void write_register(std::string_view args);
    void read_memory(std::string_view args);
    void write_memory(std::string_view args, bool binary);
    void flash_erase(std::string_view args);
    void flash_write(std::string_view args);
    void point(std::string_view args, bool insert);
    void resume(std::string_view args, bool step, bool with_signal);
    void vcont(std::string_view args);
    void query(const std::string& packet);
    void transfer(std::string_view args);
    void monitor(std::string_view hex);
    void console(const std::string& text);

    Target& target_;
    PacketReader reader_;
    std::vector<PacketReader::Event> events_;
    std::string output_;
    std::string last_sent_;  // resent on a '-'
    bool acks_ = true;
    bool running_ = false;
    Ending ending_ = Ending::None;
    Stop last_stop_;
    bool client_swbreak_ = false;  // the client takes the swbreak and hwbreak stop reasons
    bool client_hwbreak_ = false;
    using PointKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;  // type, address, length
    std::set<PointKey> points_;  // the points this client has set
    std::set<std::uint32_t> software_points_;
    std::set<std::uint32_t> hardware_points_;
};

}  // namespace sim::gdb
