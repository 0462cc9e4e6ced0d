// The trace tests' image (tests/images/trace.c) and the lines its comments mark.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>

#include "sim/core/source_lines.h"

namespace tracetest {

inline const std::string kTraceImage = TEST_IMAGE_DIR "/trace.elf";

// The source file of the image's C code, as the debug information names it.
inline std::string trace_source(const sim::SourceLines& lines) {
    for (const std::string& f : lines.files()) {
        if (f.size() >= 8 && f.compare(f.size() - 8, 8, "/trace.c") == 0) return f;
    }
    throw std::runtime_error("trace.c is not in the debug information");
}

// The line of the source that holds "mark: <mark>".
inline unsigned mark_line(const std::string& source, const std::string& mark) {
    std::ifstream in(source);
    std::string line;
    for (unsigned n = 1; std::getline(in, line); ++n) {
        if (line.find("mark: " + mark) != std::string::npos) return n;
    }
    throw std::runtime_error("no mark \"" + mark + "\" in " + source);
}

}  // namespace tracetest
