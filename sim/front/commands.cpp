#include "sim/front/commands.h"

#include <sstream>
#include <vector>

#include "sim/outside/frames.h"
#include "sim/outside/png.h"

namespace sim {

namespace {

bool parse_number(const std::string& word, unsigned& value) {
    try {
        std::size_t used = 0;
        const unsigned long v = std::stoul(word, &used, 0);
        if (used != word.size()) return false;
        value = static_cast<unsigned>(v);
        return true;
    } catch (...) {
        return false;
    }
}

bool parse_double(const std::string& word, double& value) {
    try {
        std::size_t used = 0;
        value = std::stod(word, &used);
        return used == word.size();
    } catch (...) {
        return false;
    }
}

}  // namespace

CommandResult run_command(Board& board, const std::string& line, std::FILE* out) {
    std::istringstream in(line);
    std::string verb;
    if (!(in >> verb)) return CommandResult::ok;
    std::vector<std::string> args;
    for (std::string w; in >> w;) args.push_back(w);
    auto fail = [&](const char* why) {
        std::fprintf(out, "? %s (type help)\n", why);
        return CommandResult::error;
    };
    unsigned a = 0, b = 0;

    if (verb == "quit" || verb == "exit") return CommandResult::quit;
    if (verb == "help" || verb == "?") {
        std::fputs(kCommandHelp, out);
        return CommandResult::ok;
    }
    if (verb == "status") {
        return CommandResult::ok;  // the caller prints the status block
    }
    if (verb == "menu") {
        for (const auto& button : Display::buttons(Display::kMenuPicture)) {
            std::fprintf(out, "  touch 0x%02X %u   %s\n", button.group, button.code, button.label);
        }
        return CommandResult::ok;
    }
    if (verb == "buttons") {
        const auto shown = board.display().picture();
        if (!shown) {
            std::fprintf(out, "no picture shown yet: no buttons\n");
            return CommandResult::ok;
        }
        std::fprintf(out, "picture %u:%s\n", *shown, Display::buttons(*shown).empty() ? " no buttons" : "");
        for (const auto& b : Display::buttons(*shown)) {
            std::fprintf(out, "  (%u,%u)-(%u,%u)  touch 0x%02X %-2u  %s\n", b.x0, b.y0, b.x1, b.y1, b.group, b.code,
                         b.label);
        }
        return CommandResult::ok;
    }
    if (verb == "png") {
        if (args.size() != 1) return fail("png FILE");
        try {
            write_png(board.display().render(), args[0]);
        } catch (const std::exception& e) {
            std::fprintf(out, "? %s\n", e.what());
            return CommandResult::error;
        }
        std::fprintf(out, "screen written to %s\n", args[0].c_str());
        return CommandResult::ok;
    }
    if (verb == "key" || verb == "hold" || verb == "release") {
        if (args.size() != 1 || !parse_number(args[0], a) || a < 1 || a > 3) return fail("key number 1..3");
        if (verb == "key") {
            // A press long enough for the firmware's debounce, then the release.
            board.io().press(a);
            board.run_for(milliseconds(30));
            board.io().release(a);
        } else if (verb == "hold") {
            board.io().press(a);
        } else {
            board.io().release(a);
        }
        return CommandResult::ok;
    }
    if (verb == "touch") {
        if (args.size() != 2 || !parse_number(args[0], a) || !parse_number(args[1], b) || a > 255 || b > 255)
            return fail("touch GROUP CODE");
        board.display().press(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
        return CommandResult::ok;
    }
    if (verb == "tap") {
        if (args.size() != 2 || !parse_number(args[0], a) || !parse_number(args[1], b)) return fail("tap X Y");
        if (!board.display().touch(a, b)) std::fprintf(out, "no button at (%u, %u) on this picture\n", a, b);
        return CommandResult::ok;
    }
    if (verb == "type") {
        const auto at = line.find("type") + 4;
        std::string text = at < line.size() ? line.substr(at + 1) : std::string();
        if (!board.display().type(text)) std::fprintf(out, "the display is not asking for text\n");
        return CommandResult::ok;
    }
    if (verb == "volt") {
        double v = 0;
        if (args.size() != 2 || !parse_number(args[0], a) || !parse_double(args[1], v) ||
            (a != 2 && a != 3 && a != 5) || v < 0 || v > 3.3)
            return fail("volt CH V with CH 2, 3 or 5 and V from 0 to 3.3");
        board.io().set_voltage(a, v);
        return CommandResult::ok;
    }
    if (verb == "temp") {
        double c = 0;
        if (args.size() != 1 || !parse_double(args[0], c) || c < -200 || c > 850)
            return fail("temp C with C from -200 to 850");
        board.io().pt1000().set_temperature(c);
        return CommandResult::ok;
    }
    if (verb == "sensor") {
        if (args.size() != 1) return fail("sensor open|short|ok");
        if (args[0] == "open") board.io().pt1000().set_fault(Pt1000::Fault::open);
        else if (args[0] == "short") board.io().pt1000().set_fault(Pt1000::Fault::shorted);
        else if (args[0] == "ok") board.io().pt1000().set_fault(Pt1000::Fault::none);
        else return fail("sensor open|short|ok");
        return CommandResult::ok;
    }
    if (verb == "clock") {
        DateTime t;
        if (args.size() != 2 ||
            std::sscanf(args[0].c_str(), "%u-%u-%u", &t.year, &t.month, &t.day) != 3 ||
            std::sscanf(args[1].c_str(), "%u:%u:%u", &t.hour, &t.minute, &t.second) != 3 ||
            !board.display().set_clock(t))
            return fail("clock YYYY-MM-DD HH:MM:SS (2000..2099)");
        return CommandResult::ok;
    }
    if (verb == "pc") {
        const auto at = line.find("pc") + 2;
        std::vector<std::uint8_t> bytes;
        try {
            bytes = parse_hex(line.substr(at));
        } catch (...) {
            return fail("pc HEX BYTES");
        }
        if (bytes.empty()) return fail("pc HEX BYTES");
        board.pc().send(bytes);
        return CommandResult::ok;
    }
    return fail("unknown command");
}

}  // namespace sim
