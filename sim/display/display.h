// The serial touch display module at the far end of UART1, as far as the firmware relies on it.
//
// It takes the command frames the board sends (also several back to back, and with stray bytes
// from the PC bridge between them), keeps what they put on the screen, keeps a real-time clock
// that runs in virtual time, answers clock queries and text input requests, and sends key
// reports when a test touches one of its buttons. Everything it does is a function of the
// bytes it is given, their times and the test's actions: no wall clock anywhere.
//
// What the module does with each command byte:
//   0x70 show picture n      the picture becomes n; texts, hands and copied regions are gone.
//   0x71 region copy         picture, rectangle x0 y0 x1 y1, target x y. Covers the target
//                            rectangle: texts whose position and hands whose pivot lie inside it
//                            are gone, and so are earlier copied regions that it covers whole.
//   0x55 text                x y, characters. A later text at the same position replaces it.
//   0x98 attribute text      x y, seven attribute bytes, characters; same rule as 0x55.
//   0x40 colours             two 16-bit values, kept as foreground and background.
//   0x9B 00                  the clock display is off.
//   0x9B FF settings...      the clock display is on, with these settings.
//   0x9B 5A                  clock query: answered with a clock report (below).
//   0x9E hand                00 00 04, rectangle, point (the prefix that tells the hand), the
//                            16-bit hand value, pivot x y. A later frame with the same prefix
//                            replaces the hand's value.
//   0xD0                     counted.
//   0xE0 key settings...     with the right write-enable key, the settings are kept.
//   0xE7 key yy mm dd hh mm ss   with the right key and a valid BCD date and time, sets the
//                            clock to 20yy-mm-dd hh:mm:ss; the weekday follows from the date.
//   0x7C text input request  the first three parameters are kept until the user types; a new
//                            request replaces a pending one. The other parameters are kept but
//                            not interpreted (no length limit is enforced on what is typed).
// A frame of a known command whose parameters do not fit it (too few or too many, an unknown
// 0x9B byte, a region whose right or lower edge lies before its left or upper one), a 0xE0 or
// 0xE7 frame with a wrong key, and a 0xE7 frame whose bytes are not BCD or not a valid date and
// time change nothing; each is logged and counted in rejected_frames(). Frames of other
// commands are logged and otherwise ignored.
//
// Reports the module sends (through the sender, which puts them on the line at its rate):
//   key report    AA 78 group code CC 33 C3 3C
//   text report   AA 7C r0 r1 r2 n c1 ... cn CC 33 C3 3C   (r0..r2: the request's first three
//                 parameters as received; the board stores it without the head, so r2 lands in
//                 rec[3] and n in rec[4])
//   clock report  AA 9B 5A yy mm dd ww hh mm ss CC 33 C3 3C (BCD; weekday 0 = Sunday ... 6 =
//                 Saturday; hour, minute, second land in rec[6], rec[7], rec[8])
// A clock report is handed to the sender as soon as the last byte of the query has arrived
// (no processing delay of its own); it carries the clock as it reads at that byte's end.
//
// The clock counts whole seconds from the moment it was last set (or from reset), over the
// years 2000 to 2099; after 2099-12-31 23:59:59 comes 2000-01-01 00:00:00. It starts at
// kDefaultClock, 2000-01-01 00:00:00 (a Saturday).
//
// Drawing: the screen is 800 x 480 pixels (see screen.h and pictures.h). A picture covers it
// whole, a region copy copies from a picture, texts are drawn with the foreground and background
// of the last 0x40 frame (black on white before one), and a 0x98 frame's attributes give its
// own: size in pixels, flags (bit 7: paint the background), foreground, a byte not used,
// background. A hand is drawn from its value around its pivot over whatever is there. While the
// clock display is on, render() adds the module's own clock text at the position of its
// settings (bytes 4 to 7, x and y; (214, 445) if they are missing), in the 0x40 foreground on
// the background of settings bytes 2 and 3.
//
// Buttons (800 x 480 screen, rectangles with inclusive edges; on a shared edge the first button
// listed wins). touch() sends the button's key report; the menu's text pad and slideshow
// buttons also switch the module to that page's picture (1 and 5), because the firmware shows
// no picture when it enters those pages. The clock and I/O buttons do not switch: the firmware
// sends pictures 3 and 14 itself, so picture() shows whether it did. press() with the group and
// code of a button on the current picture does the same as a touch on it.
//   picture 0 (menu), group 0x00:
//     code 1 text pad   (40,300)-(199,419)    -> picture 1
//     code 2 clock      (230,300)-(389,419)
//     code 3 slideshow  (420,300)-(579,419)   -> picture 5
//     code 4 I/O        (610,300)-(769,419)
//   picture 1 (text pad):
//     group 0x11 code 1, 2, 3  line keys (230,203)-(379,252), (230,263)-(379,312),
//                              (230,323)-(379,372)
//     group 0x11 code 4 back   (620,410)-(779,469)
//   picture 3 (clock):
//     group 0x00 code 5 set time  (620,100)-(779,179)
//     group 0x11 code 4 back      (620,320)-(779,399)
//   pictures 5 to 12 (slides):
//     group 0x11 code 4 back   (680,410)-(789,469)
//   pictures 14 and 15 (I/O), group 0x22:
//     codes 2 to 9, the channels LED1-LED4 and relays 1-4, x 72-150, 150-223, 223-295,
//     295-368, 428-506, 506-578, 578-650, 650-724, each y 151-232
//     code 10 back             (640,400)-(779,459)
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/scheduler.h"
#include "sim/display/calendar.h"
#include "sim/display/canvas.h"
#include "sim/display/pages.h"
#include "sim/display/screen.h"
#include "sim/watchers/event_stream.h"
#include "sim/watchers/frames.h"

#ifndef QELVANO_DISPLAY_KEY_BYTES
#error "QELVANO_DISPLAY_KEY_BYTES (the display's write-enable key, four bytes) must be defined"
#endif

namespace sim {

class Display final {
public:
    using Sender = std::function<void(const std::vector<std::uint8_t>&)>;
    using Key = std::array<std::uint8_t, 4>;

    static constexpr Key kDefaultWriteKey = {QELVANO_DISPLAY_KEY_BYTES};
    static constexpr DateTime kDefaultClock = {2000, 1, 1, 6, 0, 0, 0};

    static constexpr std::uint8_t kMenuPicture = page::kMenu;
    static constexpr std::uint8_t kTextPadPicture = page::kTextPad;
    static constexpr std::uint8_t kClockPicture = page::kClock;
    static constexpr std::uint8_t kFirstSlide = page::kFirstSlide;
    static constexpr std::uint8_t kLastSlide = page::kLastSlide;
    static constexpr std::uint8_t kIoPicture = page::kIo;
    static constexpr std::uint8_t kIoOnPicture = page::kIoOn;

    struct Text {
        unsigned x = 0;
        unsigned y = 0;
        std::string chars;                    // one byte per character, unchanged
        std::vector<std::uint8_t> attributes;  // the seven bytes of a 0x98 frame; empty for 0x55
        Time time = 0;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.x, s.y, s.chars, s.attributes, s.time);
        }
    };
    struct Region {
        unsigned picture = 0;
        unsigned x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // in the picture
        unsigned to_x = 0, to_y = 0;              // on the screen
        Time time = 0;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.picture, s.x0, s.y0, s.x1, s.y1, s.to_x, s.to_y, s.time);
        }
    };
    struct Hand {
        HandKind kind = HandKind::Other;
        std::vector<std::uint8_t> prefix;  // the 15 parameter bytes before the value
        unsigned value = 0;
        unsigned pivot_x = 0, pivot_y = 0;
        Time time = 0;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.kind, s.prefix, s.value, s.pivot_x, s.pivot_y, s.time);
        }
    };
    struct Colours {
        unsigned foreground = 0;
        unsigned background = 0;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.foreground, s.background);
        }
    };
    struct ClockDisplay {
        bool on = false;
        std::vector<std::uint8_t> settings;  // the bytes after FF of the last 0x9B FF frame
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.on, s.settings);
        }
    };
    using Button = PageButton;
    struct LogEntry {
        enum class Kind : std::uint8_t {
            Received,  // a frame from the board, complete or broken
            Stray,     // a byte from the board outside any frame
            Sent,      // a report to the board
            Rejected,  // a frame from the board that changed nothing (see rejected_frames)
            Refused,   // a test action that could not be done (type with no request)
            Touch,     // a touch or a press
        };
        Time time = 0;
        Kind kind = Kind::Received;
        std::string text;
    };

    explicit Display(const Scheduler& clock, Key write_key = kDefaultWriteKey);

    // Where the module's reports go (the board wires UART1's far-end send).
    void set_sender(Sender sender);
    // Where refusals (rejected frames, refused actions) are published as "refused" events.
    void set_events(EventStream* events) { events_ = events; }

    // A frame or a stray byte from the board, as the line's watch cut it (line_watch.h), with
    // its description for the log. A complete frame is taken as below; a broken one and a
    // stray byte are only logged.
    void receive(const FrameSplitter::Item& item, const std::string& description);

    // Back to the power-on state: no picture, nothing drawn, clock at kDefaultClock from now,
    // counters and log cleared. The key stays. Call it whenever the scheduler's time starts
    // again from 0 (a reset of the machine): the clock counts from the time it was set, and
    // reads as it did then until the scheduler's time passes that point again.
    void reset();

    // What a person does.
    // Touches the screen at (x, y). While a text input request is pending, a key of the
    // keypad it brought (keypads.h) types into it, and its enter key sends the text as type()
    // does. Otherwise: sends the key report of the button there on the current picture; false
    // if there is none.
    bool touch(unsigned x, unsigned y);
    // Sends the key report for (group, code) as it is, whatever the screen shows; if a button of
    // the current picture has that group and code, the module changes its picture as a touch on
    // that button would.
    void press(std::uint8_t group, std::uint8_t code);
    // Finishes the pending text input with `text`: sends the text report and ends the request.
    // False, logged, and nothing sent if no request is pending, if `text` is longer than 255
    // characters or if it holds the frame tail (a report cannot carry it).
    bool type(std::string_view text);
    // Sends any frame (head, command, params, tail): for tests of odd reports.
    void send_frame(std::uint8_t command, std::span<const std::uint8_t> params);

    // Faults of the module, for tests of what the board does when it misbehaves. How it answers
    // clock queries: as it should; not at all (the query is logged and counted, nothing is
    // sent); or with garbage: each query gets, instead of the clock report, either a run of 1 to
    // 40 bytes that may hold frame heads and tail bytes, or a clock report frame whose seven
    // parameters after 5A are arbitrary bytes (never the tail). The garbage is a fixed
    // pseudo-random sequence from `seed`, so a run repeats exactly. reset() keeps the mode.
    enum class ClockAnswers { normal, none, garbage };
    void set_clock_answers(ClockAnswers mode, std::uint32_t seed = 1);
    ClockAnswers clock_answers() const { return state_.clock_answers; }
    // Clock queries taken since reset, whatever the mode.
    unsigned clock_queries() const { return state_.clock_queries; }

    // The clock. set_clock is false (and changes nothing) for a date or time that is not valid;
    // the weekday given is ignored.
    bool set_clock(const DateTime& when);
    DateTime clock() const;  // as it reads now
    DateTime clock_at(Time t) const;

    // The screen and the module's state.
    std::optional<std::uint8_t> picture() const { return state_.picture; }
    const std::vector<Text>& texts() const { return state_.texts; }
    std::optional<std::string> text_at(unsigned x, unsigned y) const;
    const std::vector<Region>& regions() const { return state_.regions; }
    const std::vector<Hand>& hands() const { return state_.hands; }
    std::optional<unsigned> hand_value(HandKind kind) const;
    std::optional<Colours> colours() const { return state_.colours; }
    const ClockDisplay& clock_display() const { return state_.clock_display; }
    unsigned d0_frames() const { return state_.d0_frames; }
    // The settings after the key of the last 0xE0 frame taken; empty if none was.
    const std::vector<std::uint8_t>& write_settings() const { return state_.write_settings; }
    // What has been typed so far on the module's own keypad for the pending request.
    const std::string& keyed() const { return state_.keyed; }
    // The parameters of the pending text input request, if there is one.
    const std::optional<std::vector<std::uint8_t>>& pending_request() const { return state_.request; }

    // The screen's pixels as the frames left them, and as a person sees them now (with the
    // module's clock text while it is on).
    const Canvas& pixels() const { return state_.screen.get().canvas(); }
    Canvas render() const;
    // What moves whenever render() may give another picture: each drawing on the screen, each
    // restore, and each second of the module's clock while its text is shown. A viewer redraws
    // only when it moved, instead of comparing whole screens.
    struct Look {
        std::uint64_t drawings = 0;
        bool clock_shown = false;
        DateTime clock{};
        bool operator==(const Look&) const = default;
    };
    Look look() const;

    // The buttons on a picture (empty for a picture without buttons).
    static std::span<const Button> buttons(std::uint8_t picture) { return buttons_on(picture); }

    // What the module did and the frames it received, for those who look back (tests); kept
    // unless keep_log(false) says no one will (a long run: the event stream tells it all).
    const std::vector<LogEntry>& log() const { return log_; }
    const std::vector<Frame>& received() const { return received_; }
    void clear_log();
    void keep_log(bool on) {
        keep_log_ = on;
        if (!on) clear_log();
    }
    unsigned rejected_frames() const { return state_.rejected; }

    // A few lines for people: picture, texts, hands, clock.
    std::string screen_summary() const;

    // The screen's pixels, shared by the states that have not been drawn on since they were
    // copied: edit() makes this one its own first.
    class SharedScreen {
    public:
        const Screen& get() const { return *screen_; }
        Screen& edit() {
            if (screen_.use_count() > 1) screen_ = std::make_shared<Screen>(*screen_);
            return *screen_;
        }
        // Read into a state of its own (a fresh one, as a reader makes), written as the screen.
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(*s.screen_);
        }

    private:
        std::shared_ptr<Screen> screen_ = std::make_shared<Screen>();
    };

    // All the module keeps: the screen, the counters, the pending
    // request with what was typed for it, the clock and how clock queries are answered (with
    // the fault's generator). The log and the frames received start again empty on restore();
    // the key and the sender stay.
    struct State {
        std::optional<std::uint8_t> picture;
        std::vector<Text> texts;
        std::vector<Region> regions;
        std::vector<Hand> hands;
        std::optional<Colours> colours;
        ClockDisplay clock_display;
        unsigned d0_frames = 0;
        std::vector<std::uint8_t> write_settings;
        std::optional<std::vector<std::uint8_t>> request;
        std::string keyed;  // typed so far on the module's own keypad
        // The clock reads clock_seconds (seconds since 2000-01-01 00:00:00) at clock_since.
        std::uint64_t clock_seconds = 0;
        Time clock_since = 0;
        unsigned rejected = 0;
        ClockAnswers clock_answers = ClockAnswers::normal;
        std::uint32_t random = 1;
        unsigned clock_queries = 0;
        // The pixels: drawn frame by frame, they are more than the lists above. Shared between
        // copies of the state until one of them is drawn on, so that saving and restoring do
        // not copy a megabyte and a half.
        SharedScreen screen;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.picture, s.texts, s.regions, s.hands, s.colours, s.clock_display, s.d0_frames,
              s.write_settings, s.request, s.keyed, s.clock_seconds, s.clock_since, s.rejected, s.clock_answers,
              s.random, s.clock_queries, s.screen);
        }
    };
    State save() const;
    // SnapshotError unless `state` is one the module can hold at `now` (a screen of 800 x 480, a request it would have taken, at most 255
    // characters typed, a clock within its century and set not after `now`, hands and texts as
    // frames make them).
    void check(const State& state, Time now) const;
    void restore(const State& state);

private:
    void take(const Frame& frame);
    Screen& draw();  // the screen, to draw on
    void show(std::uint8_t picture);
    void reject(Time at, const Frame& frame, std::string_view why);
    void send(Time at, std::vector<std::uint8_t> bytes);
    void note(Time at, LogEntry::Kind kind, std::string text);
    void erase_covered(unsigned x0, unsigned y0, unsigned x1, unsigned y1);
    void answer_clock_query(Time at);
    void send_garbage(Time at);
    std::uint32_t next_random();
    void act(Time at, const Button& button);
    bool key(Time at, unsigned x, unsigned y);
    void not_drawn(Time at, const std::string& why);
    TextStyle text_style(const Text& text) const;

    const Scheduler& clock_;
    Key key_;
    Sender sender_;
    // Drawings and restores so far, for look(); not saved state (a viewer's, not the module's).
    std::uint64_t drawings_ = 0;
    State state_;

    // Not saved: what was done and received, for those who look back.
    std::vector<LogEntry> log_;
    std::vector<Frame> received_;
    bool keep_log_ = true;
    EventStream* events_ = nullptr;
};

}  // namespace sim
