// The board as a program drives it through the Python module: one simulated board, the console's
// command lines carried out on it (parse_step, the console's own parser and messages), runs of
// simulated time in slices with a check between them, the event stream kept as a record, and
// snapshots as bytes. Nothing here knows Python: the module passes in what to check between
// slices (Ctrl-C, a predicate) and turns the exceptions below into Python's.
//
// A command acts at once, as a typed one does; one that keeps a hand on the board (key N: the
// press, the release 30 ms later and as long again released) lets the board run that long, as
// a scenario does, so that the next command finds the key let go. `wait` and `expect` run the
// board until their time or condition; frames and events that they look for count from the
// previous command on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/board.h"
#include "sim/watchers/event_stream.h"

namespace sim::python {

// A wait or expect of a command whose condition did not hold in time: the console's message.
struct ExpectationFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The board stopped on a fault (its description, with the firmware's function and line).
struct BoardFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A command that could not do what was asked (a file that cannot be written).
struct CommandFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The image could not be loaded, or a symbol is not in it.
struct ImageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct SymbolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Driver {
public:
    // Called between slices; may throw to end the run where it stands (Ctrl-C).
    using Poll = std::function<void()>;
    // The events kept by events(): the newest this many.
    static constexpr std::size_t kEventsKept = 100'000;

    // Loads the image (.elf, .hex or .bin) and powers the board on at time 0. ImageError.
    explicit Driver(const std::string& image);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    Board& board() { return board_; }
    const std::string& image() const { return image_; }

    // One console line; returns what the console prints for it. sim::BadInput for a line that
    // does not parse (or quit, pause, resume: time passes only in a call here), CommandFailed,
    // ExpectationFailed, BoardFault. `reset` resets the board as reset() does.
    std::string command(const std::string& line, const Poll& poll);
    // Runs `duration` of simulated time.
    void run(Time duration, const Poll& poll);
    // Runs until `holds()` (checked now and every `every` of simulated time) or `limit` has
    // passed; whether it held.
    bool run_until(const std::function<bool()>& holds, Time limit, Time every, const Poll& poll);

    // The events delivered since power-on, the last reset or restore (the newest kEventsKept).
    const std::deque<Event>& events() const { return log_; }
    void clear_events() { log_.clear(); }

    // A global variable of the firmware by its size (1, 2 or 4 bytes), its bytes, and a write.
    // SymbolError for a name the image does not have.
    std::uint32_t read(const std::string& symbol);
    std::vector<std::uint8_t> read_bytes(const std::string& symbol, std::optional<std::size_t> count);
    void write(const std::string& symbol, std::uint32_t value);

    // The whole board as bytes (the snapshot file's form) and back; SnapshotError for bytes
    // that are not a snapshot of this image.
    std::vector<std::uint8_t> save() const;
    void restore(const std::vector<std::uint8_t>& bytes);
    // The same without the bytes: a state kept in memory, restored without parsing.
    Board::State save_state() const { return board_.save(); }
    void restore_state(const Board::State& state);
    // A state saved at simulated time `at`, in the form of --save's files.
    std::vector<std::uint8_t> bytes_of(const Board::State& state, Time at) const;
    void reset();

private:
    void run_to(Time end, const std::function<bool()>& holds, Time every, const Poll& poll);
    void forget();
    std::pair<std::uint32_t, std::uint32_t> place(const std::string& symbol) const;  // address, size

    Board board_;
    std::string image_;
    EventStream::Id subscription_ = 0;
    std::deque<Event> log_;
    std::vector<Event> seen_;  // since the last command, for wait and expect
    std::multimap<Time, std::function<void()>> later_;
};

}  // namespace sim::python
