// JUnit XML for scenario runs (--junit FILE): one <testsuite> of one <testcase> per scenario
// file, in the form CI systems read (Jenkins, GitLab, the usual JUnit readers): counts of
// tests, failures, errors and skipped on the suite and the whole, times in seconds. A failed
// expect or wait is a <failure> with the console's message (what was expected, what there was,
// when) and where it is in the file; a fault of the simulated board, a bad line or a run cut
// short is an <error>.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sim {

struct JunitCase {
    std::string name;       // the scenario file as given
    std::string classname;  // "scenario"
    double seconds = 0;     // wall time of its run
    struct Outcome {
        bool error = false;   // <error> rather than <failure>
        std::string type;     // "expect", "wait", "fault", ...
        std::string message;  // one line
        std::string text;     // the element's text: where and the message
    };
    std::optional<Outcome> outcome;  // none: passed
    std::string output;              // <system-out>: what the run printed of its own
};

// The document; `suite` names the testsuite.
std::string junit_xml(const std::string& suite, const std::vector<JunitCase>& cases);
// Writes it (std::runtime_error if the file cannot be written).
void write_junit(const std::string& path, const std::string& suite, const std::vector<JunitCase>& cases);

}  // namespace sim
