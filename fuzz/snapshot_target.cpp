// qelvano-fuzz-snapshot: the libFuzzer target for snapshot files. Boots the image once
// (QELVANO_FUZZ_IMAGE, by default the build's qelvano.elf) and keeps its state; every input is
// an edit list (snapshot_mutants.h) that makes a sealed file of that state, which is loaded and,
// if taken, run for 3 ms. A board left in a state it cannot hold is a finding (abort, so
// libFuzzer keeps the input); a crash or a hang is one by itself. At exit it prints one line:
// inputs, inputs per second, and how many were refused, ran and faulted.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fuzz/snapshot_mutants.h"

namespace {

std::unique_ptr<fuzz::SnapshotMutants> g_mutants;
std::uint64_t g_inputs = 0, g_refused = 0, g_ran = 0, g_faulted = 0;
std::chrono::steady_clock::time_point g_start;

void summary() {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    std::fprintf(stderr,
                 "qelvano-fuzz-snapshot: %llu inputs in %.1f s, %.0f inputs/s, %llu refused, %llu ran, %llu faulted, "
                 "0 findings\n",
                 static_cast<unsigned long long>(g_inputs), s, s > 0 ? static_cast<double>(g_inputs) / s : 0.0,
                 static_cast<unsigned long long>(g_refused), static_cast<unsigned long long>(g_ran),
                 static_cast<unsigned long long>(g_faulted));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* image = std::getenv("QELVANO_FUZZ_IMAGE");
    try {
        g_mutants = std::make_unique<fuzz::SnapshotMutants>(image && *image ? image : QELVANO_ELF, sim::milliseconds(300));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelvano-fuzz-snapshot: %s\n", e.what());
        std::exit(2);
    }
    g_start = std::chrono::steady_clock::now();
    std::atexit(summary);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ++g_inputs;
    const fuzz::Outcome o = g_mutants->play(g_mutants->file({data, size}), sim::milliseconds(3));
    switch (o.kind) {
        case fuzz::Outcome::Kind::Refused: ++g_refused; break;
        case fuzz::Outcome::Kind::Ran: ++g_ran; break;
        case fuzz::Outcome::Kind::Faulted: ++g_faulted; break;
        case fuzz::Outcome::Kind::Broken:
            std::fprintf(stderr, "qelvano-fuzz-snapshot: FINDING the board holds a state it refuses: %s\n", o.text.c_str());
            std::abort();
    }
    return 0;
}
