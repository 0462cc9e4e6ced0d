# qelvano-sim --junit: the XML read back by a JUnit reader (Debian's junitparser) and checked
# for what CI systems look for: one test case per scenario file, a failed expect or wait a
# failure with what was expected, what there was and when, a fault an error.
import glob
import os
import subprocess
import xml.etree.ElementTree as ET

import pytest
from junitparser import Error, Failure, JUnitXml

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
EXAMPLES = sorted(glob.glob(os.path.join(ROOT, "examples", "*.scenario")))
FAILS = os.path.join(ROOT, "tests", "front", "scenarios", "fails_on_purpose.scenario")


def sim(program, elf, *args):
    return subprocess.run([program, "--fast", "--quiet", *args, elf], capture_output=True, text=True, timeout=240)


def cases_of(path):
    xml = JUnitXml.fromfile(str(path))
    suites = list(xml)
    assert len(suites) == 1
    return xml, suites[0], list(suites[0])


def test_the_examples_and_one_that_fails_give_one_failure(tmp_path, sim_program, elf):
    assert len(EXAMPLES) >= 6
    out = tmp_path / "results.xml"
    args = []
    for f in EXAMPLES + [FAILS]:
        args += ["--scenario", f]
    run = sim(sim_program, elf, "--junit", str(out), *args)
    assert run.returncode == 3, run.stderr
    xml, suite, cases = cases_of(out)
    assert (suite.tests, suite.failures, suite.errors, suite.skipped) == (len(EXAMPLES) + 1, 1, 0, 0)
    assert (xml.tests, xml.failures, xml.errors) == (len(EXAMPLES) + 1, 1, 0)
    assert [c.name for c in cases] == EXAMPLES + [FAILS]
    assert all(c.classname == "scenario" and c.time >= 0 for c in cases)
    passed = [c for c in cases if c.is_passed]
    assert len(passed) == len(EXAMPLES)
    failed = cases[-1]
    assert len(failed.result) == 1 and isinstance(failed.result[0], Failure)
    failure = failed.result[0]
    assert failure.type == "expect"
    assert failure.message == FAILS + ":4: expected picture 7 within 0.200000 s; by 0.326003 s there was picture 14"
    assert failure.text == failure.message
    # The plain form too: the attributes every reader counts on.
    root = ET.parse(out).getroot()
    assert root.tag == "testsuites"
    for element in [root, root.find("testsuite")]:
        for name in ["name", "tests", "failures", "errors", "time"]:
            assert element.get(name) is not None, (element.tag, name)
    assert float(root.get("time")) == pytest.approx(sum(c.time for c in cases), abs=0.01)


def test_a_message_with_markup_is_carried_exactly(tmp_path, sim_program, elf):
    scenario = tmp_path / "markup.scenario"
    scenario.write_text('expect text A<&"\'>B within 0.01\n')
    out = tmp_path / "results.xml"
    run = sim(sim_program, elf, "--junit", str(out), "--scenario", str(scenario))
    assert run.returncode == 3
    _, suite, cases = cases_of(out)
    assert suite.failures == 1
    message = cases[0].result[0].message
    assert 'expected text "A<&"\'>B" within 0.010000 s; by ' in message


def test_a_fault_is_an_error(tmp_path, sim_program):
    vectors = [0x10002000, 0x101, 0, 0, 0, 0, 0]
    vectors.append(-sum(vectors) & 0xFFFFFFFF)
    image = b"".join(v.to_bytes(4, "little") for v in vectors).ljust(0x100, b"\0")
    image += bytes.fromhex("5020 0006 0060 fee7")  # a store to an address nothing maps
    (tmp_path / "store.bin").write_bytes(image)
    scenario = tmp_path / "wait.scenario"
    scenario.write_text("wait 1\n")
    out = tmp_path / "results.xml"
    run = sim(sim_program, str(tmp_path / "store.bin"), "--junit", str(out), "--scenario", str(scenario))
    assert run.returncode == 1
    _, suite, cases = cases_of(out)
    assert (suite.failures, suite.errors) == (0, 1)
    error = cases[0].result[0]
    assert isinstance(error, Error) and error.type == "fault"
    assert "unmapped write of 4 bytes at 0x50000000" in error.message


@pytest.mark.parametrize("args, message", [
    (["--junit", "x.xml"], "--junit: there are no results without --scenario"),
    (["--junit", "/nonexistent/folder/x.xml", "--scenario", EXAMPLES[0]], '--junit: "/nonexistent/folder/x.xml"'),
    (["--scenario", EXAMPLES[0], "--scenario", EXAMPLES[1], "--vcd", "x.vcd"], "--vcd follows one run; allowed: one --scenario with --vcd"),
])
def test_refused_before_the_run(sim_program, elf, args, message):
    run = sim(sim_program, elf, *args)
    assert run.returncode == 2
    assert message in run.stderr
    assert "simulated" not in run.stdout
