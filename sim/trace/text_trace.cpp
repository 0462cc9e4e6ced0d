/*
 * Turns interrupts and peripheral accesses into "trace" events on the board's event stream.
 * parse() makes the options from the command line's word list, and the constructor attaches what
 * they ask for. Interrupts are published straight from the observer callbacks, while accesses are
 * taken from the machine's log when the stream calls its source. Both use where() to name a place
 * in the firmware, which keeps its answers by address.
 */
#include "sim/trace/text_trace.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "sim/trace/handlers.h"

namespace sim {

namespace {

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// These must be in upper case, as parse() compares them with the word after upper().
constexpr const char* kModels[] = {"UART0", "UART1", "GPIO", "PINCON", "TIMER0", "ADC", "SC", "NVIC", "SCB"};

}  // namespace

TextTrace::Options TextTrace::parse(const std::string& what) {
    Options o;
    std::stringstream in(what);
    std::string word;
    bool any = false;
    bool all = false;
    while (std::getline(in, word, ',')) {
        // Empty words are passed over, so "access,,frames" is accepted, while "," alone ends in
        // the error for nothing to trace.
        if (word.empty()) continue;
        any = true;
        const std::string w = upper(word);
        if (w == "INTERRUPTS") {
            o.interrupts = true;
        } else if (w == "FRAMES") {
            o.frames = true;
        } else if (w == "ACCESS") {
            o.accesses = true;
            all = true;
        } else if (std::find(std::begin(kModels), std::end(kModels), w) != std::end(kModels)) {
            o.accesses = true;
            o.models.push_back(w);
        } else {
            // The message quotes the word as it was typed, not its upper-case form.
            throw std::invalid_argument("--trace: \"" + word +
                                        "\" is none of interrupts, access, frames, UART0, UART1, GPIO, PINCON, "
                                        "TIMER0, ADC, SC, NVIC, SCB");
        }
    }
    if (!any) throw std::invalid_argument("--trace: nothing to trace");
    if (all) o.models.clear();  // "access" beside model names still means every model
    return o;
}

TextTrace::TextTrace(Board& board, Options options) : board_(board), options_(std::move(options)) {
    Machine& m = board_.machine();
    if (m.image().format == Image::Format::Elf) {
        source_ = std::make_unique<SourceLines>(m.image().path);
        // Without line information the source is dropped, and where() falls back to symbols.
        if (!source_->has_lines()) source_.reset();
    }
    handlers_ = interrupt_handlers(m.image());
    for (const Peripheral* p : std::initializer_list<const Peripheral*>{&board_.uart0(), &board_.uart1(), &board_.gpio(),
                                                                        &board_.pins(), &board_.timer0(), &board_.adc(),
                                                                        &m.nvic()}) {
        models_.push_back({p->name(), p->base(), p->size()});
    }
    models_.push_back({"SC", SystemControl::kBase, SystemControl::kSize});
    if (options_.accesses) {
        // Entries logged before the trace began are discarded, or the first delivery would publish
        // them.
        m.access_log().clear();
        m.access_log().enable();
        // The source holds a pointer to this object, so it must be removed before the object goes,
        // as the destructor does.
        source_id_ = board_.events().add_source([this] { take_accesses(); });
    }
    if (options_.interrupts) m.add_exception_observer(*this);
}

// Undoes what the constructor switched on, judged by the same options, so these must not change in
// between.
TextTrace::~TextTrace() {
    Machine& m = board_.machine();
    if (options_.interrupts) m.remove_exception_observer(*this);
    if (options_.accesses) {
        board_.events().remove_source(source_id_);
        m.access_log().disable();
    }
}

// The result refers to an entry of places_. It stays valid when later calls add entries, since an
// unordered_map does not move its elements.
const std::string& TextTrace::where(std::uint32_t pc) {
    // A loop makes the same accesses again and again: each place is looked up once.
    const auto [it, fresh] = places_.try_emplace(pc);
    if (!fresh) return it->second;
    if (source_) it->second = source_->at(pc).describe();
    // With no source line, the text is the symbol with the address in brackets, such as "main
    // (0x00000120)", or the bare address if there is no symbol either.
    if (it->second.empty()) {
        const std::string s = board_.machine().symbol_at(pc);
        char b[16];
        std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(pc));
        it->second = s.empty() ? std::string(b) : s + " (" + b + ")";
    }
    return it->second;
}

// Gives a name for any number: without a handler of its own, exception 11 becomes "exception 11".
std::string TextTrace::handler(unsigned number) const {
    if (number < handlers_.size() && !handlers_[number].empty()) return handlers_[number];
    return "exception " + std::to_string(number);
}

void TextTrace::entered(unsigned number, Time now) {
    Machine& m = board_.machine();
    // The interrupted instruction is in the frame stacked at SP (also when tail-chained).
    nlohmann::json fields = {{"what", "interrupt"}, {"action", "enter"}, {"exception", number}, {"handler", handler(number)}};
    std::string text = "irq     enter " + handler(number);
    try {
        // The stacked frame holds R0 to R3, R12 and LR before the return address, so that is six
        // words, or 24 bytes, above SP.
        const std::string& from = where(m.read32(m.reg(13) + 24) & ~1u);
        fields["interrupted"] = from;
        text += ", interrupted " + from;
    } catch (const std::exception&) {
    }
    board_.events().publish(now, "trace", std::move(text), std::move(fields));
}

void TextTrace::returned(unsigned number, Time now) {
    board_.events().publish(
        now, "trace", "irq     return from " + handler(number),
        {{"what", "interrupt"}, {"action", "return"}, {"exception", number}, {"handler", handler(number)}});
}

std::string TextTrace::model_of(std::uint32_t address) const {
    for (const Model& p : models_) {
        // One comparison tests both bounds. An address below the base wraps round to a very large
        // unsigned number: 0x3FFC - 0x4000 gives 0xFFFFFFFC, which is not below the size.
        if (address - p.base < p.size) return p.name;
    }
    return "?";
}

// Runs when the event stream asks its sources, so accesses are published later than they happened
// but carry their own time.
void TextTrace::take_accesses() {
    AccessLog& log = board_.machine().access_log();
    for (const Access& a : log.entries()) {
        const std::string model = model_of(a.address);
        // An empty list lets every access through, including those whose address matches no model
        // and is shown as "?". With a list, such accesses are left out.
        if (!options_.models.empty() &&
            std::find(options_.models.begin(), options_.models.end(), model) == options_.models.end()) {
            continue;
        }
        std::string name = model;
        // Pads the name to seven characters so that the columns line up. Taking the larger size
        // keeps resize() from cutting a longer name.
        name.resize(std::max<std::size_t>(name.size(), 7), ' ');
        const std::string& at = where(a.pc);
        board_.events().publish(a.time, "trace", name + " " + a.describe() + "  in " + at,
                                {{"what", "access"},
                                 {"model", model},
                                 {"register", a.reg},
                                 {"write", a.write},
                                 {"address", a.address},
                                 {"value", a.value},
                                 {"size", a.size},
                                 {"pc", a.pc},
                                 {"at", at}});
    }
    // The log must be emptied here, or the next delivery would publish the same accesses again.
    log.clear();
}

}  // namespace sim
