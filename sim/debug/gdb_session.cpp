/*
 * Turns the client's packets into calls on the Target and queues framed replies in output_.
 * receive() feeds the packet reader and passes each packet to handle(), which dispatches on its
 * first letter, and the handlers answer through send(). A continue gets no reply at first: it sets
 * running_, and the stop reply follows when stopped() is called or an interrupt arrives. Steps run
 * inside the call and report at once. The caller has to collect take_output() after receive() or
 * stopped(), and look at ending() once it has done so.
 */
#include "sim/debug/gdb_session.h"

#include <algorithm>
#include <cstdio>

#include "sim/debug/target_description.h"

namespace sim::gdb {

namespace {

constexpr std::string_view kMalformed = "E16";  // EINVAL
constexpr std::string_view kNoAccess = "E0E";   // EFAULT
constexpr int kSigInt = 2;
constexpr int kSigTrap = 5;
constexpr int kSigSegv = 11;
constexpr std::size_t kConsoleChunk = 256;  // text bytes per 'O' packet

// substr() clamps to the string's length, so a string shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "ADDR,LENGTH" (the rest after them, if any, in `rest`).
bool parse_range(std::string_view args, std::uint32_t& address, std::uint32_t& length, std::string_view* rest) {
    const auto comma = args.find(',');
    if (comma == std::string_view::npos) return false;
    std::string_view tail = args.substr(comma + 1);
    std::string_view len = tail;
    // A caller that passes `rest` requires the colon: "20000000,4:0a0b0c0d" gives the address text
    // "20000000", the length text "4" and the rest "0a0b0c0d". Without `rest`, everything after
    // the comma must parse as the length.
    if (rest) {
        const auto colon = tail.find(':');
        if (colon == std::string_view::npos) return false;
        len = tail.substr(0, colon);
        *rest = tail.substr(colon + 1);
    }
    return parse_number(args.substr(0, comma), address) && parse_number(len, length);
}

// Two lower-case digits with a leading zero, so signal 5 becomes "05"; the mask keeps the text
// within two digits.
std::string hex2(int v) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", v & 0xFF);
    return b;
}

}  // namespace

GdbSession::GdbSession(Target& target) : target_(target) {
    // A '?' before the first run is answered from this: Halted without the interrupt flag gives
    // SIGTRAP, "T05".
    last_stop_.kind = Stop::Kind::Halted;
    // A load that an earlier client did not finish is not this client's to apply.
    target_.flash_abandon();
}

std::string GdbSession::take_output() { return std::exchange(output_, {}); }

void GdbSession::send(std::string_view payload) {
    // Only the newest frame is kept, so after console text followed by "OK" a '-' brings back the
    // "OK" alone.
    last_sent_ = frame(payload);
    output_ += last_sent_;
}

void GdbSession::receive(std::string_view bytes) {
    events_.clear();
    reader_.feed(bytes, events_);
    bool resent = false;  // one resend answers any number of '-' in a row
    for (PacketReader::Event& e : events_) {
        switch (e.kind) {
        case PacketReader::Event::Kind::Packet:
            // The acknowledgement goes into output_ before handle() adds the reply, which is the
            // order the client expects.
            if (acks_) output_ += '+';
            handle(e.payload);
            resent = false;
            break;
        case PacketReader::Event::Kind::BadChecksum:
            if (acks_) output_ += '-';
            break;
        case PacketReader::Event::Kind::Nack:
            // "---" after a reply yields one copy of it, not three. A packet handled in between
            // sets resent back to false, so a '-' after it is answered again.
            if (acks_ && !last_sent_.empty() && !resent) output_ += last_sent_;
            resent = true;
            break;
        case PacketReader::Event::Kind::Ack: break;
        case PacketReader::Event::Kind::Interrupt:
            // An interrupt while the target is halted is ignored, since a stop reply then would
            // answer nothing the client asked.
            if (running_) {
                Stop s;
                s.kind = Stop::Kind::Halted;
                s.interrupt = true;
                stopped(s);
            }
            break;
        }
    }
}

void GdbSession::stopped(const Stop& stop) {
    // Allows one stop reply per run. If an interrupt has already ended the run, a stop that the
    // runner reports afterwards is dropped here.
    if (!running_) return;
    running_ = false;
    report(stop);
}

void GdbSession::report(const Stop& stop) {
    // The text goes first because GDB accepts 'O' packets only while it still waits for the stop
    // reply.
    if ((stop.kind == Stop::Kind::Fault || stop.kind == Stop::Kind::Caught) && !stop.message.empty()) {
        console(stop.message + "\n");
    }
    last_stop_ = stop;
    send(stop_reply(stop));
}

std::string GdbSession::stop_reply(const Stop& stop) {
    // An exit has no signal, PC or thread to report, so it leaves before these are added.
    if (stop.kind == Stop::Kind::Exited) return "W00";
    int signal = kSigTrap;
    // Only a halt the client asked for is SIGINT; other halts, steps, breakpoints and watchpoints
    // stay SIGTRAP, and both kinds of fault become SIGSEGV.
    if (stop.kind == Stop::Kind::Halted && stop.interrupt) signal = kSigInt;
    if (stop.kind == Stop::Kind::Fault || stop.kind == Stop::Kind::Caught) signal = kSigSegv;
    std::string r = "T" + hex2(signal);
    std::uint32_t pc = 0;
    const bool have_pc = target_.read_register(kPcRegister, pc);
    // Sending the PC with the stop spares the client a separate register read. If it cannot be
    // read, the field is left out, and so is the breakpoint reason below, which looks the PC up.
    if (have_pc) r += hex2(static_cast<int>(kPcRegister)) + ":" + word_hex(pc) + ";";
    if (stop.kind == Stop::Kind::Watchpoint) {
        const char* name = stop.watch == PointKind::WatchRead     ? "rwatch"
                           : stop.watch == PointKind::WatchAccess ? "awatch"
                                                                  : "watch";
        char address[16];
        // The address is a plain hex number without leading zeros: a write to 0x20000010 gives
        // "watch:20000010;".
        std::snprintf(address, sizeof address, "%x", static_cast<unsigned>(stop.data_address));
        r += std::string(name) + ":" + address + ";";
    } else if (stop.kind == Stop::Kind::Breakpoint && have_pc) {
        // The reason is named only if qSupported showed that the client takes it; otherwise the
        // reply is a bare SIGTRAP. The sets hold addresses with bit 0 cleared. Where both kinds
        // are set at one address, hardware is named first, provided the client takes hwbreak.
        if (client_hwbreak_ && hardware_points_.count(pc)) r += "hwbreak:;";
        else if (client_swbreak_ && software_points_.count(pc)) r += "swbreak:;";
    }
    return r + "thread:1;";
}

void GdbSession::console(const std::string& text) {
    // 600 bytes go out as chunks of 256, 256 and 88, each byte doubled by the hex coding. Empty
    // text sends nothing.
    for (std::size_t i = 0; i < text.size(); i += kConsoleChunk) {
        send("O" + to_hex(std::string_view(text).substr(i, kConsoleChunk)));
    }
}

void GdbSession::handle(const std::string& packet) {
    if (packet.empty()) {
        send("");
        return;
    }
    const std::string_view args = std::string_view(packet).substr(1);
    switch (packet[0]) {
    case '?': send(stop_reply(last_stop_)); return;
    case 'g': read_registers(); return;
    case 'G': write_registers(args); return;
    case 'p': read_register(args); return;
    case 'P': write_register(args); return;
    case 'm': read_memory(args); return;
    case 'M': write_memory(args, false); return;
    case 'X': write_memory(args, true); return;
    case 'Z': point(args, true); return;
    case 'z': point(args, false); return;
    case 'c': resume(args, false, false); return;
    case 'C': resume(args, false, true); return;
    case 's': resume(args, true, false); return;
    case 'S': resume(args, true, true); return;
    case 'H': send("OK"); return;
    case 'T': send(args == "1" || args == "-1" || args == "p1.1" ? "OK" : "E01"); return;
    case 'D':
        // The target's points and this session's records are cleared together, so neither claims a
        // point the other lacks. ending_ only marks the end: the "OK" is already in output_, and
        // the owner closes after trying to send it.
        target_.clear_points();
        points_.clear();
        software_points_.clear();
        hardware_points_.clear();
        send("OK");
        ending_ = Ending::Detached;
        running_ = false;
        return;
    case 'k':
        // k has no reply in the protocol, unlike vKill below, which is answered with "OK".
        target_.clear_points();
        ending_ = Ending::Killed;
        running_ = false;
        return;
    case 'v':
        if (packet == "vCont?") {
            send("vCont;c;C;s;S;t");
        } else if (starts_with(packet, "vCont;")) {
            vcont(std::string_view(packet).substr(6));
        } else if (starts_with(packet, "vFlashErase:")) {
            flash_erase(std::string_view(packet).substr(12));
        } else if (starts_with(packet, "vFlashWrite:")) {
            flash_write(std::string_view(packet).substr(12));
        } else if (packet == "vFlashDone") {
            send(target_.flash_done() ? "OK" : kNoAccess);
        } else if (starts_with(packet, "vKill")) {
            target_.clear_points();
            send("OK");
            ending_ = Ending::Killed;
        } else {
            send("");  // vMustReplyEmpty and everything else this target does not offer
        }
        return;
    case 'q':
    case 'Q': query(packet); return;
    default: send(""); return;
    }
}

void GdbSession::read_registers() {
    std::string r;
    for (unsigned i = 0; i < kRegisters.size(); ++i) {
        std::uint32_t v = 0;
        if (!target_.read_register(i, v)) {
            // Eight x's take the place of one 32-bit value, so the registers after it keep their
            // positions.
            r += "xxxxxxxx";  // not available
        } else {
            r += word_hex(v);
        }
    }
    send(r);
}

void GdbSession::write_registers(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    // All checks come before the first write, so malformed input changes no register. Fewer
    // registers than the full set are accepted: 8 bytes write registers 0 and 1 and leave the
    // others alone.
    if (!from_hex(hex, bytes) || bytes.size() % 4 != 0 || bytes.size() / 4 > kRegisters.size()) {
        send(kMalformed);
        return;
    }
    for (unsigned i = 0; i < bytes.size() / 4; ++i) {
        // Registers travel low byte first: 78 56 34 12 becomes 0x12345678. The top byte is widened
        // to unsigned before its shift, because as an int a value of 0x80 or more would reach the
        // sign bit.
        const std::uint32_t v = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
                                static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
        target_.write_register(i, v);
    }
    send("OK");
}

void GdbSession::read_register(std::string_view args) {
    std::uint32_t n = 0, v = 0;
    if (!parse_number(args, n)) {
        send(kMalformed);
    } else if (!target_.read_register(n, v)) {
        send("E00");
    } else {
        send(word_hex(v));
    }
}

void GdbSession::write_register(std::string_view args) {
    const auto eq = args.find('=');
    std::uint32_t n = 0;
    std::vector<std::uint8_t> bytes;
    // The missing '=' is tested first, so the substr() calls after it have a valid position.
    if (eq == std::string_view::npos || !parse_number(args.substr(0, eq), n) ||
        !from_hex(args.substr(eq + 1), bytes) || bytes.size() != 4) {
        send(kMalformed);
        return;
    }
    const std::uint32_t v = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    send(target_.write_register(n, v) ? "OK" : "E00");
}

void GdbSession::read_memory(std::string_view args) {
    std::uint32_t address = 0, length = 0;
    // Each byte is answered as two hex digits, so half the packet size is the most that fits in
    // one reply.
    if (!parse_range(args, address, length, nullptr) || length > kPacketSize / 2) {
        send(kMalformed);
        return;
    }
    std::vector<std::uint8_t> data;
    if (!target_.read_memory(address, length, data)) {
        send(kNoAccess);
        return;
    }
    send(to_hex(data.data(), data.size()));
}

void GdbSession::write_memory(std::string_view args, bool binary) {
    std::uint32_t address = 0, length = 0;
    std::string_view rest;
    if (!parse_range(args, address, length, &rest)) {
        send(kMalformed);
        return;
    }
    std::vector<std::uint8_t> data;
    if (binary) {
        const auto raw = unescape_binary(rest);
        if (!raw) {
            send(kMalformed);
            return;
        }
        data.assign(raw->begin(), raw->end());
    } else if (!from_hex(rest, data)) {
        send(kMalformed);
        return;
    }
    // The declared length counts decoded bytes, not characters: "4:0a0b0c0d" matches with 4. A
    // mismatch is refused before the target's memory is touched.
    if (data.size() != length) {
        send(kMalformed);
        return;
    }
    if (length == 0) {  // the client's probe for X
        send("OK");
        return;
    }
    send(target_.write_memory(address, data) ? "OK" : kNoAccess);
}

// "ADDR,LENGTH": whole blocks of flash erased (in the staging copy, until vFlashDone).
void GdbSession::flash_erase(std::string_view args) {
    std::uint32_t address = 0, length = 0;
    if (!parse_range(args, address, length, nullptr)) {
        send(kMalformed);
        return;
    }
    send(target_.flash_erase(address, length) ? "OK" : kNoAccess);
}

// "ADDR:XX...": binary data written into flash (staged like the erases).
void GdbSession::flash_write(std::string_view args) {
    const auto colon = args.find(':');
    std::uint32_t address = 0;
    if (colon == std::string_view::npos || !parse_number(args.substr(0, colon), address)) {
        send(kMalformed);
        return;
    }
    const auto raw = unescape_binary(args.substr(colon + 1));
    if (!raw) {
        send(kMalformed);
        return;
    }
    // The packet carries no length, so the decoded data alone sets how much is written.
    const std::vector<std::uint8_t> data(raw->begin(), raw->end());
    // "E.memtype": the range is not flash, which GDB tells its user as such.
    send(target_.flash_write(address, data) ? "OK" : "E.memtype");
}

void GdbSession::point(std::string_view args, bool insert) {
    // "TYPE,ADDR,KIND" (KIND: a breakpoint's instruction size, a watchpoint's length), and
    // possibly ";cond..." that this target does not evaluate.
    const auto semicolon = args.find(';');
    if (semicolon != std::string_view::npos) args = args.substr(0, semicolon);
    // "2,20000100,4" splits at the first comma into type 2 and a range that parse_range() reads as
    // address and length.
    const auto comma = args.find(',');
    std::uint32_t type = 0, address = 0, length = 0;
    if (comma == std::string_view::npos || !parse_number(args.substr(0, comma), type) ||
        !parse_range(args.substr(comma + 1), address, length, nullptr)) {
        send(kMalformed);
        return;
    }
    // Tested before the cast, so `kind` holds one of the enum's values. The empty reply tells GDB
    // that the type is not offered.
    if (type > static_cast<unsigned>(PointKind::WatchAccess)) {
        send("");  // not supported
        return;
    }
    const auto kind = static_cast<PointKind>(type);
    // Relies on the enum's order: the values from WatchWrite up are the watchpoints. Breakpoints
    // may have any KIND, zero included.
    if (kind >= PointKind::WatchWrite && length == 0) {
        send(kMalformed);
        return;
    }
    // Inserts and removes are idempotent (a packet may come again after a lost reply): a
    // point is set once however often it is inserted, and removing one that is not set is done.
    const bool breakpoint = kind == PointKind::Software || kind == PointKind::Hardware;
    // Breakpoints at 0x08000100 and 0x08000101 share one key, whatever their KIND, while
    // watchpoints on 2 and 4 bytes at one address are two points. The type is part of the key, so
    // a software and a hardware breakpoint can stand at the same address.
    const PointKey key{type, breakpoint ? address & ~1u : address, breakpoint ? 0 : length};
    const bool set = points_.count(key) != 0;
    // Equal means there is nothing to do: an insert of a point already set, or a remove of one
    // that is not.
    if (insert == set) {
        send("OK");
        return;
    }
    // For a watchpoint this binds to the hardware set but is not used, as both uses below are for
    // breakpoints only.
    auto& addresses = kind == PointKind::Software ? software_points_ : hardware_points_;
    if (!insert) {
        target_.remove_point(kind, address, length);
        points_.erase(key);
        if (breakpoint) addresses.erase(address & ~1u);
        send("OK");
        return;
    }
    // The point is recorded only after the target accepts it; otherwise a repeated insert would be
    // answered "OK" with nothing set.
    if (!target_.insert_point(kind, address, length)) {
        send("E01");
        return;
    }
    points_.insert(key);
    if (breakpoint) addresses.insert(address & ~1u);
    send("OK");
}

void GdbSession::resume(std::string_view args, bool step, bool with_signal) {
    // [SIG;][ADDR]: the signal is not delivered (a bare-metal core has none); an address
    // resumes there.
    if (with_signal) {
        const auto semicolon = args.find(';');
        // "05;8000100" leaves "8000100"; "05" alone leaves nothing, and the target goes on from
        // its current PC.
        args = semicolon == std::string_view::npos ? std::string_view{} : args.substr(semicolon + 1);
    }
    if (!args.empty()) {
        std::uint32_t address = 0;
        if (!parse_number(args, address)) {
            send(kMalformed);
            return;
        }
        target_.write_register(kPcRegister, address);
    }
    if (step) {
        // A step is complete when step() returns, so its reply goes now and running_ stays
        // untouched. A continue sends nothing until stopped() is called.
        report(target_.step());
    } else {
        running_ = true;
    }
}

void GdbSession::vcont(std::string_view args) {
    // "ACTION[:THREAD];..." with one thread: the first action that names it or all threads.
    while (!args.empty()) {
        const auto semicolon = args.find(';');
        std::string_view action = args.substr(0, semicolon);
        args = semicolon == std::string_view::npos ? std::string_view{} : args.substr(semicolon + 1);
        const auto colon = action.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view thread = action.substr(colon + 1);
            // "s:2;c" passes over the step, which names another thread, and continues; "s:1;c"
            // steps and never looks at the c.
            if (thread != "1" && thread != "-1" && thread != "p1.1" && thread != "p1.-1") continue;
            action = action.substr(0, colon);
        }
        if (action.empty()) break;
        switch (action[0]) {
        case 'c':
        case 'C': running_ = true; return;
        case 's':
        case 'S': report(target_.step()); return;
        case 't': {
            Stop s;
            s.kind = Stop::Kind::Halted;
            s.interrupt = true;
            // Calls report() itself, since stopped() would send nothing when the target is already
            // halted.
            running_ = false;
            report(s);
            return;
        }
        default: break;
        }
    }
    // Reached when no action applied: the list was empty, an action had no letter, or those given
    // were unknown or for other threads.
    send(kMalformed);
}

void GdbSession::query(const std::string& packet) {
    const std::string_view p = packet;
    if (starts_with(p, "qSupported")) {
        // Both flags are set anew by each qSupported, so a client that leaves a feature out is not
        // sent that stop reason.
        client_swbreak_ = p.find("swbreak+") != std::string_view::npos;
        client_hwbreak_ = p.find("hwbreak+") != std::string_view::npos;
        char size[16];
        std::snprintf(size, sizeof size, "%zx", kPacketSize);
        send(std::string("PacketSize=") + size +
             ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+;swbreak+;hwbreak+");
    } else if (p == "QStartNoAckMode") {
        send("OK");
        // This packet's own '+' is already in output_, written by receive() before handle(). From
        // here on neither '+' nor '-' is sent, and a '-' from the client brings no resend.
        acks_ = false;
    } else if (starts_with(p, "qXfer:")) {
        transfer(p.substr(6));
    } else if (starts_with(p, "qRcmd,")) {
        monitor(p.substr(6));
    } else if (p == "qAttached" || starts_with(p, "qAttached:")) {
        send("1");  // attached to a running board: quitting detaches, the board runs on
    } else if (p == "qC") {
        send("QC1");
    } else if (p == "qfThreadInfo") {
        send("m1");
    } else if (p == "qsThreadInfo") {
        // Ends the list that "m1" began; the only thread was already in it.
        send("l");
    } else if (starts_with(p, "qSymbol")) {
        send("OK");
    } else {
        send("");
    }
}

void GdbSession::transfer(std::string_view args) {
    // "OBJECT:read:ANNEX:OFFSET,LENGTH"
    std::string document;
    std::string_view range;
    // The exact annexes are tested before the general prefixes below, which would otherwise match
    // them and answer "E00". The offsets 25 and 17 are the lengths of the matched prefixes.
    if (starts_with(args, "features:read:target.xml:")) {
        document = target_xml();
        range = args.substr(25);
    } else if (starts_with(args, "memory-map:read::")) {
        document = memory_map_xml(target_.memory_map());
        range = args.substr(17);
    } else if (starts_with(args, "features:read:") || starts_with(args, "memory-map:read:")) {
        send("E00");  // an annex that does not exist
        return;
    } else {
        send("");
        return;
    }
    std::uint32_t offset = 0, length = 0;
    if (!parse_range(range, offset, length, nullptr)) {
        send(kMalformed);
        return;
    }
    // An offset at or past the end gets an empty last chunk, which also keeps substr() below
    // within its range.
    if (offset >= document.size()) {
        send("l");
        return;
    }
    // The reply escapes what it must, so a chunk of `length` bytes may grow; keep it within a
    // packet.
    length = std::min<std::uint32_t>(length, kPacketSize / 2);
    const std::string chunk = document.substr(offset, length);
    // "l" marks the last chunk and "m" says more follows. With 5000 bytes read 2000 at a time, if
    // the cap allows that, offsets 0 and 2000 get "m" and offset 4000 gets "l" with the final
    // 1000.
    send((offset + chunk.size() >= document.size() ? "l" : "m") + chunk);
}

void GdbSession::monitor(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    if (!from_hex(hex, bytes)) {
        send(kMalformed);
        return;
    }
    const std::string command(bytes.begin(), bytes.end());
    std::string out;
    const bool ok = target_.monitor(command, out);
    // Adds a line end so that the client's next output starts on a fresh line; empty output stays
    // empty and sends no console packet.
    if (!out.empty() && out.back() != '\n') out += '\n';
    // Console packets come before the final "OK" or "E01", which ends the command for the client.
    // The text is shown on failure too, as it says what was wrong.
    console(out);
    send(ok ? "OK" : "E01");
}

}  // namespace sim::gdb
