// qelvano-fuzz: the libFuzzer target. Boots the image once (QELVANO_FUZZ_IMAGE, by default the
// build's qelvano.elf) on the page QELVANO_FUZZ_PAGE (menu, text, clock, slides or io; io by
// default), then plays every input from that saved board (harness.h). The image's own edges
// feed libFuzzer through its extra counters. A broken invariant prints the breach and the
// schedule and aborts, so libFuzzer keeps the input. At exit it prints one line: inputs, inputs
// per second, the image's edges seen and the findings.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/harness.h"

namespace {

constexpr std::size_t kCounters = 1 << 16;

__attribute__((section("__libfuzzer_extra_counters"))) std::uint8_t g_counters[kCounters];

std::unique_ptr<fuzz::Harness> g_harness;
std::vector<std::uint8_t> g_seen(kCounters);
std::size_t g_edges = 0;
std::uint64_t g_inputs = 0;
std::chrono::steady_clock::time_point g_start;

// The image's edges seen for the first time in the counters, word by word (most words are 0).
// Left out of the target's own coverage: its compares are the harness's, not the image's, and
// instrumented they cost more than the run.
__attribute__((no_sanitize("coverage"))) void note_edges() {
    for (std::size_t w = 0; w < kCounters; w += 8) {
        std::uint64_t word;
        std::memcpy(&word, g_counters + w, 8);
        if (word == 0) continue;
        for (std::size_t k = w; k < w + 8; ++k) {
            if (g_counters[k] != 0 && g_seen[k] == 0) {
                g_seen[k] = 1;
                ++g_edges;
            }
        }
    }
}

void summary() {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    std::fprintf(stderr, "qelvano-fuzz: %llu inputs in %.1f s, %.0f inputs/s, %zu edges of the image, 0 findings\n",
                 static_cast<unsigned long long>(g_inputs), s, s > 0 ? static_cast<double>(g_inputs) / s : 0.0,
                 g_edges);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* image = std::getenv("QELVANO_FUZZ_IMAGE");
    const char* page = std::getenv("QELVANO_FUZZ_PAGE");
    const auto p = fuzz::page_named(page && *page ? page : "io");
    if (!p) {
        std::fprintf(stderr, "qelvano-fuzz: QELVANO_FUZZ_PAGE must be menu, text, clock, slides or io\n");
        std::exit(2);
    }
    try {
        g_harness = std::make_unique<fuzz::Harness>(image && *image ? image : QELVANO_ELF, *p);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelvano-fuzz: %s\n", e.what());
        std::exit(2);
    }
    g_harness->set_edge_counters(g_counters, kCounters);
    std::fprintf(stderr, "qelvano-fuzz: %s saved on the %s page at %.6f s\n", image && *image ? image : QELVANO_ELF,
                 fuzz::page_name(*p), sim::to_seconds(g_harness->saved_at()));
    g_start = std::chrono::steady_clock::now();
    std::atexit(summary);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ++g_inputs;
    const auto breach = g_harness->run({data, size});
    note_edges();
    if (breach) {
        std::fprintf(stderr, "qelvano-fuzz: FINDING %s\nqelvano-fuzz: the schedule:\n", breach->text().c_str());
        for (const auto& e : g_harness->schedule()) std::fprintf(stderr, "    %s\n", e.text().c_str());
        std::fprintf(stderr, "qelvano-fuzz: 1 findings after %llu inputs\n", static_cast<unsigned long long>(g_inputs));
        std::abort();
    }
    return 0;
}
