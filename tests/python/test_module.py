# The Python module over the simulator: the console's commands and messages, snapshots, the
# event stream as --events json gives it, the GIL and Ctrl-C, and a board that faults.
import _thread
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import qelvano


def test_the_io_page_from_the_menu_and_its_first_toggle(fresh):
    b = fresh
    assert b.picture == 0
    out = b.command("touch 0 4")
    assert out == ""
    assert b.run_until(lambda board: board.picture == 14, timeout=1.0)
    b.command("tap 111 190")
    # The indicator is repainted from picture 15 once the lamp is lit.
    b.command("expect frame AA 71 0F 00 48 00 97")
    assert b.lamp(1) and not b.lamp(2) and not b.relay(1)
    assert b.read("WINFLG") == 4
    sent = [e["bytes"] for e in b.events("frame") if e["port"] == "display" and e["from"] == "board"]
    assert sent[-1].startswith("AA 71 0F 00 48 00 97")
    assert "AA 70 0E CC 33 C3 3C" in sent


def test_a_command_returns_what_the_console_prints(fresh):
    status = fresh.command("status")
    assert status.startswith("time ")
    assert "LED1..4 [ --  --  --  -- ]" in status
    assert fresh.status() == fresh.command("status")
    assert "touch 0x00 4" in fresh.command("menu")
    assert fresh.command("# a comment") == ""


@pytest.mark.parametrize("line, message", [
    ("volt 9 1", 'volt channel: "9" is out of range; allowed: a whole number from 2 to 5'),
    ("volt 2 4", 'volt value: "4" is out of range; allowed: a number from 0 to 3.3'),
    ("key 0", 'key number: "0" is out of range; allowed: a whole number from 1 to 3'),
    ("tap 800 0", 'tap x: "800" is out of range; allowed: a whole number from 0 to 799'),
    ("temp nan", 'temperature: "nan" is not a number; allowed: a number from -200 to 850'),
    ("frobnicate", '"frobnicate" is no command; allowed: buttons,'),
    ("expect picture", "picture: wants one number, e.g. picture 14"),
    ("quit", "quit: ends a run of the console"),
    ("key 1\nkey 2", "a line break in the command; allowed: one command per line"),
])
def test_a_bad_line_is_refused_with_the_consoles_message_and_nothing_happens(fresh, line, message):
    before = fresh.time
    with pytest.raises(qelvano.CommandError) as refused:
        fresh.command(line)
    assert str(refused.value).startswith(message)
    assert isinstance(refused.value, ValueError)
    assert fresh.time == before
    assert fresh.events("command") == []


def test_the_message_is_the_one_the_console_gives(fresh, sim_program, elf):
    piped = subprocess.run([sim_program, "--fast", elf], input="volt 2 4\n", capture_output=True,
                           text=True, timeout=60)
    assert piped.returncode == 2
    with pytest.raises(qelvano.CommandError) as refused:
        fresh.command("volt 2 4")
    assert piped.stderr.strip() == "qelvano-sim: standard input line 1: " + str(refused.value)


@pytest.mark.parametrize("call, error, message", [
    (lambda b: b.volt(4, 1.0), qelvano.CommandError, "volt channel: 4 carries the PT1000"),
    (lambda b: b.volt(2, -0.5), qelvano.CommandError, 'volt value: "-0.5" is out of range'),
    (lambda b: b.temp(900), qelvano.CommandError, 'temperature: "900.0" is out of range'),
    (lambda b: b.lamp(5), qelvano.CommandError, 'lamp number: "5" is out of range'),
    (lambda b: b.pressed(0), qelvano.CommandError, 'key number: "0" is out of range'),
    (lambda b: b.run(-1), qelvano.CommandError, 'run: "-1.0" is out of range'),
    (lambda b: b.run(float("inf")), qelvano.CommandError, 'run: "inf" is not a number'),
    (lambda b: b.run_until(lambda _: False, every=0), qelvano.CommandError, "run_until every: 0 is too short"),
    (lambda b: b.read("NOPE"), qelvano.SymbolError, "symbol NOPE is not in "),
    (lambda b: b.read("rec"), qelvano.SymbolError, "symbol rec holds 26 bytes; read() takes one of 1, 2 or 4"),
    (lambda b: b.read_bytes("rec", 27), qelvano.SymbolError, "symbol rec holds 26 bytes; asked for 27"),
    (lambda b: b.write("main", 1), qelvano.SymbolError, "symbol main is not a variable in RAM"),
    (lambda b: b.write("WINFLG", 256), qelvano.SymbolError, "symbol WINFLG holds 1 byte; 256 does not fit"),
    (lambda b: b.restore(b"not a snapshot"), qelvano.SnapshotError, "the snapshot: not a snapshot"),
])
def test_errors_are_exceptions_with_clear_messages(fresh, call, error, message):
    with pytest.raises(error) as raised:
        call(fresh)
    assert message in str(raised.value)
    # The board goes on as before.
    fresh.command("touch 0 4")
    fresh.command("expect picture 14")


def test_read_write_and_bytes_of_the_firmwares_variables(fresh):
    b = fresh
    assert len(b.read_bytes("rec")) == 26
    b.touch(0, 4)
    b.command("expect picture 14")
    # The key report as the receiver kept it, after its head byte.
    assert b.read_bytes("rec", 7).hex() == "780004cc33c33c"
    b.write("WINFLG", 0)
    assert b.read("WINFLG") == 0


@pytest.mark.parametrize("image, message", [
    ("/nonexistent/qelvano.elf", 'image: "/nonexistent/qelvano.elf" does not exist or cannot be reached'),
    ("/tmp", 'image: "/tmp" is a directory; allowed: a regular file'),
    (__file__, "unknown file type (expected .elf, .hex or .bin)"),
])
def test_an_image_that_is_not_one_is_refused(image, message):
    with pytest.raises(qelvano.ImageError) as refused:
        qelvano.Board(image)
    assert message in str(refused.value)


def test_an_expectation_that_fails_says_what_when_and_what_instead(fresh):
    fresh.command("touch 0 4")
    with pytest.raises(qelvano.ExpectationFailed) as failed:
        fresh.command("expect picture 7 within 0.2")
    assert isinstance(failed.value, AssertionError)
    text = str(failed.value)
    assert text.startswith("expected picture 7 within 0.200000 s; by ")
    assert text.endswith(" s there was picture 14")
    with pytest.raises(qelvano.ExpectationFailed, match=r"^waited for LED1 on within 0\.050000 s"):
        fresh.command("wait lamp 1 on within 0.05")


def test_frame_expectations_count_from_the_previous_command(fresh):
    fresh.command("touch 0 4")
    fresh.command("expect frame AA 70 0E")
    fresh.command("touch 0x22 10")  # back to the menu
    fresh.command("expect picture 0")
    with pytest.raises(qelvano.ExpectationFailed, match="expected a frame board -> display starting AA 70 0E"):
        fresh.command("expect frame AA 70 0E within 0.1")


def test_a_key_press_lets_the_board_run_for_the_press_and_the_release(fresh):
    t = fresh.time
    fresh.key(1)
    assert fresh.time == pytest.approx(t + 0.060, abs=1e-6)
    assert not fresh.pressed(1)
    assert fresh.lamp(1) and fresh.relay(1)
    names = [(e["name"], e["on"]) for e in fresh.events("pin")]
    assert names[0] == ("KEY1", True) and ("KEY1", False) in names and ("LED1", True) in names


def test_the_events_have_the_fields_of_events_json(fresh, booted, sim_program, elf):
    b = fresh
    b.run(0.2 - b.time)
    b.touch(0, 4)
    b.run(0.1)
    ours = [e for e in b.events() if e["kind"] == "frame"]
    program = subprocess.run([sim_program, "--fast", "--events", "json", "--seconds", "0.3",
                              "--at", "0.2=touch 0 4", elf], capture_output=True, text=True, timeout=60)
    assert program.returncode == 0, program.stderr
    theirs = [json.loads(line) for line in program.stdout.splitlines()]
    theirs = [e for e in theirs if e["kind"] == "frame" and e["time"] >= booted[1].time]
    assert ours == theirs
    assert {"bytes", "command", "from", "port", "meaning", "start", "time", "text"} <= set(ours[0])


def test_a_run_from_a_snapshot_repeats_the_same_bytes_at_the_same_times(fresh):
    b = fresh
    b.touch(0, 4)
    b.run(0.05)
    state = b.save()
    b.clear_events()
    assert abs(state.time - b.time) < 1e-12
    b.tap(111, 190)
    b.run(0.5)
    first = [(e["time"], e["text"]) for e in b.events() if e["kind"] != "command"]
    screen = b.screen_png()
    b.restore(state)
    assert b.time == state.time and b.events() == []
    b.tap(111, 190)
    b.run(0.5)
    assert [(e["time"], e["text"]) for e in b.events() if e["kind"] != "command"] == first
    assert b.screen_png() == screen
    assert len(first) > 3


def test_a_snapshot_as_bytes_is_a_snapshot_file(fresh, tmp_path, sim_program, elf):
    b = fresh
    b.touch(0, 4)
    b.command("expect picture 14")
    data = bytes(b.save())
    b.reset()
    assert b.time == 0 and b.picture is None
    b.restore(data)
    assert b.picture == 14
    # The program reads it as a file of --save.
    path = tmp_path / "io.snap"
    path.write_bytes(data)
    program = subprocess.run([sim_program, "--fast", "--quiet", "--seconds", "0.01", "--load", str(path), elf],
                             capture_output=True, text=True, timeout=60)
    assert program.returncode == 0, program.stderr
    assert "picture 14" in program.stdout


def test_a_snapshot_of_another_image_is_refused(fresh, test_images):
    other = qelvano.Board(os.path.join(test_images, "irq.elf"))
    with pytest.raises(qelvano.SnapshotError):
        other.restore(fresh.save())
    with pytest.raises(qelvano.SnapshotError):
        other.restore(bytes(fresh.save()))


def test_the_screen_is_an_800_by_480_png(fresh):
    png = fresh.screen_png()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert int.from_bytes(png[16:20], "big") == 800 and int.from_bytes(png[20:24], "big") == 480


def test_a_fault_is_an_exception_and_a_reset_brings_the_board_back(tmp_path):
    # An image whose reset handler stores to an address that nothing maps.
    vectors = [0x10002000, 0x101, 0, 0, 0, 0, 0]
    vectors.append(-sum(vectors) & 0xFFFFFFFF)  # the boot ROM's checksum
    image = b"".join(v.to_bytes(4, "little") for v in vectors).ljust(0x100, b"\0")
    image += bytes.fromhex("5020 0006 0060 fee7")  # movs r0, #0x50; lsls r0, #24; str r0, [r0]; b .
    path = tmp_path / "store.bin"
    path.write_bytes(image)
    b = qelvano.Board(str(path))
    with pytest.raises(qelvano.BoardFault, match="unmapped write of 4 bytes at 0x50000000"):
        b.run(1.0)
    with pytest.raises(qelvano.BoardFault, match="the board stopped"):
        b.run(0.1)
    b.reset()
    assert b.time == 0
    with pytest.raises(qelvano.BoardFault, match="unmapped write"):
        b.command("wait 1")


def test_the_gil_is_released_while_the_board_runs(fresh):
    counted = []
    stop = threading.Event()

    def count():
        n = 0
        while not stop.is_set():
            n += 1
        counted.append(n)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        start = time.monotonic()
        # Long enough to take a good part of a second even with the idle passes summarised.
        fresh.run(30.0)
        ran = time.monotonic() - start
    finally:
        stop.set()
        counter.join()
    # Held for the whole run, the GIL would leave the counter a switch interval or two.
    assert ran > 0.05
    assert counted[0] > 1000 * ran


def test_ctrl_c_interrupts_a_long_run_and_the_board_stays_usable(fresh):
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        fresh.run(100000.0)
    timer.join()
    assert time.monotonic() - start < 10
    reached = fresh.time
    assert 0 < reached < 1000
    fresh.touch(0, 4)
    fresh.command("expect picture 14")


def test_a_real_sigint_stops_a_run_in_another_process(elf):
    script = ("import qelvano, sys\n"
              "b = qelvano.Board(%r)\n"
              "try:\n"
              "    print('running', flush=True)\n"
              "    b.run(100000.0)\n"
              "except KeyboardInterrupt:\n"
              "    b.command('wait ready')\n"
              "    print('interrupted at', b.time, flush=True)\n") % elf
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline().strip() == "running"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert out.startswith("interrupted at ")
    assert 0 < float(out.split()[-1]) < 1000


def test_one_call_at_a_time(fresh):
    worker = threading.Thread(target=fresh.run, args=(3.0,))
    worker.start()
    try:
        deadline = time.monotonic() + 10
        refused = None
        while refused is None and worker.is_alive() and time.monotonic() < deadline:
            try:
                fresh.picture
                time.sleep(0.001)
            except qelvano.Error as e:
                refused = e
        assert refused is not None and "the board is busy with another call" in str(refused)
    finally:
        worker.join()
    assert fresh.picture == 0


def test_a_predicate_that_raises_ends_run_until_with_its_exception(fresh):
    def broken(board):
        if board.time > fresh_time + 0.01:
            raise ZeroDivisionError("from the predicate")
        return False

    fresh_time = fresh.time
    with pytest.raises(ZeroDivisionError):
        fresh.run_until(broken, timeout=1.0)
    assert fresh.time < fresh_time + 0.02
    assert not fresh.run_until(lambda b: b.picture == 14, timeout=0.05)
    # The predicate may read the board but not drive it.
    with pytest.raises(qelvano.Error, match="the board is busy with another call"):
        fresh.run_until(lambda b: b.command("key 1"), timeout=0.01)
    assert fresh.run_until(lambda b: b.picture == 0, timeout=0.0)


def test_every_name_has_a_docstring():
    names = ["command", "run", "run_until", "volt", "temp", "key", "tap", "touch", "lamp", "relay",
             "read", "read_bytes", "write", "events", "save", "restore", "reset", "screen_png", "status"]
    for name in names:
        assert len(getattr(qelvano.Board, name).__doc__ or "") > 30, name
    for name in ["time", "picture"]:
        assert getattr(qelvano.Board, name).__doc__, name
    assert qelvano.__doc__ and qelvano.Board.__doc__ and qelvano.CommandError.__doc__


def test_the_readmes_example_runs_as_written():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    section = readme.split("## The board from Python", 1)[1]
    example = section.split("```python\n", 1)[1].split("```", 1)[0]
    assert "qelvano.Board(" in example
    if not os.path.exists(os.path.join(root, "build", "firmware", "qelvano.elf")):
        pytest.skip("the image is not where the README's example looks for it")
    env = dict(os.environ, PYTHONPATH=os.environ["PYTHONPATH"])
    run = subprocess.run([sys.executable, "-c", example + "\nprint('the end')\n"], cwd=root, env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == "the end"


def test_the_runs_own_controls(fresh, tmp_path):
    fresh.touch(0, 4)
    fresh.command("expect picture 14")
    for word in ["pause", "resume"]:
        with pytest.raises(qelvano.CommandError, match="there is no run to pause or resume"):
            fresh.command(word)
    fresh.command("reset")
    assert fresh.time == 0 and fresh.picture is None and fresh.events() == []
    fresh.command("wait ready")
    assert fresh.picture == 0
    # A command that cannot do its work says why.
    with pytest.raises(qelvano.Error, match="png") as failed:
        fresh.command("png %s" % (tmp_path / "no" / "such" / "folder.png"))
    assert not isinstance(failed.value, qelvano.CommandError)
    fresh.command("png %s" % (tmp_path / "screen.png"))
    assert (tmp_path / "screen.png").read_bytes() == fresh.screen_png()
