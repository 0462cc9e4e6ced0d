/*
 * Measures code by running the simulated machine to chosen addresses and subtracting counter
 * readings taken at each stop. Every measurement moves the machine on, so consecutive calls
 * observe successive stretches of the run. Handler cycles are totalled over all exceptions and
 * taken out of the thread's figures.
 */
#include "bench/lib/probes.h"

namespace bench {

std::uint64_t HandlerSnapshot::total_cycles() const {
    std::uint64_t sum = 0;
    for (const std::uint64_t c : cycles) sum += c;
    return sum;
}

HandlerSnapshot snapshot(const Machine& m) {
    HandlerSnapshot s;
    for (unsigned n = 0; n < Machine::kExceptions; ++n) {
        s.taken[n] = m.exceptions_taken(n);
        s.cycles[n] = m.exception_cycles(n);
    }
    return s;
}

HandlerCost handler_cost(const HandlerSnapshot& before, const HandlerSnapshot& after, unsigned exception) {
    // An unknown exception number costs nothing. The snapshots must be in time order, or the
    // unsigned differences wrap.
    if (exception >= Machine::kExceptions) return {};
    return {after.taken[exception] - before.taken[exception], after.cycles[exception] - before.cycles[exception]};
}

namespace {

bool reached(const sim::RunResult& r) { return r.reason == sim::StopReason::Reached; }

}  // namespace

std::optional<CallCost> next_call(Machine& m, const std::string& symbol, Time limit) {
    if (!m.has_symbol(symbol) || !reached(m.run_until(symbol, limit))) return std::nullopt;
    // LR must be read at the entry, before the function can reuse it. Bit 0 only marks Thumb state
    // and is cleared to give the instruction's address.
    const std::uint32_t back = m.reg(14) & ~1u;
    const std::uint64_t c0 = m.cycles();
    const std::uint64_t h0 = snapshot(m).total_cycles();
    CallCost cost;
    cost.entry = m.now();
    if (!reached(m.run_until_address(back, limit))) return std::nullopt;
    cost.handler_cycles = snapshot(m).total_cycles() - h0;
    // With 1000 cycles elapsed and 120 of them in handlers, the call itself took 880.
    cost.cycles = m.cycles() - c0 - cost.handler_cycles;
    cost.exit = m.now();
    return cost;
}

std::optional<PassCost> loop_pass(Machine& m, const std::string& symbol, Time limit) {
    if (!m.has_symbol(symbol) || !reached(m.run_until(symbol, limit))) return std::nullopt;
    const std::uint32_t back = m.reg(14) & ~1u;
    const std::uint64_t c0 = m.cycles();
    const std::uint64_t h0 = snapshot(m).total_cycles();
    if (!reached(m.run_until_address(back, limit))) return std::nullopt;
    const std::uint64_t c1 = m.cycles();
    const std::uint64_t h1 = snapshot(m).total_cycles();
    // The next arrival at the symbol closes the pass; the stretch since the return is the loop's
    // own work.
    if (!reached(m.run_until(symbol, limit))) return std::nullopt;
    const std::uint64_t h2 = snapshot(m).total_cycles();
    PassCost p;
    p.handler_cycles = h2 - h0;
    p.pass = m.cycles() - c0 - p.handler_cycles;
    // Only handlers that ran before the return are deducted here. If the call spans 1100 cycles
    // with 100 in handlers, inside is 1000.
    p.inside = c1 - c0 - (h1 - h0);
    return p;
}

StackUse stack_of_call(Machine& m, const std::string& function, std::initializer_list<std::uint32_t> args,
                       Time limit) {
    const std::uint32_t top = m.address_of("__initial_sp");
    StackUse use;
    // The stack grows downwards, so its use is the top minus SP, read before the call changes it.
    use.in_use = top - m.reg(13);
    // Painting must come before the call, since the high-water mark is found from the paint that
    // was overwritten.
    m.paint_stack();
    m.call(function, args, limit);
    use.high_water = m.stack_high_water();
    return use;
}

}  // namespace bench
