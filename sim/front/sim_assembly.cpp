#include "sim/front/sim_assembly.h"

#include <cstdio>
#include <exception>
#include <string>

#include "sim/board/snapshot_file.h"
#include "sim/front/commands.h"
#include "sim/front/input_words.h"

namespace sim {

namespace {

// The image into the board, and the snapshot over it; the scheduled commands must fall within
// the run that follows.
std::optional<int> load(SimOptions& o, Board& board) {
    // The event stream tells what the display did; its own log would only grow.
    board.display().keep_log(false);
    board.machine().set_summarise(!o.no_summarise);
    board.machine().set_take_faults(o.take_faults);
    try {
        board.isp().set_entry_pin_low(o.isp);  // at power-on only: a later reset runs the program
        board.load(o.image);
        board.isp().set_entry_pin_low(false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelvano-sim: image: %s\n", e.what());
        return Session::kBadInput;
    }
    if (o.load_path.empty()) return std::nullopt;
    Time saved_at = 0;
    try {
        // A command at the time the save was asked for came after the save: it belongs here.
        saved_at = load_snapshot(board, o.load_path);
        for (const auto& s : o.scheduled) {
            if (s.at < saved_at) {
                throw BadInput("\"" + s.step.line + "\" is scheduled before the snapshot's time (" +
                               std::to_string(to_seconds(saved_at)) + " s)");
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelvano-sim: --load: %s\n", e.what());
        return Session::kBadInput;
    }
    if (o.run.limit) *o.run.limit += saved_at;
    for (const auto& s : o.scheduled) {
        if (o.run.limit && s.at > *o.run.limit) {
            std::fprintf(stderr, "qelvano-sim: \"%s\" comes after the end of the run (--seconds %s from the snapshot)\n",
                         s.step.line.c_str(), o.seconds_text.c_str());
            return Session::kBadInput;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> assemble(SimOptions& o, SimAssembly& a) {
    if (auto status = load(o, a.board)) return status;
    Board& board = a.board;

    if (o.live_port) {
        try {
            a.live = std::make_unique<LiveView>(board, *o.live_port);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
            return Session::kBadInput;
        }
        std::printf("%s\n", a.live->url().c_str());
        std::fflush(stdout);
        o.run.end_with_input = false;  // the page drives the board too: the run goes on without standard input
    }
    a.console.emplace(board, o.view, stdout);
    if (!o.display_path.empty()) {
        try {
            a.display_device = std::make_unique<DisplayDevice>(o.display_path, board);
            o.run.end_with_input = false;  // a real display module drives the board too
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelvano-sim: --display %s\n", e.what());
            return Session::kBadInput;
        }
    }
    if (!o.pc_spec.empty()) {
        try {
            a.pc = std::make_unique<PcDevice>(o.pc_spec, board);
            o.run.end_with_input = false;  // a program on the PC port drives the board too
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
            return Session::kBadInput;
        }
    }
    if (o.scenario_paths.empty()) a.input = std::make_unique<LineInput>(0);
    if (a.input && a.input->terminal()) {
        a.input->set_words(command_words());
        LineInput* input = a.input.get();
        a.console->set_print_guard([input] { input->before_output(); }, [input] { input->after_output(); });
    }

    try {
        if (!o.vcd_path.empty() || !o.vcd_logic_path.empty()) {
            a.vcd = std::make_unique<BoardVcd>(board, o.vcd_path, o.vcd_from, o.vcd_to, o.vcd_logic_path);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelvano-sim: --vcd: %s\n", e.what());
        return Session::kBadInput;
    }
    if (!o.trace_words.empty()) a.trace = std::make_unique<TextTrace>(board, o.trace_options);
    return std::nullopt;
}

}  // namespace sim
