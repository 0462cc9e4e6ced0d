# The pytest plugin: the fixtures' starting states, the isolation between tests, and what a
# failure report carries.
import struct
import xml.etree.ElementTree as ET

import pytest


def run(pytester, elf, *args):
    return pytester.runpytest_subprocess("-p", "qelvano.pytest_plugin", "-p", "no:cacheprovider",
                                         "--qelvano-elf", elf, *args)


def test_each_fixture_starts_on_its_page_and_tests_do_not_see_each_other(pytester, elf):
    pytester.makepyfile(test_pages="""
        import pytest

        @pytest.mark.parametrize("name, picture", [
            ("board", 0), ("menu_page", 0), ("text_pad_page", 1), ("clock_page", 3),
            ("slides_page", 5), ("io_page", 14)])
        def test_page(request, name, picture):
            b = request.getfixturevalue(name)
            assert b.picture == picture
            assert b.events() == []
            assert not any(b.lamp(n) for n in range(1, 5))
            b.key(1)                      # left behind for the next test
            assert b.lamp(1)

        def test_two_fixtures(board, io_page):
            pass
    """)
    result = run(pytester, elf, "-p", "no:randomly")
    result.assert_outcomes(passed=6, errors=1)
    result.stdout.fnmatch_lines(["*one qelvano board fixture per test*"])


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def test_a_failure_carries_the_last_events_and_the_screen(pytester, elf, tmp_path):
    pytester.makepyfile(test_fails="""
        def test_wrong_picture(io_page):
            io_page.tap(111, 190)
            io_page.command("expect picture 7 within 0.05")

        def test_passes(io_page):
            assert io_page.picture == 14
    """)
    shots = tmp_path / "shots"
    junit = tmp_path / "junit.xml"
    result = run(pytester, elf, "--qelvano-artifacts", str(shots), "--qelvano-events", "5",
                 "--junitxml", str(junit))
    result.assert_outcomes(passed=1, failed=1)
    out = result.stdout.str()
    assert "expected picture 7 within 0.050000 s" in out
    assert "qelvano: the last events" in out
    section = out.split("qelvano: the last events", 1)[1].split("qelvano: the screen", 1)[0]
    lines = [l for l in section.splitlines() if l.strip().strip("-")]
    assert len(lines) == 5 and all(" s  " in l for l in lines)
    assert any("LED1" in l or "AA 71 0F" in l for l in lines)
    screens = list(shots.glob("*.png"))
    assert [p.name for p in screens] == ["test_fails.test_wrong_picture.png"]
    assert png_size(screens[0]) == (800, 480)
    assert "picture 14" in out.split("qelvano: the screen", 1)[1]
    case = ET.parse(junit).getroot().find(".//testcase[@name='test_wrong_picture']")
    props = {p.get("name"): p.get("value") for p in case.iter("property")}
    assert props["qelvano_screen"] == str(screens[0])


def test_an_image_that_is_not_one_is_told_by_the_fixture(pytester, tmp_path):
    pytester.makepyfile(test_one="""
        def test_it(board):
            pass
    """)
    result = run(pytester, str(tmp_path / "missing.elf"))
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*ImageError: image: *missing.elf* does not exist or cannot be reached*"])
