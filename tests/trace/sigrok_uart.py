"""The logic dump through sigrok: its UART decoder, at the rate the firmware programmed, reads
from each of the four serial lines exactly the bytes the event stream shows on it.

Usage: sigrok_uart.py QELVANO_SIM IMAGE WORK_DIR. Exit status 77 (skipped) where sigrok-cli is
missing.
"""
import json
import shutil
import subprocess
import sys
from pathlib import Path

SKIPPED = 77

# (port, from) of the event stream -> the dump's signal that carries it.
LINES = {
    ("display", "board"): "UART1_TXD",
    ("display", "display"): "UART1_RXD",
    ("pc", "board"): "UART0_TXD",
    ("pc", "pc"): "UART0_RXD",
}


def events_bytes(events):
    """The bytes of each line in the order the event stream shows them; None for a byte it
    hides (the display's write-enable key, shown as **)."""
    out = {line: [] for line in LINES}
    for e in events:
        if e["kind"] not in ("frame", "stray"):
            continue
        line = (e["port"], e["from"])
        if e["kind"] == "stray":
            out[line].append(e["byte"])
        else:
            out[line] += [None if b == "**" else int(b, 16) for b in e["bytes"].split()]
    return out


def decoded(sigrok, dump, lines):
    """The bytes sigrok's UART decoder reads from each (signal, baud) of `lines`: one run of
    sigrok-cli with a decoder for each, so that the dump is read once. It is sampled at a quarter
    of its 100 MHz, still more than 200 samples a bit at these rates."""
    stacks = []
    for signal, baud in lines:
        stacks += ["-P", f"uart:rx={signal}:baudrate={baud}"]
    run = subprocess.run(
        [sigrok, "-I", "vcd:downsample=4", "-i", str(dump), *stacks, "-A", "uart=rx-data"],
        capture_output=True, text=True, timeout=120, check=False)
    if run.returncode != 0:
        sys.exit(f"sigrok-cli failed: {run.stderr.strip()}")
    # Each decoder's lines carry its instance's name: uart-1 for the first stack, and so on.
    out = [[] for _ in lines]
    for line in run.stdout.splitlines():
        name, _, value = line.partition(":")
        if name.startswith("uart-"):
            out[int(name[len("uart-"):]) - 1].append(int(value, 16))
    return out


def main():
    sim, image, work = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    sigrok = shutil.which("sigrok-cli")
    if sigrok is None:
        print("skipped: sigrok-cli is missing (tools/install-deps test installs it)")
        return SKIPPED
    work.mkdir(parents=True, exist_ok=True)
    dump = work / "sigrok-uart.vcd"
    # Traffic on all four lines: the start-up frames, a touch (the display's report and its
    # echo to the PC), a clock query and its report, frames and a stray byte from the PC.
    run = subprocess.run(
        [sim, "--fast", "--seconds", "0.5", "--events", "json", "--vcd-logic", str(dump),
         "--at", "0.2=touch 0 4", "--at", "0.3=touch 0 1", "--at", "0.35=pc AA 70 05 CC 33 C3 3C",
         "--at", "0.4=pc 55", "--at", "0.42=pc AA 9B 5A CC 33 C3 3C", image],
        capture_output=True, text=True, timeout=120, check=False)
    if run.returncode != 0:
        sys.exit(f"qelvano-sim failed ({run.returncode}): {run.stderr.strip()}")
    events = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
    rates = {e["port"]: e["baud"] for e in events if e["kind"] == "rate"}
    expected = events_bytes(events)
    failures = []
    all_got = decoded(sigrok, dump, [(signal, round(rates[line[0]])) for line, signal in LINES.items()])
    for (line, signal), got in zip(LINES.items(), all_got):
        want = expected[line]
        if not want:
            failures.append(f"{signal}: the event stream shows no bytes on it, nothing to compare")
            continue
        same = len(got) == len(want) and all(w is None or w == g for w, g in zip(want, got))
        hex_of = lambda bs: " ".join("**" if b is None else f"{b:02X}" for b in bs)
        print(f"{signal}: {len(got)} bytes decoded, {len(want)} in the event stream")
        if not same:
            failures.append(f"{signal}: sigrok decoded\n  {hex_of(got)}\nthe event stream shows\n  {hex_of(want)}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
