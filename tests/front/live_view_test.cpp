// The live view against other pages and careless clients: only the page itself drives the
// board (its host, its origin and its per-run token), no command from the page writes a file,
// the port is its own, and neither many event streams nor slow clients starve the page, /state
// or the commands.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/program.h"

namespace {

using namespace front_test;
using Clock = std::chrono::steady_clock;

// One TCP connection to the live view, spoken to byte by byte.
class Connection {
public:
    explicit Connection(unsigned port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<std::uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    ~Connection() {
        if (fd_ >= 0) close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return connected_; }
    // Whether the peer has closed the connection (as far as read so far).
    bool closed() const { return closed_; }
    void send_text(const std::string& text) const {
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    // Reads until `done(everything read)` holds, the peer closes, or `limit` passes.
    std::string read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (!done(in_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
            char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            in_.append(buffer, static_cast<std::size_t>(n));
        }
        return in_;
    }

private:
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::string in_;
};

// A whole response to one request: its status (0 if none came within the limit) and body.
struct Response {
    int status = 0;
    std::string body;
};

Response request(unsigned port, const std::string& head, const std::string& body = "",
                 std::chrono::milliseconds limit = 5000ms) {
    Connection c(port);
    if (!c.connected()) return {};
    std::string text = head;
    if (!body.empty() || head.starts_with("POST")) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    c.send_text(text + "Connection: close\r\n\r\n" + body);
    const std::string got = c.read_until([](const std::string&) { return false; }, limit);
    Response r;
    std::smatch m;
    if (std::regex_search(got, m, std::regex("^HTTP/1\\.1 (\\d{3})"))) r.status = std::stoi(m[1]);
    if (const auto at = got.find("\r\n\r\n"); at != std::string::npos) r.body = got.substr(at + 4);
    return r;
}

// How long the server here waits on a client: far above what a request sent at once needs, far
// below the default, so that each client that stalls ends soon. A kept-alive connection without
// a request is closed after a whole second.
constexpr auto kClientWait = 200ms;
constexpr auto kIdle = 1s;

// A simulator with the live view on a free port, paced, until the test ends it.
class LiveViewRun : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QELVANO_LIVE_WAIT_MS", std::to_string(kClientWait.count()).c_str(), 1);
        sim_ = std::make_unique<Program>(QELVANO_SIM, std::vector<std::string>{"--live", "0", QELVANO_ELF});
        ::unsetenv("QELVANO_LIVE_WAIT_MS");
        ASSERT_TRUE(sim_->read_until([](const std::string& out) { return out.find("/\n") != std::string::npos; }))
            << sim_->err();
        std::smatch m;
        const std::string first = sim_->out();
        ASSERT_TRUE(std::regex_search(first, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)/")));
        port_ = static_cast<unsigned>(std::stoul(m[1]));
        host_ = "127.0.0.1:" + std::to_string(port_);
        const Response page = get("/");
        ASSERT_EQ(page.status, 200);
        ASSERT_TRUE(std::regex_search(page.body, m, std::regex("name=\"qelvano-token\" content=\"([0-9a-f]{32})\"")));
        token_ = m[1];
        // The firmware up: the menu on the screen.
        ASSERT_TRUE(until([&] { return picture() == "0"; }, 10s)) << get("/state").body;
    }
    void TearDown() override {
        if (!sim_) return;
        sim_->signal(SIGTERM);
        EXPECT_TRUE(sim_->wait(10s).has_value());
    }

    Response get(const std::string& path, const std::string& host = "") const {
        return request(port_, "GET " + path + " HTTP/1.1\r\nHost: " + (host.empty() ? host_ : host) + "\r\n");
    }
    Response command(const std::string& line, const std::string& headers) const {
        return request(port_, "POST /command HTTP/1.1\r\n" + headers, line);
    }
    Response from_page(const std::string& line) const {
        return command(line, "Host: " + host_ + "\r\nOrigin: http://" + host_ + "\r\nX-Qelvano-Token: " + token_ + "\r\n");
    }
    // The picture /state reports ("null" before the first).
    std::string picture() const {
        std::smatch m;
        const std::string state = get("/state").body;
        return std::regex_search(state, m, std::regex("\"picture\":(\\w+)")) ? std::string(m[1]) : "";
    }
    static bool until(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (holds()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return holds();
    }

    std::unique_ptr<Program> sim_;
    unsigned port_ = 0;
    std::string host_, token_;
};

TEST_F(LiveViewRun, TakesCommandsOnlyFromItsOwnPage) {
    const std::string token = "X-Qelvano-Token: " + token_ + "\r\n";
    const std::string wrong_token = "X-Qelvano-Token: " + std::string(32, '0') + "\r\n";
    const std::string own = "Origin: http://" + host_ + "\r\n";
    const std::string host = "Host: " + host_ + "\r\n";
    struct Case {
        const char* what;
        std::string headers;
    };
    const Case refused[] = {
        {"no token", host + own},
        {"a wrong token", host + own + wrong_token},
        {"the token cut short", host + own + "X-Qelvano-Token: " + token_.substr(0, 31) + "\r\n"},
        {"another origin", host + "Origin: http://evil.example\r\n" + token},
        {"the same host on another port", host + "Origin: http://127.0.0.1:1\r\n" + token},
        {"https of the same host", host + "Origin: https://" + host_ + "\r\n" + token},
        {"the origin \"null\"", host + "Origin: null\r\n" + token},
        {"another host (DNS rebinding)", "Host: evil.example:" + std::to_string(port_) + "\r\n" + token},
        {"no host", token},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(command("touch 0 4", c.headers).status, 403);
    }
    // None of them reached the board: the page's own command after them runs with none of
    // them before it (the commands run in the order they came), and the menu is still shown.
    EXPECT_EQ(from_page("status").status, 204);
    ASSERT_TRUE(sim_->read_until([](const std::string& out) { return out.find("> status") != std::string::npos; }))
        << sim_->out();
    EXPECT_EQ(sim_->out().find("> touch"), std::string::npos) << sim_->out();
    EXPECT_EQ(picture(), "0");

    // The page's own request, and a tool's with the token but no browser's Origin.
    EXPECT_EQ(from_page("touch 0 4").status, 204);
    EXPECT_TRUE(until([&] { return picture() == "14"; }, 5s));
    EXPECT_EQ(command("touch 0 0x22", "Host: localhost:" + std::to_string(port_) + "\r\n" + token).status, 204);
}

TEST_F(LiveViewRun, ReadsAnswerOnlyToItsOwnHost) {
    const std::string evil = "evil.example:" + std::to_string(port_);
    for (const char* path : {"/", "/state", "/events", "/screen.png", "/live.js"}) {
        SCOPED_TRACE(path);
        const Response r = get(path, evil);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body.find(token_), std::string::npos);
    }
    EXPECT_EQ(get("/state", "localhost:" + std::to_string(port_)).status, 200);
    EXPECT_EQ(get("/state", "LOCALHOST:" + std::to_string(port_)).status, 200);  // names are not case-sensitive
    EXPECT_EQ(get("/screen.png").status, 200);
}

TEST_F(LiveViewRun, NoCommandFromThePageWritesAFile) {
    const std::string path = ::testing::TempDir() + "qelvano-live-" + std::to_string(getpid()) + ".png";
    unlink(path.c_str());
    EXPECT_EQ(from_page("png " + path).status, 204);
    EXPECT_TRUE(sim_->read_until([](const std::string& out) { return out.find("may not name a file") != std::string::npos; }))
        << sim_->out();
    EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " was written";
    EXPECT_EQ(from_page("status").status, 204);  // other commands still run
}

TEST_F(LiveViewRun, ASecondSimulatorOnTheSamePortIsRefused) {
    const Outcome second = run_sim({"--fast", "--seconds", "1", "--live", std::to_string(port_)});
    EXPECT_EQ(second.status, 2);
    EXPECT_NE(second.err.find("cannot listen on " + host_ + " (in use?"), std::string::npos) << second.err;
    // The first still has the port to itself.
    EXPECT_EQ(get("/state").status, 200);
}

TEST_F(LiveViewRun, ManyEventStreamsAndSlowClientsStarveNothing) {
    const std::string events = "GET /events HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
    std::vector<std::unique_ptr<Connection>> streams;
    for (int n = 0; n < 14; ++n) {
        streams.push_back(std::make_unique<Connection>(port_));
        ASSERT_TRUE(streams.back()->connected());
        streams.back()->send_text(events);
        // Each is taken before the next comes, so that "oldest" is well defined.
        streams.back()->read_until([](const std::string& in) { return in.find("event: state") != std::string::npos; }, 5s);
    }
    // Clients that send part of a request and then nothing, and clients that never read.
    std::vector<std::unique_ptr<Connection>> slow;
    for (int n = 0; n < 40; ++n) {
        slow.push_back(std::make_unique<Connection>(port_));
        slow.back()->send_text(n % 2 ? "GET /state HTTP/1.1\r\nHost: " : "GET /events HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
    }
    // The page, the state and commands answer all the same.
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(get("/").status, 200);
        EXPECT_EQ(get("/state").status, 200);
        EXPECT_EQ(from_page("status").status, 204);
    }
    // The oldest streams were ended and told why; the newest (a client that reads nothing)
    // still hears the board: a state after the one it got when it came, and no end.
    const std::string oldest = streams.front()->read_until(
        [](const std::string& in) { return in.find("event: closed") != std::string::npos; }, 5s);
    EXPECT_NE(oldest.find("too many live views are open"), std::string::npos);
    const auto states = [](const std::string& in) {
        std::size_t n = 0;
        for (auto at = in.find("event: state"); at != std::string::npos; at = in.find("event: state", at + 1)) ++n;
        return n;
    };
    const std::string newest = slow[38]->read_until([&](const std::string& in) { return states(in) >= 2; }, 5s);
    EXPECT_GE(states(newest), 2u) << newest.substr(0, 200);
    EXPECT_EQ(newest.find("event: closed"), std::string::npos);
    // Slow clients that never finish their request are let go after the read time limit (and
    // the idle time of a connection answered that it is no request).
    const std::string dropped = slow[1]->read_until([](const std::string&) { return false; }, kClientWait + kIdle + 5s);
    EXPECT_TRUE(slow[1]->closed());
    EXPECT_TRUE(dropped.empty() || dropped.starts_with("HTTP/1.1 4")) << dropped;
}

// Seeded random requests: methods, paths, hosts, origins, tokens, bodies and lengths that lie,
// split across writes, some clients vanishing halfway, twenty clients at a time. Each ends in an
// answer or a closed connection within the time limits, and the page answers after them all.
TEST_F(LiveViewRun, RandomRequestsEndInAnAnswerOrAClose) {
    const std::string port = std::to_string(port_);
    std::atomic<unsigned> answered = 0, closed = 0, vanished = 0, accepted = 0, lost = 0;
    const auto client = [&](unsigned seed) {
        std::mt19937 random(seed);
        const auto pick = [&](std::initializer_list<std::string> from) {
            return *(from.begin() + std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random));
        };
        const auto bytes = [&](std::size_t most) {
            std::string out(std::uniform_int_distribution<std::size_t>(0, most)(random), '\0');
            for (char& c : out) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
            return out;
        };
        for (int n = 0; n < 20; ++n) {
            std::string text = pick({"GET", "POST", "PUT", "OPTIONS", "DELETE", "HEAD", "BREW", ""}) + " " +
                               pick({"/", "/command", "/state", "/events", "/screen.png", "/../../etc/passwd", "/%00",
                                     "/" + std::string(3000, 'a'), "*", ""}) +
                               " " + pick({"HTTP/1.1", "HTTP/1.0", "HTTP/9", ""}) + "\r\n";
            text += pick({"Host: " + host_ + "\r\n", "Host: localhost:" + port + "\r\n", "Host: evil.example\r\n",
                          "Host: 127.0.0.1\r\n", "", "Host: " + host_ + "\r\nHost: evil.example\r\n"});
            text += pick({"", "Origin: http://" + host_ + "\r\n", "Origin: http://evil.example\r\n", "Origin: \r\n"});
            text += pick({"", "X-Qelvano-Token: " + token_ + "\r\n", "X-Qelvano-Token: " + bytes(40) + "\r\n"});
            const std::string body = pick({"status", "png /tmp/x.png", "buttons", "wait 1", ""}) + bytes(8);
            text += pick({"Content-Length: " + std::to_string(body.size()) + "\r\n", "Content-Length: 99999999\r\n",
                          "Content-Length: -1\r\n", "Transfer-Encoding: chunked\r\n", ""});
            text += pick({"Connection: close\r\n", ""}) + "\r\n" + body + bytes(4);
            Connection c(port_);
            if (!c.connected()) {
                ++lost;
                continue;
            }
            const bool vanish = random() % 8 == 0;
            // Sent in pieces, as a slow network would.
            for (std::size_t at = 0; at < text.size();) {
                const std::size_t piece = std::uniform_int_distribution<std::size_t>(1, 700)(random);
                c.send_text(text.substr(at, piece));
                at += piece;
                if (vanish && at > text.size() / 2) break;
            }
            if (vanish) {
                ++vanished;
                continue;
            }
            const std::string got = c.read_until(
                [](const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; }, kClientWait + 5s);
            if (got.starts_with("HTTP/1.1 ")) {
                ++answered;
                if (got.starts_with("HTTP/1.1 204")) ++accepted;
            } else if (c.closed()) {
                ++closed;
            } else {
                ++lost;  // neither answered nor closed within the limit
            }
        }
    };
    std::vector<std::thread> clients;
    for (unsigned seed = 1; seed <= 20; ++seed) clients.emplace_back(client, seed);
    for (auto& t : clients) t.join();
    std::printf("random requests: %u answered (%u commands taken), %u closed unanswered, %u clients vanished\n",
                answered.load(), accepted.load(), closed.load(), vanished.load());
    EXPECT_EQ(lost.load(), 0u);
    EXPECT_EQ(answered + closed + vanished, 400u);
    EXPECT_EQ(get("/state").status, 200);
    EXPECT_EQ(from_page("status").status, 204);
}

// The time a client may keep the server waiting, when set in the environment, is whole
// milliseconds from 1 to 60000; anything else ends the run before it starts, and says why.
TEST(LiveViewClientWait, AValueThatIsNoTimeLimitIsRefused) {
    for (const std::string bad : {"", "0", "-300", "60001", "1.5", "300ms", "99999999999999999999"}) {
        SCOPED_TRACE("\"" + bad + "\"");
        ::setenv("QELVANO_LIVE_WAIT_MS", bad.c_str(), 1);
        const Outcome run = run_sim({"--fast", "--seconds", "0.1", "--live", "0"});
        ::unsetenv("QELVANO_LIVE_WAIT_MS");
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "qelvano-sim: QELVANO_LIVE_WAIT_MS: \"" + bad +
                               "\" is no time limit; allowed: whole milliseconds from 1 to 60000\n");
        EXPECT_EQ(run.out, "");
    }
}

TEST(LiveViewHalted, ThePageShowsTheBoardHaltedWhileTheDebuggerHoldsIt) {
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held at the reset vector" : "running");
        std::vector<std::string> args = {"--live", "0"};
        if (held) args.insert(args.end(), {"--gdb", "0", "--gdb-halt"});
        args.push_back(QELVANO_ELF);
        Program sim(QELVANO_SIM, args);
        ASSERT_TRUE(sim.read_until([](const std::string& out) { return out.find("/\n") != std::string::npos; }));
        std::smatch m;
        const std::string out = sim.out();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)/")));
        const unsigned port = static_cast<unsigned>(std::stoul(m[1]));
        // The state as the page hears it once the board is held or has run: the one the live
        // view is made with says neither.
        Response state;
        const auto end = Clock::now() + 5s;
        do {
            state = request(port, "GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
            const bool shown = held ? state.body.find("\"halted\":true") != std::string::npos
                                    : std::regex_search(state.body, std::regex("\"time\":([1-9]|0\\.[1-9])"));
            if (shown) break;
            std::this_thread::sleep_for(20ms);
        } while (Clock::now() < end);
        ASSERT_EQ(state.status, 200);
        EXPECT_NE(state.body.find(held ? "\"halted\":true" : "\"halted\":false"), std::string::npos) << state.body;
        if (held) {
            EXPECT_NE(state.body.find("\"time\":0.0"), std::string::npos) << state.body;
        }
        sim.signal(SIGTERM);
        EXPECT_TRUE(sim.wait(10s).has_value());
    }
}

}  // namespace
