#include "sim/debug/board_target.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "sim/debug/target_description.h"

namespace sim::gdb {

namespace {

constexpr std::uint32_t kFlashBlock = 4096;  // the chip's flash sectors (the small ones)

// Registers of the system control space that neither the NVIC's model nor the system control
// block's holds.
constexpr std::uint32_t kSystemSpace = 0xE000E000;
constexpr std::uint32_t kSystemSpaceSize = 0x1000;
constexpr std::uint32_t kIctr = 0xE000E004;
constexpr std::uint32_t kCpuid = 0xE000ED00;
constexpr std::uint32_t kIcsr = 0xE000ED04;
constexpr std::uint32_t kAircr = 0xE000ED0C;

constexpr SystemRegister kSystemRegisters[] = {SystemRegister::Msp,     SystemRegister::Psp,
                                               SystemRegister::Primask, SystemRegister::Basepri,
                                               SystemRegister::Faultmask, SystemRegister::Control};

PointKind point_kind(WatchKind k) {
    switch (k) {
        case WatchKind::Write: return PointKind::WatchWrite;
        case WatchKind::Read: return PointKind::WatchRead;
        case WatchKind::Access: return PointKind::WatchAccess;
    }
    return PointKind::WatchWrite;
}

WatchKind watch_kind(PointKind k) {
    return k == PointKind::WatchRead ? WatchKind::Read : k == PointKind::WatchAccess ? WatchKind::Access : WatchKind::Write;
}

// The widest access that fits at `address` with `left` bytes to go, so that a model's registers
// are read and written as the core would (a word register by a word access).
unsigned width(std::uint32_t address, std::size_t left) {
    if ((address & 3u) == 0 && left >= 4) return 4;
    if ((address & 1u) == 0 && left >= 2) return 2;
    return 1;
}

}  // namespace

Stop stop_of(const RunResult& result, const Machine& machine) {
    Stop s;
    switch (result.reason) {
        case StopReason::Breakpoint: s.kind = Stop::Kind::Breakpoint; break;
        case StopReason::Step: s.kind = Stop::Kind::Step; break;
        case StopReason::Watchpoint:
            s.kind = Stop::Kind::Watchpoint;
            if (const auto& hit = machine.watch_hit()) {
                s.watch = point_kind(hit->point.kind);
                s.data_address = hit->address;
            }
            break;
        case StopReason::Fault:
            s.kind = Stop::Kind::Fault;
            if (machine.fault()) s.message = machine.fault()->describe();
            break;
        case StopReason::Caught:
            s.kind = Stop::Kind::Caught;
            if (machine.fault_taken()) s.message = machine.fault_taken()->describe();
            break;
        case StopReason::Stopped:
        case StopReason::Reached:
        case StopReason::TimeLimit:
            s.kind = Stop::Kind::Halted;
            s.interrupt = result.reason == StopReason::Stopped;
            break;
    }
    return s;
}

BoardTarget::BoardTarget(Board& board, Commands commands)
    : board_(board), machine_(board.machine()), commands_(std::move(commands)) {}

bool BoardTarget::read_register(unsigned n, std::uint32_t& value) {
    if (n <= kXpsrRegister) {
        value = machine_.reg(n);
        return true;
    }
    if (n - (kXpsrRegister + 1) < std::size(kSystemRegisters)) {
        value = machine_.system_register(kSystemRegisters[n - (kXpsrRegister + 1)]);
        return true;
    }
    return false;
}

bool BoardTarget::write_register(unsigned n, std::uint32_t value) {
    if (n <= kXpsrRegister) {
        machine_.set_reg(n, value);
        return true;
    }
    if (n - (kXpsrRegister + 1) < std::size(kSystemRegisters)) {
        machine_.set_system_register(kSystemRegisters[n - (kXpsrRegister + 1)], value);
        return true;
    }
    return false;
}

// The system control space beside the NVIC's registers, as a debugger reads it on this core:
// the identification and state of the system control block, and zero everywhere else.
std::uint32_t BoardTarget::system_space_word(std::uint32_t address) {
    switch (address) {
        case kIctr: return 1;  // 33 to 64 interrupt lines
        case kCpuid: return 0x412FC230;  // Cortex-M3 r2p0
        case kIcsr: {
            std::uint32_t v = machine_.reg(kXpsrRegister) & 0x1FFu;  // VECTACTIVE
            const int pending = machine_.nvic().next_pending();
            if (pending >= 0) v |= (static_cast<std::uint32_t>(pending) + Nvic::kFirstExternal) << 12 | 1u << 22;
            return v;
        }
        case kAircr: return 0xFA050000;  // VECTKEYSTAT, little-endian, priority group 0
        default: return 0;
    }
}

// The model whose block holds `address`, or nullptr.
const Peripheral* BoardTarget::model_at(std::uint32_t address) const {
    for (const Peripheral* m : machine_.models()) {
        if (address - m->base() < m->size()) return m;
    }
    return nullptr;
}

bool BoardTarget::in_map(std::uint32_t address, std::size_t length) const {
    const std::vector<MemoryRegion> map = memory_map();
    std::uint64_t a = address;
    const std::uint64_t end = a + length;
    while (a < end) {
        const auto r = std::find_if(map.begin(), map.end(), [a](const MemoryRegion& m) {
            return a >= m.start && a - m.start < m.length;
        });
        if (r == map.end()) return false;
        a = std::uint64_t{r->start} + r->length;
    }
    return true;
}

// An address in a model's block where it has no register: reserved space, which reads as zero.
bool BoardTarget::reserved(std::uint32_t address) const {
    const Peripheral* m = model_at(address);
    if (!m) return false;
    const std::uint32_t offset = address - m->base();
    return m->register_name(offset).empty() && m->register_name(offset & ~3u).empty();
}

// One access of `n` bytes (1, 2 or 4, aligned) as the core would make it; a width the model
// refuses is taken in halves, and a byte that does not read (reserved space, a write-only
// register) reads as zero, as on the chip's bus.
std::optional<std::uint32_t> BoardTarget::read_unit(std::uint32_t a, unsigned n) {
    try {
        return n == 4 ? machine_.read32(a) : n == 2 ? machine_.read16(a) : machine_.read8(a);
    } catch (const std::out_of_range&) {
    }
    if (a - kSystemSpace < kSystemSpaceSize && reserved(a)) {
        const std::uint32_t word = system_space_word(a & ~3u) >> (8 * (a & 3u));
        return n == 4 ? word : word & ((1u << (8 * n)) - 1);
    }
    if (n > 1) {
        const auto low = read_unit(a, n / 2);
        const auto high = low ? read_unit(a + n / 2, n / 2) : std::nullopt;
        if (!high) return std::nullopt;
        return *low | *high << (4 * n);
    }
    return 0;
}

bool BoardTarget::read_memory(std::uint32_t address, std::size_t length, std::vector<std::uint8_t>& out) {
    out.clear();
    // A range that leaves the memory map is refused whole, before any read.
    if (!in_map(address, length)) return false;
    std::uint32_t a = address;
    for (std::size_t left = length; left != 0;) {
        const unsigned n = width(a, left);
        const auto v = read_unit(a, n);
        if (!v) {
            out.clear();
            return false;
        }
        for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(*v >> (8 * i)));
        a += n;
        left -= n;
    }
    return true;
}

bool BoardTarget::write_memory(std::uint32_t address, const std::vector<std::uint8_t>& data) {
    // Refused whole, before any write, if it leaves the memory map or reaches reserved space
    // (which a write cannot change).
    if (!in_map(address, data.size())) return false;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (reserved(address + static_cast<std::uint32_t>(i))) return false;
    }
    try {
        std::uint32_t a = address;
        for (std::size_t i = 0; i < data.size();) {
            const unsigned n = width(a, data.size() - i);
            std::uint32_t v = 0;
            for (unsigned k = 0; k < n; ++k) v |= static_cast<std::uint32_t>(data[i + k]) << (8 * k);
            if (n == 4) machine_.write32(a, v);
            else if (n == 2) machine_.write16(a, static_cast<std::uint16_t>(v));
            else machine_.write8(a, static_cast<std::uint8_t>(v));
            a += n;
            i += n;
        }
    } catch (const std::out_of_range&) {
        return false;
    }
    return true;
}

std::vector<MemoryRegion> BoardTarget::memory_map() const {
    std::vector<MemoryRegion> map = {
        {MemoryRegion::Type::Flash, kFlashBase, kFlashSize, kFlashBlock},
        {MemoryRegion::Type::Ram, kRamBase, kRamSize},
    };
    for (const Peripheral* m : machine_.models()) map.push_back({MemoryRegion::Type::Ram, m->base(), m->size()});
    return map;
}

void BoardTarget::stage() {
    if (!staged_.empty()) return;
    staged_ = machine_.image().flash;
    staged_blocks_.assign(kFlashSize / kFlashBlock, false);
}

bool BoardTarget::flash_erase(std::uint32_t address, std::uint32_t length) {
    if (address % kFlashBlock != 0 || length % kFlashBlock != 0 || std::uint64_t{address} + length > kFlashSize) {
        return false;
    }
    if (length == 0) return true;
    stage();
    std::fill_n(staged_.begin() + address, length, std::uint8_t{0xFF});
    for (std::uint32_t b = address / kFlashBlock; b < (address + length) / kFlashBlock; ++b) staged_blocks_[b] = true;
    return true;
}

bool BoardTarget::flash_write(std::uint32_t address, const std::vector<std::uint8_t>& data) {
    if (std::uint64_t{address} + data.size() > kFlashSize) return false;
    if (data.empty()) return true;
    stage();
    // As the flash controller writes: a bit goes from 1 to 0 only (GDB erases first).
    for (std::size_t i = 0; i < data.size(); ++i) staged_[address + i] &= data[i];
    const std::uint32_t last = address + static_cast<std::uint32_t>(data.size()) - 1;
    for (std::uint32_t b = address / kFlashBlock; b <= last / kFlashBlock; ++b) staged_blocks_[b] = true;
    return true;
}

// The staged blocks go into flash through the flash controller's hooks, which also drop what
// was translated and decoded from the old code; the board runs on until a reset boots it.
bool BoardTarget::flash_done() {
    if (staged_.empty()) return true;
    try {
        for (std::uint32_t b = 0; b < staged_blocks_.size(); ++b) {
            if (!staged_blocks_[b]) continue;
            const std::uint32_t at = b * kFlashBlock;
            machine_.erase_flash(at, kFlashBlock);
            machine_.program_flash(at, std::vector<std::uint8_t>(staged_.begin() + at, staged_.begin() + at + kFlashBlock));
        }
    } catch (const std::out_of_range&) {
        staged_.clear();
        return false;
    }
    staged_.clear();
    follow_symbols();
    return true;
}

// After a load, the symbols follow the image file that the board was started with when that
// file is now the image in flash (it was rebuilt and loaded from the same path, as GDB's load
// does without a file name); otherwise they stay as they were, and monitor image says so.
void BoardTarget::follow_symbols() {
    const std::string path = machine_.image().path;
    if (machine_.image().format != Image::Format::Elf) {
        symbols_note_ = "the flash was loaded; no symbols (monitor image FILE takes an ELF file's)";
        return;
    }
    try {
        machine_.use_symbols(path);
        symbols_note_.clear();
    } catch (const std::runtime_error& e) {
        symbols_note_ = std::string("the flash was loaded, the symbols are still the old ones: ") + e.what() +
                        " (monitor image FILE names the loaded file)";
    }
}

bool BoardTarget::insert_point(PointKind kind, std::uint32_t address, std::uint32_t length) {
    if (kind == PointKind::Software || kind == PointKind::Hardware) {
        machine_.add_breakpoint(address);
    } else {
        machine_.add_watchpoint({address, length, watch_kind(kind)});
    }
    return true;
}

bool BoardTarget::remove_point(PointKind kind, std::uint32_t address, std::uint32_t length) {
    if (kind == PointKind::Software || kind == PointKind::Hardware) return machine_.remove_breakpoint(address);
    return machine_.remove_watchpoint({address, length, watch_kind(kind)});
}

void BoardTarget::clear_points() { machine_.clear_debug_points(); }

Stop BoardTarget::step() { return stop_of(machine_.step(), machine_); }

// A model's registers, one a line with its address and value as the debugger reads it (no
// read's side effects); the write-only ones are named as such.
std::string BoardTarget::registers(std::string name) const {
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    std::string names;
    const Peripheral* model = nullptr;
    for (const Peripheral* m : machine_.models()) {
        names += (names.empty() ? "" : ", ") + m->name();
        if (m->name().size() == name.size() &&
            std::equal(name.begin(), name.end(), m->name().begin(),
                       [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; })) {
            model = m;
        }
    }
    if (!model) return "regs: " + (name.empty() ? std::string("which peripheral?") : "no peripheral " + name) +
                       " (there are " + names + ")\n";
    std::string out = model->name() + ":\n";
    char line[96];
    for (std::uint32_t offset = 0; offset < model->size(); offset += 4) {
        const std::string reg = model->access_name(offset, false);
        if (reg.empty()) continue;
        std::uint32_t value = 0;
        if (model->peek(offset, 4, value)) {
            std::snprintf(line, sizeof line, "  %-14s 0x%08x  0x%08x\n", reg.c_str(),
                          static_cast<unsigned>(model->base() + offset), static_cast<unsigned>(value));
        } else {
            std::snprintf(line, sizeof line, "  %-14s 0x%08x  write-only\n", reg.c_str(),
                          static_cast<unsigned>(model->base() + offset));
        }
        out += line;
    }
    return out;
}

bool BoardTarget::monitor(const std::string& command, std::string& out) {
    char line[160];
    if (command == "help") {
        out = "monitor commands:\n"
              "  reset      power-on reset of the board (also reset halt); the core halts at the reset\n"
              "             vector, and continue boots the image in flash (a load's too)\n"
              "  regs NAME  a peripheral's registers by name, with their values as a debugger reads them\n"
              "  image [FILE]  the file the symbols come from; FILE, an ELF file of the image in flash,\n"
              "             gives them from now on (for names in reports, traces and checks)\n"
              "  time       the simulated time, cycles and instructions so far\n"
              "  digest     the whole board's digest (a hash of every model's state, RAM and registers)\n"
              "  catch none|hard|all  where a fault the core takes halts it: never, at HardFault's\n"
              "             handler, or at the handler of each fault (the default)\n";
        std::string more;
        if (commands_ && commands_("help", more)) out += "and the board's commands:\n" + more;
        return true;
    }
    if (command == "image" || command.rfind("image ", 0) == 0) {
        std::string path = command.size() > 6 ? command.substr(6) : std::string{};
        path.erase(0, path.find_first_not_of(' '));
        path.erase(path.find_last_not_of(' ') + 1);
        if (!path.empty()) {
            try {
                machine_.use_symbols(path);
            } catch (const std::runtime_error& e) {
                out = std::string("image: ") + e.what() + "\n";
                return false;
            }
            symbols_note_.clear();
        }
        out = "image " + machine_.image().path + (symbols_note_.empty() ? "" : "; " + symbols_note_) + "\n";
        return true;
    }
    if (command == "regs" || command.rfind("regs ", 0) == 0) {
        out = registers(command.size() > 5 ? command.substr(5) : std::string{});
        return out.rfind("regs:", 0) != 0;
    }
    if (command == "reset" || command == "reset halt") {
        board_.reset();
        std::snprintf(line, sizeof line, "reset: halted at the reset vector, pc 0x%08x\n",
                      static_cast<unsigned>(machine_.pc()));
        out = line;
        return true;
    }
    if (command == "catch" || command.rfind("catch ", 0) == 0) {
        std::string what = command.size() > 6 ? command.substr(6) : std::string{};
        what.erase(0, what.find_first_not_of(' '));
        what.erase(what.find_last_not_of(' ') + 1);
        if (what == "none") catch_ = 0;
        else if (what == "hard") catch_ = kCatchHard;
        else if (what == "all") catch_ = kCatchAll;
        else if (!what.empty()) {
            out = "catch: none, hard or all, not \"" + what + "\"\n";
            return false;
        }
        out = std::string("catch ") + (catch_ == 0 ? "none" : catch_ == kCatchHard ? "hard" : "all") +
              (catch_ == 0           ? ": a fault runs its handler"
               : catch_ == kCatchHard ? ": a fault halts at HardFault's handler"
                                      : ": a fault halts at its handler") +
              "\n";
        return true;
    }
    if (command == "time") {
        std::snprintf(line, sizeof line, "simulated time %.9f s, %llu cycles, %llu instructions\n",
                      to_seconds(machine_.now()), static_cast<unsigned long long>(machine_.cycles()),
                      static_cast<unsigned long long>(machine_.instructions()));
        out = line;
        return true;
    }
    if (command == "digest") {
        if (machine_.fault()) {
            out = "digest: none, the board has faulted (monitor reset starts again)\n";
            return false;
        }
        std::snprintf(line, sizeof line, "digest %016llX at %.9f s\n", static_cast<unsigned long long>(board_.digest()),
                      to_seconds(machine_.now()));
        out = line;
        return true;
    }
    if (commands_ && commands_(command, out)) return true;
    if (out.empty()) out = "unknown monitor command \"" + command + "\" (monitor help lists them)\n";
    return false;
}

}  // namespace sim::gdb
