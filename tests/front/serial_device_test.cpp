// The PC port as a serial device, driven by a real client (Debian's socat) over a
// pseudo-terminal and over TCP: the client sees the echo of a touch, sends a show-picture frame,
// and the display's picture changes; the bytes go to the display at the line's pace, and what
// the line cannot take yet waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/board/board.h"
#include "sim/chip/line_record.h"
#include "sim/front/pc_device.h"
#include "support/program.h"

namespace {

using namespace front_test;

constexpr const char* kSocat = "/usr/bin/socat";
const std::string kTouchEcho = "\xAA\x78\x00\x04\xCC\x33\xC3\x3C";  // key report group 0 code 4
const std::string kShowFive = "\xAA\x70\x05\xCC\x33\xC3\x3C";

// The last JSON line of `out` whose kind is `kind` and whose text holds `words`.
nlohmann::json event_in(const std::string& out, const std::string& kind, const std::string& words) {
    nlohmann::json found;
    for (const auto& line : lines_of(out)) {
        if (!nlohmann::json::accept(line)) continue;
        auto j = nlohmann::json::parse(line);
        if (j["kind"] == kind && j["text"].get<std::string>().find(words) != std::string::npos) found = j;
    }
    return found;
}

struct DeviceCase {
    const char* choice;
    // socat's address for the device the simulator named.
    std::string (*address)(const std::string& where);
};

TEST(PcDevice, ARealClientSeesTheEchoAndDrivesTheDisplay) {
    ASSERT_EQ(access(kSocat, X_OK), 0) << "socat is missing: run tools/install-deps";
    const std::vector<DeviceCase> cases = {
        {"pty", [](const std::string& where) { return where + ",raw,echo=0"; }},
        {"tcp:0", [](const std::string& where) { return "TCP:" + where; }},
    };
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.choice);
        Program sim(QELVANO_SIM, {"--events", "json", "--seconds", "20", "--pc", c.choice, QELVANO_ELF});
        ASSERT_TRUE(sim.read_until([](const std::string& out) {
            return out.find("\"pc_port\"") != std::string::npos;
        })) << sim.err();
        const std::string where = event_in(sim.out(), "note", "PC port")["pc_port"];

        Program client(kSocat, {"-", c.address(where)});
        if (std::string(c.choice) != "pty") {
            ASSERT_TRUE(sim.read_until(
                [](const std::string& out) { return out.find("a client connected") != std::string::npos; }));
        }
        // The touch once the client is there (the pseudo-terminal keeps what comes before).
        sim.write("touch 0 4\n");
        ASSERT_TRUE(client.read_until([](const std::string& out) {
            return out.find(kTouchEcho) != std::string::npos;
        })) << "the client saw: "
            << client.out() << client.err();
        client.write(kShowFive);
        ASSERT_TRUE(sim.read_until([](const std::string& out) {
            return out.find("board -> display: AA 70 05 CC 33 C3 3C  show picture 5") != std::string::npos;
        })) << sim.out().substr(sim.out().size() > 2000 ? sim.out().size() - 2000 : 0);

        // The PC's bytes went to the display back to back at the line's pace: 7 characters of
        // 10 bits at 112680 baud from the first one's start to the last one's end.
        const auto frame = event_in(sim.out(), "frame", "board -> display: AA 70 05");
        const double span = frame["time"].get<double>() - frame["start"].get<double>();
        EXPECT_NEAR(span, 7 * 10 / 112680.0, 2e-5);

        if (std::string(c.choice) != "pty") {
            // The run goes on after the client has left.
            client.close_input();
            ASSERT_TRUE(client.wait(10s));
            ASSERT_TRUE(
                sim.read_until([](const std::string& out) { return out.find("left") != std::string::npos; }));
        }
        sim.signal(SIGINT);
        const auto status = sim.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << sim.err();
        const auto last = nlohmann::json::parse(lines_of(sim.out()).back());
        EXPECT_EQ(last["kind"], "status");
        EXPECT_EQ(last["picture"], 5);
    }
}

}  // namespace

namespace {

// A client that writes far more than the line takes at once: the device holds the rest back
// (the operating system keeps it), and every byte reaches the line, back to back.
TEST(PcDevice, BytesBeyondWhatTheLineTakesWaitAndNoneIsDropped) {
    sim::Board board;
    sim::LineRecord record(board.uart0());
    board.load(QELVANO_ELF);
    board.run_for(sim::milliseconds(150));  // the firmware has programmed UART0
    sim::PcDevice device("tcp:0", board);
    const std::string& where = device.where();
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(where.substr(where.find(':') + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    constexpr std::size_t kBytes = 12'000;
    const std::string burst(kBytes, '\x55');  // no frame head: the bridge passes the bytes on
    ASSERT_EQ(send(client, burst.data(), burst.size(), 0), static_cast<ssize_t>(kBytes));

    const auto from_pc = [&] {
        std::vector<sim::Uart::LineByte> bytes;
        for (const auto& b : record.traffic()) {
            if (!b.from_board) bytes.push_back(b);
        }
        return bytes;
    };
    std::size_t most_waiting = 0;
    for (int slice = 0; slice < 200 && from_pc().size() < kBytes; ++slice) {
        device.poll();
        most_waiting = std::max(most_waiting, board.uart0().waiting_from_peer());
        board.run_for(sim::milliseconds(10));
    }
    close(client);
    const auto bytes = from_pc();
    ASSERT_EQ(bytes.size(), kBytes) << "bytes were lost between the client and the line";
    EXPECT_LE(most_waiting, sim::PcDevice::kHeld + 1024) << "the device read ahead without bound";
    EXPECT_GT(most_waiting, 0u);
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        ASSERT_EQ(bytes[i].start, bytes[i - 1].end) << "byte " << i << " did not follow at the line's pace";
    }
}

}  // namespace
