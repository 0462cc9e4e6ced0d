// The scenario file's own words: repeat ... end unrolled, let and $NAME replaced, comments after
// a line, and every bad line told (once, in line order) before anything runs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/front/input_words.h"
#include "sim/front/scenario.h"

namespace {

// Outcome of one parse, kept whole so a test can compare the unrolled steps with the reports.
// Entry i of lines and entry i of wheres belong to the same step.
struct Parsed {
    std::vector<std::string> lines;  // each step's line
    std::vector<std::string> wheres;
    std::vector<std::string> told;   // the bad lines reported
    std::string error;               // BadInput's message, if thrown
};

// The reader runs once, before the first step is stored, and calls back for each bad line
// meanwhile. When it throws BadInput, lines and wheres therefore stay empty, while told keeps what
// came before the throw. Any other exception goes through to the test.
Parsed parse(const std::string& text) {
    Parsed p;
    try {
        for (const auto& s : sim::parse_scenario(text, "t.scenario", [&](const std::string& m) { p.told.push_back(m); })) {
            p.lines.push_back(s.step.line);
            p.wheres.push_back(s.where);
        }
    } catch (const sim::BadInput& e) {
        p.error = e.what();
    }
    return p;
}

using Lines = std::vector<std::string>;

// Counting starts at 1: with n = 1 and 2, volt ${n+1} $n gives volt 2 1 and volt 3 2. A value is
// put in as text, so 0x22 stays 0x22. A # after a blank starts a comment, but the one in A#B
// stays. In the press case k has no value yet where the steps are named; each do reads it afresh,
// first 2 from let, then 1 and 2 from the repeat.
TEST(ScenarioLanguage, UnrollsAndReplaces) {
    const struct {
        const char* text;
        Lines lines;
    } cases[] = {
        {"key 1\nkey 2   # the second\n# alone\n\n", {"key 1", "key 2"}},
        {"repeat 3\n  key 1\nend\n", {"key 1", "key 1", "key 1"}},
        {"repeat 2 n\n  volt ${n+1} $n\nend\n", {"volt 2 1", "volt 3 2"}},
        {"let led = 2\nexpect lamp $led on\nexpect lamp ${led} off within 0.5\n",
         {"expect lamp 2 on", "expect lamp 2 off within 0.5"}},
        {"let g = 0x22\nrepeat 2 a\n repeat 2 b\n  touch $g ${b-1}\n end\n key $a\nend\n",
         {"touch 0x22 0", "touch 0x22 1", "key 1", "touch 0x22 0", "touch 0x22 1", "key 2"}},
        // A name counted by a repeat is gone after it; one set by let before comes back.
        {"let n = 3\nrepeat 1 n\nkey $n\nend\nkey $n\n", {"key 1", "key 3"}},
        {"let t = HELLO WORLD\ntype $t$$\n", {"type HELLO WORLD$"}},
        {"let a = 1\nlet b = ${a+1}\nkey $b\n", {"key 2"}},
        {"type A#B\n", {"type A#B"}},
        // Named steps run where they are done, with the values there, not where they stand.
        {"steps press\n  key $k\nend\nlet k = 2\ndo press\nrepeat 2 k\n  do press\nend\n",
         {"key 2", "key 1", "key 2"}},
        {"steps inner\n key 1\nend\nsteps outer\n do inner\n key 2\nend\ndo outer\ndo outer\n",
         {"key 1", "key 2", "key 1", "key 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Parsed p = parse(c.text);
        // Checked before the lines: a refused text also has no lines, and this message then tells
        // why.
        EXPECT_EQ(p.error, "");
        EXPECT_EQ(p.lines, c.lines);
    }
}

TEST(ScenarioLanguage, AStepInARepeatSaysWhichPassItIs) {
    const Parsed p = parse("key 1\nrepeat 2\n repeat 2\n  key 2\n end\nend\n");
    EXPECT_EQ(p.wheres, (Lines{"t.scenario:1", "t.scenario:4, pass 1 of 2, pass 1 of 2",
                               "t.scenario:4, pass 1 of 2, pass 2 of 2", "t.scenario:4, pass 2 of 2, pass 1 of 2",
                               "t.scenario:4, pass 2 of 2, pass 2 of 2"}));
}

TEST(ScenarioLanguage, EveryBadLineIsToldOnceInLineOrderAndNothingIsKept) {
    const Parsed p = parse(
        "repeat 3 n\n"
        "  volt $n 1\n"      // channel 1 on the first pass: told once, not three times
        "  tap $m 1\n"
        "end\n"
        "end\n"
        "let x 5\n"
        "key ${n+}\n"
        "repeat 0\n"
        "end\n"
        "repeat 2 9x\n"
        "end\n"
        "key $\n"
        "repeat 2\n");
    EXPECT_EQ(p.told, (Lines{
                          "t.scenario:2, pass 1 of 3: volt channel: \"1\" is out of range; allowed: a whole number from 2 to 5",
                          "t.scenario:3, pass 1 of 3: no value named m; allowed: a name set before by let or repeat",
                          "t.scenario:5: end without a repeat or steps before it",
                          "t.scenario:6: let: wants a name, = and a value, e.g. let led = 2",
                          "t.scenario:7: ${n+} is not a value; allowed: ${NAME}, ${NAME+K}, ${NAME-K}",
                          "t.scenario:8: repeat count: \"0\" is out of range; allowed: a whole number from 1 to 100000",
                          "t.scenario:10: repeat: \"9x\" is no name; allowed: letters, digits and _",
                          "t.scenario:12: a $ without a name after it; allowed: $NAME, ${NAME}, $$ for a $",
                          "t.scenario:13: repeat without its end",
                      }));
    EXPECT_EQ(p.error, "t.scenario: 9 bad lines, nothing run");
    EXPECT_TRUE(p.lines.empty());
}

// What stands between steps and end is judged when it is done, not when it is named. The repeat's
// own ch hides the 2 from let, so pass 1 tries channel 1 and fails, while pass 2 is fine. Both
// line numbers are given: the step's own and that of the do.
TEST(ScenarioLanguage, NamedStepsAreToldWhereTheyAreDone) {
    const Parsed p = parse(
        "do later\n"          // not named yet
        "steps later\n"
        "  volt $ch 1\n"      // bad for channel 1 only
        "  do later\n"        // inside its own steps
        "end\n"
        "let ch = 2\n"
        "steps later\n"       // the name is taken
        "end\n"
        "steps 2x\n"
        "end\n"
        "repeat 2 ch\n"
        "  do later\n"
        "end\n");
    EXPECT_EQ(p.told, (Lines{
                          "t.scenario:1: do: no steps named later; allowed: a name given by steps before this line",
                          "t.scenario:3, pass 1 of 2, done on line 12: volt channel: \"1\" is out of range; allowed: a whole number from 2 to 5",
                          "t.scenario:4, pass 1 of 2, done on line 12: do later: inside its own steps",
                          "t.scenario:7: steps later: already named on line 2",
                          "t.scenario:9: steps: wants a name, e.g. steps toggle_all (letters, digits and _)",
                      }));
}

TEST(ScenarioLanguage, AValueThatIsNotANumberCannotBeCountedOn) {
    const Parsed p = parse("let led = LED1\nexpect pin ${led+1} on\n");
    // An assertion, because told[0] must exist for the check after it.
    ASSERT_EQ(p.told.size(), 1u);
    EXPECT_EQ(p.told[0], "t.scenario:2: led is \"LED1\", not a whole number to add to");
}

TEST(ScenarioLanguage, UnrollingHasALimit) {
    // 100000 x 100000 steps would not fit in memory: the reader stops at its limit and says so.
    const Parsed p = parse("repeat 100000\n repeat 100000\n  key 1\n end\nend\n");
    // Both counts are allowed on their own, so only their product is refused. Ten outer passes
    // make 1000000 steps, and the next step goes over. The limit is told once, not again for every
    // further step.
    ASSERT_EQ(p.told.size(), 1u);
    EXPECT_NE(p.told[0].find("the scenario unrolls to more than 1000000 steps"), std::string::npos) << p.told[0];
    EXPECT_NE(p.error, "");
}

TEST(ScenarioLanguage, RepeatsInsideRepeatsHaveADepthLimit) {
    std::string text;
    for (int i = 0; i < 17; ++i) text += "repeat 1\n";
    text += "key 1\n";
    for (int i = 0; i < 17; ++i) text += "end\n";
    const Parsed p = parse(text);
    // Only the first report is fixed here; others may follow it.
    ASSERT_FALSE(p.told.empty());
    EXPECT_EQ(p.told[0], "t.scenario:17: repeat: more than 16 blocks inside each other");
}

}  // namespace
