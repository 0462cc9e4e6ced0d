// The Python module qelvano: the simulated board as a Python object (Driver underneath), the
// console's errors as Python exceptions, the GIL released while the board runs, and Ctrl-C
// taken between slices.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "sim/core/state_io.h"
#include "sim/display/png.h"
#include "sim/front/input_words.h"
#include "sim/python/driver.h"

namespace py = pybind11;
using sim::python::Driver;

namespace {

// The exception classes (made in the module's init, kept for its life).
PyObject* g_error = nullptr;
// These hold the new reference that new_error returns, as plain pointers. A static py::object
// would instead drop its reference at process exit, when the interpreter may already be gone.
PyObject* g_command_error = nullptr;
PyObject* g_expectation_failed = nullptr;
PyObject* g_fault = nullptr;
PyObject* g_image_error = nullptr;
PyObject* g_symbol_error = nullptr;
PyObject* g_snapshot_error = nullptr;

// Needs the GIL, and a call to it belongs ahead of a gil_scoped_release. PyErr_SetString sets
// Python's error indicator, and error_already_set takes the error over from there, so the order of
// the two lines matters.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// How often, in wall time, a run takes the GIL to look for Ctrl-C.
constexpr auto kSignalCheck = std::chrono::milliseconds(20);

// Gives a run its own poll with its own clock. The poll is called without the GIL and takes it
// only when a check is due.
Driver::Poll signal_poll() {
    return [last = std::chrono::steady_clock::now()]() mutable {
        const auto now = std::chrono::steady_clock::now();
        // The clock starts when the poll is made, so a run that takes 15 ms of wall time ends
        // without asking for the GIL, and one of a second asks at most about 50 times. Simulated
        // time plays no part.
        if (now - last < kSignalCheck) return;
        last = now;
        py::gil_scoped_acquire gil;
        // Python runs signal handlers in its main thread only; elsewhere this returns 0 and the
        // run goes on. When the handler raises, the exception unwinds through the driver's run up
        // to the Python caller.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    };
}

// Builds new Python objects from the JSON value, going down into arrays and objects by calling
// itself. The caller must hold the GIL.
py::object to_python(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            return py::none();
        case nlohmann::json::value_t::boolean:
            return py::bool_(j.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return py::int_(j.get<std::int64_t>());
        // Kept apart from the signed case because an unsigned value can exceed what int64 holds:
        // 9223372036854775808 (2^63) comes out right here and would turn negative through
        // get<std::int64_t>.
        case nlohmann::json::value_t::number_unsigned:
            return py::int_(j.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return py::float_(j.get<double>());
        case nlohmann::json::value_t::string:
            return py::str(j.get_ref<const std::string&>());
        case nlohmann::json::value_t::binary: {
            const auto& b = j.get_binary();
            // The length is passed along, so zero bytes inside the data survive.
            return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
        }
        case nlohmann::json::value_t::array: {
            py::list out;
            for (const auto& v : j) out.append(to_python(v));
            return out;
        }
        case nlohmann::json::value_t::object: {
            py::dict out;
            // nlohmann::json keeps its keys sorted, so the dict's order is alphabetical, not the
            // order in which the fields were set.
            for (const auto& [k, v] : j.items()) out[py::str(k)] = to_python(v);
            return out;
        }
    }
    return py::none();
}

// A number as the console reads it: Python's own shortest form of it.
std::string word(double value) { return py::repr(py::float_(value)).cast<std::string>(); }
// Goes through Python's str because a Python int has no upper limit: 2**70 reaches the console's
// range check as all its digits, where a cast to a C++ integer would fail first. True is an int to
// Python too and becomes the word "True", not "1".
std::string word(const py::int_& value) { return py::str(py::handle(value)).cast<std::string>(); }

// The float travels as text, so run(0.1) and a typed "wait 0.1" are read from the same characters.
// The name in what is handed on to the parser with the value.
sim::Time seconds_arg(double value, const char* what) { return sim::seconds_word(word(value), what); }

// A lamp, relay or key number, read as the console reads it.
unsigned numbered(const py::int_& n, unsigned high, const char* what) {
    // The lower bound is 1, so 0 is outside the range as much as high + 1 is: for lamps, with high
    // 4, the range is 1 to 4. The result fits unsigned for that reason.
    return static_cast<unsigned>(sim::whole(word(n), 1, high, what));
}

// The board in Python. One call at a time: while a thread runs it, another gets Error.
class PyBoard {
public:
    explicit PyBoard(const std::string& image) : driver_(std::make_shared<Driver>(image)) {}

    // Marks the board busy for as long as it lives, also when the call ends in an exception. busy_
    // is a plain bool without a lock: it is tested, set and cleared with the GIL held, so two
    // threads cannot both find it false.
    class Use {
    public:
        explicit Use(PyBoard& b) : b_(b) {
            // Throwing from the constructor means the destructor does not run, so a refused call
            // leaves the mark of the call that holds the board in place.
            if (b_.busy_) raise(g_error, "the board is busy with another call (a run in another thread, or run_until's predicate, which may only read it); one call at a time");
            b_.busy_ = true;
        }
        ~Use() { b_.busy_ = false; }
        // A copy would clear busy_ when it went away, while the first Use still counted on it.
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        Driver& operator*() { return *b_.driver_; }
        Driver* operator->() { return b_.driver_.get(); }

    private:
        PyBoard& b_;
    };

    std::string command(const std::string& line) {
        // Tested before the board is claimed, so a refused line changes nothing. It also covers
        // the methods that build a line from the caller's text: type_text("a\nreset") is refused
        // here instead of carrying a second command.
        if (line.find_first_of("\r\n") != std::string::npos) {
            raise(g_command_error, "a line break in the command; allowed: one command per line");
        }
        // The order of these two declarations matters. Use is made while the GIL is still held,
        // and at the end released goes first and takes the GIL back before Use clears busy_.
        // Swapped, the flag would be touched without the GIL, and raise would call Python without
        // it.
        Use d(*this);
        py::gil_scoped_release released;
        return d->command(line, signal_poll());
    }

    void run(double seconds) {
        const sim::Time t = seconds_arg(seconds, "run");
        Use d(*this);
        py::gil_scoped_release released;
        // If the poll throws on Ctrl-C, the GIL is retaken and the busy mark cleared on the way
        // out, so the next call on the board is accepted.
        d->run(t, signal_poll());
    }

    // self is the Python object of this very board, passed so that the predicate gets the Board
    // its caller already holds. Both times are converted and checked before the board is claimed.
    bool run_until(py::object self, const py::function& predicate, double timeout, double every) {
        const sim::Time limit = seconds_arg(timeout, "run_until timeout");
        const sim::Time step = seconds_arg(every, "run_until every");
        // Tested on the converted time, the value the driver steps by. With 0, no simulated time
        // would lie between two checks.
        if (step == 0) raise(g_command_error, "run_until every: 0 is too short; allowed: more than 0 seconds");
        Use d(*this);
        py::gil_scoped_release released;
        return d->run_until(
            [&] {
                // Between slices the board stands still: the predicate may read it.
                py::gil_scoped_acquire gil;
                // Opens peek() to the predicate while busy_ stays true, so its getters work but a
                // nested run() or command() still raises Error.
                predicate_ = true;
                // Clears the flag also when the predicate throws. It is declared after gil, so it
                // is destroyed first and the flag changes while the GIL is still held.
                struct Done {
                    bool& flag;
                    ~Done() { flag = false; }
                } done{predicate_};
                // Python's truth rules apply, so a predicate may return any object: a non-empty
                // list counts as true, None or 0 as false. An exception from the predicate ends
                // the run and reaches the caller of run_until.
                return py::bool_(predicate(self)).cast<bool>();
            },
            limit, step, signal_poll());
    }

    // For the getters: the board as it stands (also to a predicate of run_until).
    Driver& peek() {
        // Passes on an idle board and inside the predicate, and refuses during the rest of a run.
        // It sets no mark itself. Methods that go through Use are refused to the predicate as
        // well.
        if (busy_ && !predicate_) raise(g_error, "the board is busy with another call (a run in another thread, or run_until's predicate, which may only read it); one call at a time");
        return *driver_;
    }

    // The driver itself, for a snapshot to name its image by.
    const std::shared_ptr<Driver>& driver() const { return driver_; }

private:
    // Shared with the snapshots, which may outlive the Board they were saved from.
    std::shared_ptr<Driver> driver_;
    bool busy_ = false;
    bool predicate_ = false;  // run_until's predicate is being asked
};

// A saved state of a board, kept in memory; bytes(snapshot) gives the snapshot file's form.
struct PySnapshot {
    // Const and shared: copying a PySnapshot copies the pointer, not the board's state, and
    // restoring reads the state without using it up, so one snapshot can be restored repeatedly.
    std::shared_ptr<const sim::Board::State> state;
    std::shared_ptr<Driver> from;  // the board it was saved from (its image)
    // For the time property and the repr. __bytes__ uses at instead, so the rounding of a double
    // does not get into the file form.
    double time = 0;
    sim::Time at = 0;  // the same, exactly
};

// Returns a reference the caller owns. add_object takes one of its own for the module, so the
// class stays alive for the C++ side even if the name is deleted from the module.
PyObject* new_error(py::module_& m, const char* name, py::tuple bases, const char* doc) {
    // The class is named under qelvano, although the extension module is _qelvano, so tracebacks
    // show qelvano.CommandError.
    PyObject* type = PyErr_NewExceptionWithDoc((std::string("qelvano.") + name).c_str(), doc, bases.ptr(), nullptr);
    if (!type) throw py::error_already_set();
    m.add_object(name, py::handle(type));
    return type;
}

}  // namespace

PYBIND11_MODULE(_qelvano, m) {
    m.doc() = "The qelvano evaluation board, simulated: its firmware image run instruction by instruction, "
              "driven with the console's commands.";

    const py::handle exception(PyExc_Exception);
    // Made first because the other classes list it as a base: "except Error" catches them all.
    g_error = new_error(m, "Error", py::make_tuple(exception), "Base of the errors of the simulated board.");
    const py::handle error(g_error);
    // The second base lets ordinary Python code catch it without knowing this module: "except
    // ValueError" works here, as AssertionError, OSError and LookupError do for the classes below
    // that have them.
    g_command_error = new_error(m, "CommandError", py::make_tuple(error, py::handle(PyExc_ValueError)),
                                "A command or a value the console refuses, with the console's message.");
    g_expectation_failed =
        new_error(m, "ExpectationFailed", py::make_tuple(error, py::handle(PyExc_AssertionError)),
                  "An expect or wait whose condition did not hold in time: what was expected, what there was "
                  "instead and when.");
    g_fault = new_error(m, "BoardFault", py::make_tuple(error),
                        "The simulated board stopped on a fault; reset() or restore() brings it back.");
    g_image_error = new_error(m, "ImageError", py::make_tuple(error, py::handle(PyExc_OSError)),
                              "The firmware image cannot be loaded.");
    g_symbol_error = new_error(m, "SymbolError", py::make_tuple(error, py::handle(PyExc_LookupError)),
                               "A name the image does not have, or a read or write that does not fit it.");
    g_snapshot_error = new_error(m, "SnapshotError", py::make_tuple(error),
                                 "Bytes that are not a snapshot of this board's image.");

    // Sees only C++ exceptions: what raise() or the poll throws is a Python error already, and
    // pybind11 restores it without asking here. A type not caught below leaves the lambda and goes
    // on to pybind11's own translators, which turn a std::exception into RuntimeError or a closer
    // match.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const sim::BadInput& e) {
            PyErr_SetString(g_command_error, e.what());
        } catch (const sim::python::CommandFailed& e) {
            PyErr_SetString(g_error, e.what());
        } catch (const sim::python::ExpectationFailed& e) {
            PyErr_SetString(g_expectation_failed, e.what());
        } catch (const sim::python::BoardFault& e) {
            PyErr_SetString(g_fault, e.what());
        } catch (const sim::python::ImageError& e) {
            PyErr_SetString(g_image_error, e.what());
        } catch (const sim::python::SymbolError& e) {
            PyErr_SetString(g_symbol_error, e.what());
        } catch (const sim::SnapshotError& e) {
            PyErr_SetString(g_snapshot_error, e.what());
        }
    });

    // Has no init, so Python code cannot construct one; Board.save() makes them.
    py::class_<PySnapshot>(m, "Snapshot", "A saved state of a board (Board.save()), restored by Board.restore().")
        .def_property_readonly(
            "time", [](const PySnapshot& s) { return s.time; }, "The simulated time it was saved at, in seconds.")
        .def(
            "__bytes__",
            [](const PySnapshot& s) {
                // The driver supplies what belongs to the image, while the state and time are the
                // saved ones. The board may have run on since without changing the result.
                const auto bytes = s.from->bytes_of(*s.state, s.at);
                return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            },
            "The snapshot in the form of --save's files (qelvano-sim --load reads it).")
        .def("__repr__", [](const PySnapshot& s) {
            char text[64];
            // A time of 1.5 gives "<qelvano.Snapshot at 1.500000 s>". The fixed text takes 24
            // characters, which leaves 39 for the number before snprintf would cut it.
            std::snprintf(text, sizeof text, "<qelvano.Snapshot at %.6f s>", s.time);
            return std::string(text);
        });

    py::class_<PyBoard>(m, "Board", R"(The simulated board with a firmware image, powered on at time 0.

Board(image) loads an .elf, .hex or .bin image (ImageError if it is not one). Time is simulated
and only passes in run(), run_until() and the commands that wait. Each method is one call at a
time: while one thread runs the board, a call from another raises Error.)")
        .def(py::init<const std::string&>(), py::arg("image"), "Loads the image and powers the board on.")
        .def("command", &PyBoard::command, py::arg("line"),
             R"(Carries out one console command line and returns what the console prints for it.

Any line the console takes: "touch 0 4", "tap 111 190", "volt 2 1.5", "status", "buttons",
"wait 0.5", "wait picture 14", "expect lamp 1 on within 0.2", ... (see command("help")).
An action acts at once; "key N" lets the board run for the press and as long again released.
"wait" and "expect" run the board; frames and events count from the previous command.
"reset" resets the board as reset() does; "pause" and "resume" are refused (time passes only
while a call runs the board).
Raises CommandError with the console's message for a bad line, ExpectationFailed when an
expect or wait does not hold in time, BoardFault if the firmware faults.)")
        .def("run", &PyBoard::run, py::arg("seconds"),
             "Runs the board for this many simulated seconds (the GIL is released; Ctrl-C stops it "
             "with KeyboardInterrupt, the board stays usable at the time it reached).")
        .def(
            "run_until",
            [](py::object self, const py::function& predicate, double timeout, double every) {
                // The lambda takes self as a py::object, since a PyBoard& would not give the
                // predicate its Python object; the cast finds the C++ board inside it.
                return self.cast<PyBoard&>().run_until(self, predicate, timeout, every);
            },
            py::arg("predicate"), py::arg("timeout") = 1.0, py::arg("every") = 0.001,
            "Runs until predicate(board) is true, checked now and every `every` simulated seconds, at "
            "most `timeout` simulated seconds; returns whether it became true.")
        .def_property_readonly(
            "time", [](PyBoard& b) { return sim::to_seconds(b.peek().board().now()); },
            "The simulated time in seconds since power-on.")
        .def_property_readonly(
            "picture",
            [](PyBoard& b) -> std::optional<int> {
                // Picture 0 is a real picture, so "none yet" has to be None. Python callers should
                // test "is None", because 0 is false as well.
                const auto p = b.peek().board().display().picture();
                return p ? std::optional<int>(*p) : std::nullopt;
            },
            "The picture the display shows (0 the menu, 14 the I/O page, ...), None before the first.")
        .def_property_readonly(
            "pulses", [](PyBoard& b) { return b.peek().board().io().pulses(); },
            "Pulses of the main loop's pulse line (P1.8) since power-on.")
        .def_property_readonly(
            "image", [](PyBoard& b) { return b.peek().image(); }, "The image's path as given.")
        .def(
            "lamp", [](PyBoard& b, const py::int_& n) { return b.peek().board().io().led(numbered(n, 4, "lamp number")); },
            py::arg("n"), "Whether LED n (1 to 4) is lit.")
        .def(
            "relay",
            [](PyBoard& b, const py::int_& n) { return b.peek().board().io().relay(numbered(n, 4, "relay number")); },
            py::arg("n"), "Whether relay n (JDQ1 to JDQ4: 1 to 4) is energised.")
        .def(
            "pressed",
            [](PyBoard& b, const py::int_& n) { return b.peek().board().io().pressed(numbered(n, 3, "key number")); },
            py::arg("n"), "Whether key n (1 to 3) is held down.")
        .def(
            "texts",
            [](PyBoard& b) {
                py::list out;
                for (const auto& t : b.peek().board().display().texts()) {
                    py::dict d;
                    d["x"] = t.x;
                    d["y"] = t.y;
                    // Latin-1 maps every byte to one character, so decoding cannot fail and the
                    // length is kept: byte 0xE9 becomes "é". A plain conversion to str would
                    // expect UTF-8 and raise on that byte.
                    d["text"] = py::bytes(t.chars).attr("decode")("latin-1");
                    out.append(d);
                }
                return out;
            },
            "The texts on the screen: dicts of x, y and text (blanks of the field kept).")
        .def(
            "key", [](PyBoard& b, const py::int_& n) { b.command("key " + word(n)); }, py::arg("n"),
            "Presses key n (1 to 3) for 30 ms and releases it, as command('key n').")
        .def(
            "touch",
            [](PyBoard& b, const py::int_& group, const py::int_& code) {
                // The action methods build the console's own line, here "touch 0 4" for group 0
                // and code 4, so the range checks, the messages and the busy check are those of
                // command(). What the console prints is dropped.
                b.command("touch " + word(group) + " " + word(code));
            },
            py::arg("group"), py::arg("code"), "The display reports key group and code, as command('touch G C').")
        .def(
            "tap", [](PyBoard& b, const py::int_& x, const py::int_& y) { b.command("tap " + word(x) + " " + word(y)); },
            py::arg("x"), py::arg("y"), "Touches the screen at (x, y), as command('tap X Y').")
        .def(
            "volt", [](PyBoard& b, const py::int_& ch, double v) { b.command("volt " + word(ch) + " " + word(v)); },
            py::arg("channel"), py::arg("volts"), "Sets analog input AD0.channel (2, 3 or 5) to volts (0 to 3.3).")
        .def(
            "temp", [](PyBoard& b, double c) { b.command("temp " + word(c)); }, py::arg("celsius"),
            "Sets the PT1000 to this temperature (-200 to 850 degrees Celsius).")
        .def(
            "type_text", [](PyBoard& b, const std::string& text) { b.command("type " + text); }, py::arg("text"),
            "Finishes the display's pending text input with text, as command('type TEXT').")
        .def(
            "pc",
            [](PyBoard& b, const py::bytes& data) {
                std::string hex;
                // unsigned char matters: a negative char would widen to an int that prints as
                // FFFFFFFF for the byte 0xFF.
                for (const unsigned char c : std::string(data)) {
                    // Two digits, a space and the closing zero fill it exactly. The bytes 01 FF
                    // give "01 FF ", and the line sent is "pc 01 FF " with its last space kept.
                    char two[4];
                    std::snprintf(two, sizeof two, "%02X ", c);
                    hex += two;
                }
                b.command("pc " + hex);
            },
            py::arg("data"), "The PC sends these bytes on UART0, as command('pc HEX...').")
        .def(
            "status", [](PyBoard& b) { return b.command("status"); },
            "The console's status block: time, LEDs, relays, pulses and the screen.")
        .def(
            "events",
            [](PyBoard& b, std::optional<std::string> kind) {
                py::list out;
                for (const auto& e : b.peek().events()) {
                    // None means no filter. A kind that matches nothing gives an empty list, not
                    // an error, and only events that pass are converted.
                    if (!kind || e.kind == *kind) out.append(to_python(e.to_json()));
                }
                return out;
            },
            py::arg("kind") = py::none(),
            "The events since power-on, reset() or restore() (the newest 100000), oldest first, as dicts "
            "with the fields of --events json (time, kind, text, ...); only those of one kind if given.")
        .def(
            "clear_events", [](PyBoard& b) { PyBoard::Use(b)->clear_events(); }, "Forgets the events kept so far.")
        .def(
            "read", [](PyBoard& b, const std::string& name) { return PyBoard::Use(b)->read(name); }, py::arg("name"),
            "The value of a firmware variable of 1, 2 or 4 bytes by its name (SymbolError otherwise).")
        .def(
            "read_bytes",
            [](PyBoard& b, const std::string& name, std::optional<std::size_t> count) {
                const auto bytes = PyBoard::Use(b)->read_bytes(name, count);
                return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            },
            py::arg("name"), py::arg("count") = py::none(),
            "The first count bytes of a firmware object by its name (all of it if not given).")
        .def(
            "write",
            [](PyBoard& b, const std::string& name, std::uint32_t value) { PyBoard::Use(b)->write(name, value); },
            py::arg("name"), py::arg("value"), "Writes a firmware variable in RAM of 1, 2 or 4 bytes by its name.")
        .def(
            "save",
            [](PyBoard& b) {
                // Held to the end of the lambda, so the state and both times come from the same
                // standing board.
                PyBoard::Use d(b);
                // The board is reached through d, since peek() would raise while this call's own
                // Use is held. driver() makes no such check, and the copied pointer keeps the
                // image's driver alive with the snapshot.
                return PySnapshot{std::make_shared<const sim::Board::State>(d->save_state()), b.driver(),
                                  sim::to_seconds(d->board().now()), d->board().now()};
            },
            "The whole board as it stands, kept in memory (a Snapshot; bytes(snapshot) is the form of "
            "--save's files).")
        .def(
            "restore",
            [](PyBoard& b, const PySnapshot& snapshot) { PyBoard::Use(b)->restore_state(*snapshot.state); },
            py::arg("state"),
            "Puts the board back to a Snapshot from save() of a board with the same image; the events kept "
            "start again. SnapshotError for one of another image.")
        .def(
            "restore",
            [](PyBoard& b, const py::bytes& state) {
                // pybind11 tries the overloads in order: a Snapshot matches the one above, and
                // bytes fail there and arrive here. The copy goes by length, so zero bytes in the
                // file are kept.
                const std::string s = state;
                PyBoard::Use(b)->restore(std::vector<std::uint8_t>(s.begin(), s.end()));
            },
            py::arg("state"),
            "The same from bytes: bytes(snapshot) or a --save file's contents. SnapshotError for bytes that "
            "are not a snapshot of this image.")
        .def(
            "reset", [](PyBoard& b) { PyBoard::Use(b)->reset(); },
            "Power-on reset of the board and everything on it; time 0, the events start again.")
        .def(
            "screen_png",
            [](PyBoard& b) {
                // The temporary Use lasts to the end of the statement, so the board counts as busy
                // through both the rendering and the encoding.
                const auto png = sim::encode_png(PyBoard::Use(b)->board().display().render());
                return py::bytes(reinterpret_cast<const char*>(png.data()), png.size());
            },
            "The display's 800x480 screen as it looks now, as PNG bytes.");
}
