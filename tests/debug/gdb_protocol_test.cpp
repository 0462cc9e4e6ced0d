// The remote protocol against a fake target: framing, the packets' replies, running and the
// stop replies, acknowledgements, and the socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "debug/fake_target.h"
#include "sim/debug/gdb_packet.h"
#include "sim/debug/gdb_server.h"
#include "sim/debug/gdb_session.h"
#include "sim/debug/target_description.h"

namespace {

using sim::gdb::GdbSession;
using sim::gdb::PacketReader;
using sim::gdb::Stop;
using testing_support::FakeTarget;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The payloads of the packets in `bytes` (acknowledgements dropped), unescaped.
std::vector<std::string> payloads(const std::string& bytes) {
    PacketReader reader;
    std::vector<PacketReader::Event> events;
    reader.feed(bytes, events);
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.kind == PacketReader::Event::Kind::Packet) out.push_back(*sim::gdb::unescape_binary(e.payload));
        if (e.kind == PacketReader::Event::Kind::BadChecksum) out.push_back("<bad checksum>");
    }
    return out;
}

struct Session : ::testing::Test {
    FakeTarget target;
    GdbSession session{target};

    // Sends one packet; returns the payloads of everything the session sent back.
    std::vector<std::string> exchange(const std::string& packet) {
        session.receive(sim::gdb::frame(packet));
        return payloads(session.take_output());
    }
    // The single reply to `packet`.
    std::string ask(const std::string& packet) {
        const auto r = exchange(packet);
        return r.size() == 1 ? r[0] : "<" + std::to_string(r.size()) + " replies>";
    }
    std::string document(const std::string& object) {
        std::string doc;
        for (int guard = 0; guard < 1000; ++guard) {
            char range[32];
            std::snprintf(range, sizeof range, "%zx,40", doc.size());  // hex: 64 bytes from here
            const std::string r = ask("qXfer:" + object + range);
            if (r.empty() || (r[0] != 'm' && r[0] != 'l')) return "<" + r + ">";
            doc += r.substr(1);
            if (r[0] == 'l') return doc;
        }
        return "<no end>";
    }
};

TEST(GdbPacket, FramesEscapesAndHex) {
    EXPECT_EQ(sim::gdb::frame("OK"), "$OK#9a");
    EXPECT_EQ(sim::gdb::frame(""), "$#00");
    // The reserved characters go as '}' and the character XOR 0x20; the checksum covers that.
    const std::string escaped = "a}\x03" "b}\x04" "c}]d}\x0a";
    char sum[3];
    std::snprintf(sum, sizeof sum, "%02x", sim::gdb::checksum(escaped));
    EXPECT_EQ(sim::gdb::frame("a#b$c}d*"), "$" + escaped + "#" + sum);
    EXPECT_EQ(sim::gdb::unescape_binary(sim::gdb::escape_binary("#$}*plain")), "#$}*plain");
    EXPECT_FALSE(sim::gdb::unescape_binary("ab}").has_value());
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(sim::gdb::from_hex("00fFa5", bytes));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0xFF, 0xA5}));
    EXPECT_FALSE(sim::gdb::from_hex("abc", bytes));
    EXPECT_FALSE(sim::gdb::from_hex("zz", bytes));
    EXPECT_EQ(sim::gdb::word_hex(0x12345678), "78563412");
    std::uint32_t v = 0;
    EXPECT_TRUE(sim::gdb::parse_number("DeadBeef", v));
    EXPECT_EQ(v, 0xDEADBEEFu);
    EXPECT_FALSE(sim::gdb::parse_number("123456789", v));
    EXPECT_FALSE(sim::gdb::parse_number("", v));
    EXPECT_FALSE(sim::gdb::parse_number("12x", v));
}

TEST(GdbPacket, ReaderSplitsTheClientsBytes) {
    using K = PacketReader::Event::Kind;
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<K> kinds;
        std::vector<std::string> packets;
    };
    const std::vector<Case> cases = {
        {"one packet", "$g#67", {K::Packet}, {"g"}},
        {"acks and an interrupt", "+-\x03", {K::Ack, K::Nack, K::Interrupt}, {}},
        {"wrong checksum", "$g#68", {K::BadChecksum}, {}},
        {"checksum not hex", "$g#zz", {K::BadChecksum}, {}},
        {"noise before and between", "xx$g#67yy$?#3f", {K::Packet, K::Packet}, {"g", "?"}},
        {"a start inside a packet restarts it", "$m0,$g#67", {K::Packet}, {"g"}},
        {"too long", "$" + std::string(PacketReader::kMaxPayload + 1, 'a') + "#00", {K::BadChecksum}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketReader reader;
        std::vector<PacketReader::Event> events;
        // Byte by byte: a packet may arrive in any number of pieces.
        for (const char b : c.bytes) reader.feed(std::string_view(&b, 1), events);
        std::vector<K> kinds;
        std::vector<std::string> packets;
        for (const auto& e : events) {
            kinds.push_back(e.kind);
            if (e.kind == K::Packet) packets.push_back(e.payload);
        }
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(packets, c.packets);
    }
}

TEST_F(Session, AnswersEachPacket) {
    target.regs[15] = 0x000001A4;
    target.regs[16] = 0x01000000;
    target.ram[0] = 0x11;
    target.ram[1] = 0x22;
    struct Case {
        const char* packet;
        const char* reply;
    };
    const Case cases[] = {
        {"?", "T05" "0f:a4010000;thread:1;"},
        {"pf", "a4010000"},
        {"p10", "00000001"},
        {"p17", "E00"},  // no register 23
        {"pzz", "E16"},
        {"P0=78563412", "OK"},
        {"p0", "78563412"},
        {"P0=1234", "E16"},
        {"m10000000,2", "1122"},
        {"m10000000,0", ""},
        {"m20000000,4", "E0E"},
        {"m100000fe,4", "E0E"},  // runs past the end of RAM
        {"m10000000", "E16"},
        {"mxyz,4", "E16"},
        {"M10000004,2:abcd", "OK"},
        {"m10000004,2", "abcd"},
        {"M10000004,2:abc", "E16"},
        {"M10000004,1:abcd", "E16"},
        {"M30000000,1:00", "E0E"},
        {"X10000000,0:", "OK"},
        {"Z1,100,2", "OK"},
        {"z1,100,2", "OK"},
        {"z1,100,2", "OK"},  // no longer set: removing it again is done too
        {"Z2,10000000,0", "E16"},
        {"Z5,100,2", ""},
        {"Z1,100", "E16"},
        {"Hg0", "OK"},
        {"Hc-1", "OK"},
        {"T1", "OK"},
        {"T2", "E01"},
        {"qAttached", "1"},
        {"qC", "QC1"},
        {"qfThreadInfo", "m1"},
        {"qsThreadInfo", "l"},
        {"qSymbol::", "OK"},
        {"vCont?", "vCont;c;C;s;S;t"},
        {"vMustReplyEmpty", ""},
        {"qTStatus", ""},
        {"qXfer:features:read:other.xml:0,10", "E00"},
        {"qXfer:auxv:read::0,10", ""},
        {"!", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packet);
        EXPECT_EQ(ask(c.packet), c.reply);
    }
    EXPECT_EQ(target.regs[0], 0x12345678u);
    EXPECT_TRUE(target.points.empty());
}

TEST_F(Session, ReadsAndWritesAllRegistersAndBinaryMemory) {
    for (unsigned i = 0; i < target.regs.size(); ++i) target.regs[i] = 0x01010101u * i;
    const std::string all = ask("g");
    ASSERT_EQ(all.size(), 8 * sim::gdb::kRegisters.size());
    EXPECT_EQ(all.substr(8 * 22), "16161616");

    std::string changed = all;
    changed.replace(8 * 15, 8, "00020000");
    EXPECT_EQ(ask("G" + changed), "OK");
    EXPECT_EQ(target.regs[15], 0x200u);
    EXPECT_EQ(target.regs[14], 0x0E0E0E0Eu);
    EXPECT_EQ(ask("G123"), "E16");

    // X carries raw bytes; the four that the framing reserves arrive escaped.
    const std::string data("\x23\x24\x7d\x2a\x00\xff", 6);
    EXPECT_EQ(ask("X10000010,6:" + data), "OK");  // frame() escapes them
    EXPECT_EQ(std::string(target.ram.begin() + 16, target.ram.begin() + 22), data);
    EXPECT_EQ(ask("X10000010,6:ab"), "E16");
}

// GDB's load: erases and writes are staged and reach flash together at vFlashDone; a range
// that is not flash, or an erase of part of a block, is refused with nothing staged.
TEST_F(Session, StagesFlashEraseAndWriteUntilDone) {
    std::fill(target.flash.begin(), target.flash.end(), std::uint8_t{0x5A});
    EXPECT_EQ(ask("vFlashErase:10,20"), "OK");
    const std::string data("\x23\x7d\x00\xff\x11", 5);  // frame() escapes the first two
    EXPECT_EQ(ask("vFlashWrite:12:" + data), "OK");
    EXPECT_EQ(target.flash[0x12], 0x5A);  // not before vFlashDone
    EXPECT_EQ(target.flash_applied, 0);

    struct Refused {
        const char* packet;
        const char* reply;
    };
    const Refused refused[] = {
        {"vFlashErase:8,10", "E0E"},         // not on a block boundary
        {"vFlashErase:30,20", "E0E"},        // beyond the end of flash
        {"vFlashErase:10", "E16"},           // no length
        {"vFlashWrite:3e:abc", "E.memtype"},  // runs past the end of flash
        {"vFlashWrite:10000000:a", "E.memtype"},  // RAM is not flash
        {"vFlashWrite:zz:a", "E16"},
        {"vFlashWrite:10", "E16"},           // no data
    };
    for (const Refused& r : refused) EXPECT_EQ(ask(r.packet), r.reply) << r.packet;

    EXPECT_EQ(ask("vFlashDone"), "OK");
    EXPECT_EQ(target.flash_applied, 1);
    const std::vector<std::uint8_t> expected = {0x5A, 0xFF, 0xFF, 0x23, 0x7D, 0x00, 0xFF, 0x11, 0xFF};
    EXPECT_EQ(std::vector<std::uint8_t>(target.flash.begin() + 0x0F, target.flash.begin() + 0x18), expected);
    EXPECT_EQ(target.flash[0x2F], 0xFF);  // the whole erased range, and no further
    EXPECT_EQ(target.flash[0x30], 0x5A);

    // A load that its client left unfinished is dropped when the next client's session starts.
    EXPECT_EQ(ask("vFlashErase:0,10"), "OK");
    GdbSession next{target};
    next.receive(sim::gdb::frame("vFlashDone"));
    EXPECT_EQ(target.flash[0x0], 0x5A);
    EXPECT_EQ(target.flash_applied, 2);
}

TEST_F(Session, OffersTheDescriptionAndTheMemoryMap) {
    const std::string features = ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386");
    EXPECT_THAT(features, HasSubstr("PacketSize=4000"));
    EXPECT_THAT(features, HasSubstr("qXfer:features:read+"));
    EXPECT_THAT(features, HasSubstr("qXfer:memory-map:read+"));
    EXPECT_THAT(features, HasSubstr("QStartNoAckMode+"));

    const std::string xml = document("features:read:target.xml:");
    EXPECT_EQ(xml, sim::gdb::target_xml());
    EXPECT_THAT(xml, HasSubstr("<feature name=\"org.gnu.gdb.arm.m-profile\">"));
    for (const auto& r : sim::gdb::kRegisters) {
        EXPECT_THAT(xml, HasSubstr("name=\"" + std::string(r.name) + "\" bitsize=\"32\""));
    }
    const std::string map = document("memory-map:read::");
    EXPECT_THAT(map, HasSubstr("<memory type=\"flash\" start=\"0x0\" length=\"0x40\">"));
    EXPECT_THAT(map, HasSubstr("<property name=\"blocksize\">0x10</property>"));
    EXPECT_THAT(map, HasSubstr("<memory type=\"ram\" start=\"0x10000000\" length=\"0x100\"/>"));
    EXPECT_EQ(ask("qXfer:features:read:target.xml:100000,10"), "l");
    EXPECT_EQ(ask("qXfer:features:read:target.xml:0"), "E16");
}

TEST_F(Session, RunsUntilTheTargetStopsAndSaysWhy) {
    ASSERT_EQ(ask("qSupported:swbreak+;hwbreak+"), ask("qSupported:swbreak+;hwbreak+"));
    target.regs[15] = 0x100;
    ASSERT_EQ(ask("Z1,100,2"), "OK");
    ASSERT_EQ(ask("Z0,10000020,2"), "OK");

    struct Case {
        const char* name;
        const char* resume;
        Stop stop;
        std::uint32_t pc;
        std::vector<std::string> replies;
    };
    Stop breakpoint;
    breakpoint.kind = Stop::Kind::Breakpoint;
    Stop watch;
    watch.kind = Stop::Kind::Watchpoint;
    watch.watch = sim::gdb::PointKind::WatchAccess;
    watch.data_address = 0x10000044;
    Stop fault;
    fault.kind = Stop::Kind::Fault;
    fault.message = "write to flash";
    Stop exited;
    exited.kind = Stop::Kind::Exited;
    const std::vector<Case> cases = {
        {"hardware breakpoint", "c", breakpoint, 0x100, {"T050f:00010000;hwbreak:;thread:1;"}},
        {"software breakpoint", "vCont;c:1", breakpoint, 0x10000020, {"T050f:20000010;swbreak:;thread:1;"}},
        {"watchpoint", "C05", watch, 0x10000020, {"T050f:20000010;awatch:10000044;thread:1;"}},
        {"fault: the message first", "c200", fault, 0x200,
         {"O" + sim::gdb::to_hex("write to flash\n"), "T0b0f:00020000;thread:1;"}},
        {"time ran out", "vCont;c", exited, 0x200, {"W00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(exchange(c.resume).empty());
        EXPECT_TRUE(session.running());
        target.regs[15] = c.pc;
        session.stopped(c.stop);
        EXPECT_FALSE(session.running());
        EXPECT_EQ(payloads(session.take_output()), c.replies);
        EXPECT_EQ(ask("?"), c.replies.back());
    }
    // A resume address is where the run starts.
    ASSERT_TRUE(exchange("c200").empty());
    EXPECT_EQ(target.regs[15], 0x200u);
    // Ctrl-C while it runs: halted with SIGINT; while halted it means nothing.
    session.receive("\x03");
    EXPECT_FALSE(session.running());
    EXPECT_EQ(payloads(session.take_output()), (std::vector<std::string>{"T020f:00020000;thread:1;"}));
    session.receive("\x03");
    EXPECT_TRUE(session.take_output().empty());
    // A stop reported while halted is not sent.
    session.stopped(breakpoint);
    EXPECT_TRUE(session.take_output().empty());
}

// A packet may come twice (its reply lost): a point inserted twice is set once, and a
// removal of one that is not set is done, for every kind of point.
TEST_F(Session, InsertsAndRemovesOfPointsAreIdempotent) {
    for (const std::string type : {"0", "1", "2", "3", "4"}) {
        SCOPED_TRACE(type);
        const std::string point = type + ",10000040,2";
        EXPECT_EQ(ask("Z" + point), "OK");
        EXPECT_EQ(ask("Z" + point), "OK");
        EXPECT_EQ(target.points.size(), 1u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(ask("z" + point), "OK");
        EXPECT_TRUE(target.points.empty());
        EXPECT_EQ(ask("z" + point), "OK");
    }
    // A watchpoint of another length or kind is another point; both go with their own removal.
    ASSERT_EQ(ask("Z2,10000040,2"), "OK");
    ASSERT_EQ(ask("Z2,10000040,4"), "OK");
    ASSERT_EQ(ask("Z3,10000040,4"), "OK");
    EXPECT_EQ(target.points.size(), 3u);
    ASSERT_EQ(ask("z2,10000040,4"), "OK");
    ASSERT_EQ(ask("z2,10000040,4"), "OK");
    EXPECT_EQ(target.points.size(), 2u);
}

TEST_F(Session, StepsOneInstructionAtATime) {
    target.regs[15] = 0x100;
    EXPECT_EQ(ask("s"), "T050f:02010000;thread:1;");
    EXPECT_EQ(ask("vCont;s:1;c"), "T050f:04010000;thread:1;");
    EXPECT_EQ(ask("vCont;s:p1.-1"), "T050f:06010000;thread:1;");
    EXPECT_EQ(ask("S05;200"), "T050f:02020000;thread:1;");
    EXPECT_EQ(target.steps, 4);
    EXPECT_FALSE(session.running());
    // A step onto a watched access stops there.
    target.regs[0] = FakeTarget::kRam + 4;
    ASSERT_EQ(ask("Z2,10000004,1"), "OK");
    EXPECT_EQ(ask("s"), "T050f:02020000;watch:10000004;thread:1;");
    // An action for another thread only: nothing to do.
    EXPECT_EQ(ask("vCont;s:2"), "E16");
    EXPECT_EQ(ask("vCont;x"), "E16");
}

TEST_F(Session, PassesMonitorCommandsOn) {
    const auto ok = exchange("qRcmd," + sim::gdb::to_hex("echo board is fine"));
    EXPECT_EQ(ok, (std::vector<std::string>{"O" + sim::gdb::to_hex("board is fine\n"), "OK"}));
    const auto unknown = exchange("qRcmd," + sim::gdb::to_hex("frobnicate"));
    EXPECT_EQ(unknown, (std::vector<std::string>{"O" + sim::gdb::to_hex("unknown command: frobnicate\n"), "E01"}));
    // Long output comes in several console packets.
    const auto long_output = exchange("qRcmd," + sim::gdb::to_hex("echo " + std::string(600, 'x')));
    ASSERT_EQ(long_output.size(), 4u);
    EXPECT_EQ(long_output.back(), "OK");
    EXPECT_EQ(ask("qRcmd,zz"), "E16");
}

TEST_F(Session, AcknowledgesUntilNoAckMode) {
    session.receive("$g#68");  // a wrong checksum: '-', so the client sends it again
    EXPECT_EQ(session.take_output(), "-");
    session.receive("$?#3f");
    const std::string reply = session.take_output();
    EXPECT_THAT(reply, StartsWith("+$T05"));
    session.receive("-");  // the client did not get it: the same again
    EXPECT_EQ(session.take_output(), reply.substr(1));
    session.receive(sim::gdb::frame("QStartNoAckMode"));
    EXPECT_EQ(session.take_output(), "+$OK#9a");
    EXPECT_FALSE(session.acknowledging());
    session.receive("$?#3f");
    EXPECT_THAT(session.take_output(), StartsWith("$T05"));
    session.receive("$g#68");
    EXPECT_EQ(session.take_output(), "");
}

TEST_F(Session, DetachClearsThePointsAndKillEnds) {
    ASSERT_EQ(ask("Z1,100,2"), "OK");
    ASSERT_EQ(ask("Z4,10000000,4"), "OK");
    EXPECT_EQ(ask("D;1"), "OK");
    EXPECT_EQ(session.ending(), GdbSession::Ending::Detached);
    EXPECT_TRUE(target.points.empty());

    GdbSession other(target);
    other.receive(sim::gdb::frame("Z1,100,2"));
    other.receive(sim::gdb::frame("c"));
    other.receive(sim::gdb::frame("k"));
    EXPECT_EQ(other.ending(), GdbSession::Ending::Killed);
    EXPECT_FALSE(other.running());
    EXPECT_TRUE(target.points.empty());
}

// A client on a real socket: connects, asks, goes away.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // What arrived within `ms`.
    std::string read(sim::gdb::GdbServer& server, int ms = 200) {
        std::string got;
        for (int i = 0; i < ms / 10; ++i) {
            server.poll(10);
            pollfd p{fd_, POLLIN, 0};
            while (::poll(&p, 1, 0) > 0) {
                char b[4096];
                const ssize_t n = ::recv(fd_, b, sizeof b, 0);
                if (n <= 0) return got;
                got.append(b, static_cast<std::size_t>(n));
            }
            if (!got.empty() && got.find('#') != std::string::npos && got.size() >= got.rfind('#') + 3) return got;
        }
        return got;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

TEST(GdbServer, ServesOneClientAtATimeOverTcp) {
    FakeTarget target;
    sim::gdb::GdbServer server(target, 0);
    ASSERT_NE(server.port(), 0);
    EXPECT_FALSE(server.connected());

    Client gdb(server.port());
    ASSERT_TRUE(gdb.connected());
    ASSERT_TRUE(gdb.send("$?#3f"));
    EXPECT_EQ(payloads(gdb.read(server)), (std::vector<std::string>{"T050f:00000000;thread:1;"}));
    EXPECT_TRUE(server.connected());
    EXPECT_TRUE(server.halted());

    // A second client is turned away while the first is there.
    Client second(server.port());
    server.poll(50);
    second.send("$?#3f");
    EXPECT_EQ(gdb.read(server, 50), "");

    // Malformed bytes do not stop the server.
    gdb.send("$m#zz");
    EXPECT_EQ(gdb.read(server), "-");
    gdb.send(sim::gdb::frame("Z1,100,2"));
    EXPECT_EQ(payloads(gdb.read(server)), (std::vector<std::string>{"OK"}));
    gdb.send(sim::gdb::frame("c"));
    server.poll(50);
    EXPECT_FALSE(server.halted());
    Stop stop;
    stop.kind = Stop::Kind::Breakpoint;
    server.stopped(stop);
    EXPECT_EQ(payloads(gdb.read(server)), (std::vector<std::string>{"T050f:00000000;thread:1;"}));

    // The connection drops: the points go and the board is free to run.
    gdb.close();
    for (int i = 0; i < 20 && server.connected(); ++i) server.poll(10);
    EXPECT_FALSE(server.connected());
    EXPECT_EQ(server.ending(), sim::gdb::GdbServer::Ending::Dropped);
    EXPECT_TRUE(target.points.empty());
    EXPECT_FALSE(server.halted());

    // The next client is served.
    Client again(server.port());
    again.send("$qC#b4");
    EXPECT_EQ(payloads(again.read(server)), (std::vector<std::string>{"QC1"}));
    EXPECT_EQ(server.ending(), sim::gdb::GdbServer::Ending::None);
}

}  // namespace
