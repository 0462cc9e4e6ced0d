#include "sim/front/live_view.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "sim/display/png.h"
#include "sim/front/http_workers.h"
#include "sim/front/live_assets.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// How often the page hears of the state and looks at the screen, in wall time.
constexpr auto kStateEvery = std::chrono::milliseconds(100);
constexpr auto kScreenEvery = std::chrono::milliseconds(50);
// How many of the latest events a page that connects gets at once, and how many are kept.
constexpr std::size_t kEventsOnConnect = 200;
constexpr std::size_t kEventsKept = 1000;
// What the commands from the page printed: only the latest few are kept for a page that connects
// late (each page shows what came while it was open).
constexpr std::size_t kRepliesKept = 16;
// The largest request body taken: a command line is far shorter.
constexpr std::size_t kMaxBody = 4096;
// A connection with nothing new hears a comment this often, so a closed one is noticed.
constexpr auto kKeepAlive = std::chrono::seconds(1);
// Event streams open at once: a new one past this ends the oldest, which is told why.
constexpr std::size_t kEventClients = 8;
// Connections served at once, each on its own thread; more wait for a thread.
constexpr std::size_t kConnections = 256;
// How long a connection may keep the server waiting for each part of a request, or for the
// client to take what it is sent, and how long an idle kept-alive connection is kept.
constexpr std::chrono::milliseconds kClientWait = std::chrono::seconds(2);
// The header each command carries: the page's token, so that only the page sends commands.
constexpr const char* kTokenHeader = "X-Qelvano-Token";
constexpr std::string_view kTokenMark = "@TOKEN@";

const char* content_type(std::string_view name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

std::string sse(const char* event, const std::string& data) {
    return std::string("event: ") + event + "\ndata: " + data + "\n\n";
}

// A token that a page of another origin cannot guess: 128 bits from the system's random source.
std::string new_token() {
    std::random_device source;
    std::string token;
    for (int n = 0; n < 4; ++n) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
        token += part;
    }
    return token;
}

// Compares in time that does not depend on where the two first differ.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (std::size_t n = 0; n < a.size(); ++n) differ |= static_cast<unsigned char>(a[n] ^ b[n]);
    return differ == 0;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Binds only where no other socket listens: without SO_REUSEPORT, so that a second simulator
// on the same port is refused instead of sharing its requests with the first.
void exclusive_socket(int sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// kClientWait, or QELVANO_LIVE_WAIT_MS (whole milliseconds, 1 to 60000) when it is set: a test
// of clients that stall need not wait the whole default for each of them. Any other value is
// refused, so that a mistyped one is not taken for the default.
std::chrono::milliseconds client_wait() {
    const char* text = std::getenv("QELVANO_LIVE_WAIT_MS");
    if (text == nullptr) return kClientWait;
    char* end = nullptr;
    errno = 0;
    const long ms = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || ms < 1 || ms > 60000) {
        throw std::runtime_error(std::string("QELVANO_LIVE_WAIT_MS: \"") + text +
                                 "\" is no time limit; allowed: whole milliseconds from 1 to 60000");
    }
    return std::chrono::milliseconds(ms);
}

const char* fault_name(Pt1000::Fault f) {
    switch (f) {
        case Pt1000::Fault::open: return "open";
        case Pt1000::Fault::shorted: return "short";
        default: return "ok";
    }
}

}  // namespace

struct LiveView::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::string state = "{}";
    std::uint64_t state_version = 0;
    std::vector<std::uint8_t> png;
    std::uint64_t screen_version = 0;
    std::deque<std::string> events;  // JSON lines, oldest first
    std::uint64_t events_total = 0;  // events ever added; the last one is number events_total
    std::deque<std::string> replies;  // what commands from the page printed, as JSON, oldest first
    std::uint64_t replies_total = 0;
    std::vector<std::string> commands;
    bool stopping = false;
    // The event streams open, oldest first, by number; a stream whose number is gone ends.
    std::deque<std::uint64_t> event_clients;
    std::uint64_t event_clients_total = 0;
};

LiveView::LiveView(Board& board, unsigned port)
    : board_(board), server_(std::make_unique<httplib::Server>()), shared_(std::make_unique<Shared>()), token_(new_token()) {
    const std::chrono::milliseconds wait = client_wait();  // before anything that must be undone
    subscription_ = board_.events().subscribe([this](const Event& e) { new_events_.push_back(e.json_line()); });
    server_->set_payload_max_length(kMaxBody);
    // The listening socket is kept, so that its queue of connections not yet taken can be made
    // longer once it listens.
    int listening = -1;
    server_->set_socket_options([&listening](int sock) {
        exclusive_socket(sock);
        listening = sock;
    });
    server_->new_task_queue = [] { return new HttpWorkers(kConnections); };
    server_->set_read_timeout(wait);
    server_->set_write_timeout(wait);
    // The HTTP library counts the idle time in whole seconds: rounded up, at least one.
    server_->set_keep_alive_timeout(static_cast<time_t>((wait.count() + 999) / 1000));
    serve();
    const int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                                : (server_->bind_to_port("127.0.0.1", static_cast<int>(port)) ? static_cast<int>(port) : -1);
    if (bound <= 0) {
        board_.events().unsubscribe(subscription_);
        throw std::runtime_error("the live view cannot listen on 127.0.0.1:" + std::to_string(port) +
                                 " (in use? choose another: --live PORT, or make run LIVE=PORT)");
    }
    port_ = static_cast<unsigned>(bound);
    // The HTTP library listens with a queue of 5: a burst of clients would wait for the system
    // to try their connections again a second or more later. Listening again sets a longer one.
    if (listening >= 0) ::listen(listening, SOMAXCONN);
    server_->set_socket_options(exclusive_socket);  // holds nothing of this constructor's
    hosts_ = {"127.0.0.1:" + std::to_string(port_), "localhost:" + std::to_string(port_)};
    publish();
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

LiveView::~LiveView() {
    board_.events().unsubscribe(subscription_);
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->changed.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string LiveView::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

bool LiveView::our_host(const httplib::Request& req) const {
    const std::string host = lower(req.get_header_value("Host"));
    return std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end();
}

bool LiveView::our_origin(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;  // not sent by a browser: the token decides
    const std::string origin = lower(req.get_header_value("Origin"));
    return std::any_of(hosts_.begin(), hosts_.end(), [&](const std::string& host) { return origin == "http://" + host; });
}

void LiveView::serve() {
    // Every request names this server as its host: a page of another name that resolves to
    // this machine (DNS rebinding) is told no before it reads the state or the page's token.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (our_host(req)) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("this live view answers only at " + url() + "\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    for (const Asset& asset : live_assets()) {
        const bool page = std::string(asset.name) == "index.html";
        std::string bytes(asset.bytes);
        if (page) {
            if (const auto at = bytes.find(kTokenMark); at != std::string::npos) bytes.replace(at, kTokenMark.size(), token_);
        }
        server_->Get(page ? "/" : "/" + std::string(asset.name), [bytes, page, name = asset.name](const httplib::Request&, httplib::Response& res) {
            if (page) res.set_header("Cache-Control", "no-store");
            res.set_content(bytes, content_type(name));
        });
    }
    server_->Get("/screen.png", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(shared_->mutex);
        res.set_header("Cache-Control", "no-store");
        res.set_content(std::string(shared_->png.begin(), shared_->png.end()), "image/png");
    });
    server_->Get("/state", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(shared_->mutex);
        res.set_header("Cache-Control", "no-store");
        res.set_content(shared_->state, "application/json");
    });
    server_->Post("/command", [this](const httplib::Request& req, httplib::Response& res) {
        if (!our_origin(req) || !same_secret(req.get_header_value(kTokenHeader), token_)) {
            res.status = 403;
            res.set_content("commands are taken only from the live view's own page\n", "text/plain");
            return;
        }
        std::string line = req.body;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.empty() || line.size() > 512 || line.find_first_of("\r\n") != std::string::npos) {
            res.status = 400;
            res.set_content("one command line of at most 512 characters\n", "text/plain");
            return;
        }
        {
            std::lock_guard lock(shared_->mutex);
            shared_->commands.push_back(std::move(line));
        }
        res.status = 204;
    });
    server_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        // What this connection has seen; the first call sends everything current.
        struct Seen {
            std::uint64_t state = 0, screen = 0, events = 0, replies = 0;
            bool started = false;
        };
        auto seen = std::make_shared<Seen>();
        // This stream's number among the open ones; past the bound the oldest is ended.
        std::uint64_t number = 0;
        {
            std::lock_guard lock(shared_->mutex);
            Shared& s = *shared_;
            number = ++s.event_clients_total;
            s.event_clients.push_back(number);
            if (s.event_clients.size() > kEventClients) s.event_clients.pop_front();
        }
        shared_->changed.notify_all();
        const auto open = [this, number] {
            const auto& clients = shared_->event_clients;
            return std::find(clients.begin(), clients.end(), number) != clients.end();
        };
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, seen, open](std::size_t, httplib::DataSink& sink) {
            std::string out;
            {
                std::unique_lock lock(shared_->mutex);
                Shared& s = *shared_;
                const auto fresh = [&] {
                    return s.stopping || !open() || !seen->started || s.state_version != seen->state ||
                           s.screen_version != seen->screen || s.events_total != seen->events ||
                           s.replies_total != seen->replies;
                };
                s.changed.wait_for(lock, kKeepAlive, fresh);
                if (s.stopping) return false;
                if (!open()) {
                    // Told why, so that the page does not come straight back and end another.
                    const std::string bye = sse("closed", "too many live views are open; this one was the oldest");
                    sink.write(bye.data(), bye.size());
                    return false;
                }
                if (!seen->started) {
                    seen->started = true;
                    seen->events = s.events_total - std::min<std::uint64_t>(s.events.size(), kEventsOnConnect);
                    seen->replies = s.replies_total;
                }
                const std::uint64_t first_reply = s.replies_total - s.replies.size();
                for (std::uint64_t n = std::max(seen->replies, first_reply); n < s.replies_total; ++n) {
                    out += sse("reply", s.replies[n - first_reply]);
                }
                seen->replies = s.replies_total;
                const std::uint64_t first_kept = s.events_total - s.events.size();
                for (std::uint64_t n = std::max(seen->events, first_kept); n < s.events_total; ++n) {
                    out += sse("event", s.events[n - first_kept]);
                }
                seen->events = s.events_total;
                if (s.state_version != seen->state) {
                    out += sse("state", s.state);
                    seen->state = s.state_version;
                }
                if (s.screen_version != seen->screen) {
                    out += sse("screen", std::to_string(s.screen_version));
                    seen->screen = s.screen_version;
                }
            }
            if (out.empty()) out = ": still here\n\n";
            return sink.write(out.data(), out.size());
            },
            [this, number](bool) {
                std::lock_guard lock(shared_->mutex);
                auto& clients = shared_->event_clients;
                clients.erase(std::remove(clients.begin(), clients.end(), number), clients.end());
            });
    });
}

std::string LiveView::state_json(double speed) const {
    const BoardIo& io = board_.io();
    const Display& display = board_.display();
    nlohmann::json j;
    j["time"] = to_seconds(board_.now());
    j["speed"] = speed;
    j["paused"] = paused_;
    j["halted"] = halted_;
    j["picture"] = display.picture() ? nlohmann::json(*display.picture()) : nlohmann::json(nullptr);
    for (unsigned n = 1; n <= 4; ++n) {
        j["leds"].push_back(io.led(n));
        j["relays"].push_back(io.relay(n));
    }
    for (unsigned k = 1; k <= 3; ++k) j["keys"].push_back(io.pressed(k));
    j["pulses"] = io.pulses();
    j["pulse_rate"] = pulse_rate_;
    j["volts"] = {{"2", io.voltage(2)}, {"3", io.voltage(3)}, {"5", io.voltage(5)}};
    const auto celsius = io.pt1000().temperature();
    j["temperature"] = celsius ? nlohmann::json(*celsius) : nlohmann::json(nullptr);
    j["sensor"] = fault_name(io.pt1000().fault());
    j["text_wanted"] = display.pending_request().has_value();
    j["texts"] = nlohmann::json::array();
    for (const auto& t : display.texts()) {
        std::string chars;
        for (const char c : t.chars) {
            // Latin-1 to UTF-8, so that any byte survives as a character.
            const auto b = static_cast<unsigned char>(c);
            if (b < 0x80) {
                chars += c;
            } else {
                chars += static_cast<char>(0xC0 | b >> 6);
                chars += static_cast<char>(0x80 | (b & 0x3F));
            }
        }
        j["texts"].push_back({{"x", t.x}, {"y", t.y}, {"text", chars}});
    }
    return j.dump();
}

void LiveView::publish() {
    const auto now = Clock::now();
    // Speed over the last second or more of wall time; pulse rate over simulated time.
    if (speed_wall_ == Clock::time_point{} || board_.now() < speed_sim_) {
        speed_wall_ = now;
        speed_sim_ = board_.now();
    } else if (const double wall = std::chrono::duration<double>(now - speed_wall_).count(); wall >= 1.0) {
        speed_ = to_seconds(board_.now() - speed_sim_) / wall;
        speed_wall_ = now;
        speed_sim_ = board_.now();
    }
    if (board_.now() < rate_time_ || board_.io().pulses() < rate_pulses_) {
        rate_time_ = board_.now();
        rate_pulses_ = board_.io().pulses();
    } else if (board_.now() - rate_time_ >= milliseconds(200)) {
        pulse_rate_ = static_cast<double>(board_.io().pulses() - rate_pulses_) / to_seconds(board_.now() - rate_time_);
        rate_time_ = board_.now();
        rate_pulses_ = board_.io().pulses();
    }

    std::vector<std::uint8_t> png;
    if (now - last_screen_check_ >= kScreenEvery) {
        last_screen_check_ = now;
        // Only a screen that may look otherwise is drawn and compared.
        if (const Display::Look look = board_.display().look(); !last_look_ || look != *last_look_) {
            last_look_ = look;
            Canvas shown = board_.display().render();
            if (shown != last_screen_) {
                png = encode_png(shown);
                last_screen_ = std::move(shown);
            }
        }
    }
    std::string state;
    if (now - last_state_ >= kStateEvery || !png.empty()) {
        last_state_ = now;
        state = state_json(paused_ || halted_ ? 0.0 : speed_);
    }
    if (png.empty() && state.empty() && new_events_.empty()) return;
    {
        std::lock_guard lock(shared_->mutex);
        Shared& s = *shared_;
        if (!png.empty()) {
            s.png = std::move(png);
            ++s.screen_version;
        }
        if (!state.empty()) {
            s.state = std::move(state);
            ++s.state_version;
        }
        for (auto& line : new_events_) {
            s.events.push_back(std::move(line));
            ++s.events_total;
        }
        while (s.events.size() > kEventsKept) s.events.pop_front();
    }
    new_events_.clear();
    shared_->changed.notify_all();
}

void LiveView::step(const std::function<void(const std::string&)>& run_line) {
    for (const std::string& line : take_commands()) run_line(line);
    board_.events().deliver(board_.now());
    publish();
}

void LiveView::reply(const std::string& line, const std::string& text, bool refused) {
    nlohmann::json j{{"line", line}, {"text", text}, {"refused", refused}};
    {
        std::lock_guard lock(shared_->mutex);
        shared_->replies.push_back(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        ++shared_->replies_total;
        while (shared_->replies.size() > kRepliesKept) shared_->replies.pop_front();
    }
    shared_->changed.notify_all();
}

std::vector<std::string> LiveView::take_commands() {
    std::lock_guard lock(shared_->mutex);
    std::vector<std::string> out;
    out.swap(shared_->commands);
    return out;
}

}  // namespace sim
