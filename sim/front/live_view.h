// The live view: a page on 127.0.0.1 that shows the running board and drives it.
//
// The HTTP server (cpp-httplib) runs on threads of its own; the simulation never waits for it.
// The simulation thread calls publish() between slices: it hands over the board's state, the
// screen (as PNG, only when it changed) and the events delivered since the last call. The page
// gets them pushed as server-sent events on /events and fetches the screen from /screen.png.
// What the page asks for (POST /command, one command line) is queued and taken by the
// simulation at its next slice boundary through take_commands(), so it takes effect at that
// simulated time. The page keeps no state of its own: a browser closed and opened again gets the
// current state, the screen and the latest events at once.
//
//   GET  /             the page (index.html, live.js, live.css are built into the program)
//   GET  /screen.png   the screen as the display shows it now
//   GET  /state        the state as one JSON object (as pushed in the "state" events)
//   GET  /events       server-sent events: "state" (JSON), "screen" (a number that grows with
//                      each new screen), "event" (one board event as JSON)
//   POST /command      a command line, as typed on the console; also pause, resume, reset
//
// Only the page itself drives the board: every request must name 127.0.0.1:PORT or
// localhost:PORT as its Host (a page of another name that resolves here is refused), a command
// from a browser must come from this origin, and each command carries the page's per-run token
// in the X-Qelvano-Token header. No command from the page may name a file on this machine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/board/board.h"
#include "sim/display/canvas.h"

namespace httplib {
class Server;
struct Request;
}

namespace sim {

class LiveView {
public:
    // Listens on 127.0.0.1:port (0: a free port the system picks). Throws std::runtime_error
    // if the port cannot be had, or if QELVANO_LIVE_WAIT_MS (how long a client may keep the
    // server waiting, in milliseconds; 2 s when unset) is set to no such number.
    LiveView(Board& board, unsigned port);
    ~LiveView();
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    unsigned port() const { return port_; }
    // "http://127.0.0.1:PORT/"
    std::string url() const;

    // On the simulation thread, between slices: carries out what the page asked for since the
    // last call (each line through `run_line`, which publishes and runs it, pause, resume and
    // reset too), then hands the board's state to the page.
    void step(const std::function<void(const std::string&)>& run_line);
    // Hands the board's state to the page (step() does it too).
    void publish();
    // What a command from the page printed, or why it was refused: the page shows it under its
    // command box (a "reply" event on /events).
    void reply(const std::string& line, const std::string& text, bool refused);
    // The command lines the page sent since the last call, in order.
    std::vector<std::string> take_commands();

    // Whether the run is paused, as the page shows it (the session holds the board).
    void set_paused(bool paused) { paused_ = paused; }
    // Whether a debugger holds the board halted, as the page shows it.
    void set_halted(bool halted) { halted_ = halted; }

private:
    struct Shared;
    std::string state_json(double speed) const;
    void serve();
    // Whether a request names this server as its host ("127.0.0.1:PORT" or "localhost:PORT"),
    // and whether a browser's request comes from a page of this server.
    bool our_host(const httplib::Request& req) const;
    bool our_origin(const httplib::Request& req) const;

    Board& board_;
    std::unique_ptr<httplib::Server> server_;
    std::unique_ptr<Shared> shared_;
    std::thread thread_;
    unsigned port_ = 0;
    bool paused_ = false;
    bool halted_ = false;
    // The page carries this run's token and sends it with each command: a page of another
    // origin can neither read it nor, without it, drive the board.
    const std::string token_;
    std::vector<std::string> hosts_;  // the Host values this server answers to

    // Simulation-thread bookkeeping.
    Canvas last_screen_;
    std::optional<Display::Look> last_look_;  // the display's look() when last compared
    std::chrono::steady_clock::time_point last_screen_check_{};
    std::chrono::steady_clock::time_point last_state_{};
    std::chrono::steady_clock::time_point speed_wall_{};
    Time speed_sim_ = 0;
    double speed_ = 0;
    std::uint64_t rate_pulses_ = 0;
    Time rate_time_ = 0;
    double pulse_rate_ = 0;
    std::size_t subscription_ = 0;
    std::vector<std::string> new_events_;  // JSON lines delivered since the last publish()
};

}  // namespace sim
