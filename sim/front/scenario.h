// Scenario files: the console's command lines, one a line, with two more words for the file:
//
//   let NAME = VALUE     later lines' $NAME and ${NAME} read VALUE (the rest of the line);
//                        ${NAME+K} and ${NAME-K} add to or take from a whole number
//   repeat N [NAME]      the lines up to the matching `end`, N times (1 to 100000); NAME, if
//   ...                  given, is 1 on the first pass, 2 on the second and so on
//   end
//   steps NAME           the lines up to the matching `end` kept under NAME, not run there;
//   ...                  `do NAME` runs them where it stands (with the values there)
//   end
//
// `#` at the start of a line or after a blank starts a comment. The whole file is read,
// repeats unrolled and every line parsed before anything runs: each bad line is reported
// (once, however often it repeats), and then BadInput says how many there were.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/front/commands.h"

namespace sim {

struct ScenarioStep {
    Step step;
    std::string where;  // "examples/io.scenario:4", with ", pass 3" inside a repeat
};

inline constexpr unsigned kMaxRepeat = 100'000;
inline constexpr std::size_t kMaxScenarioSteps = 1'000'000;  // after unrolling
inline constexpr std::size_t kMaxScenarioBytes = 1u << 20;

// The steps of a scenario's text; `name` names it in messages ("fail.scenario"). Each bad line
// goes to `report` as "NAME:LINE: what is wrong"; then BadInput("NAME: K bad lines, nothing run").
std::vector<ScenarioStep> parse_scenario(std::string_view text, const std::string& name,
                                         const std::function<void(const std::string&)>& report);
// The same of a file (checked as an input file first: BadInput).
std::vector<ScenarioStep> read_scenario(const std::string& path,
                                        const std::function<void(const std::string&)>& report);

}  // namespace sim
