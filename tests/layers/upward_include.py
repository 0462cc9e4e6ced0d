"""The simulator's layers keep to their order: each layer's sources are compiled against its own
include root (its folder and the lower layers'), never the source tree, and a header of a higher
layer is a missing file there.

    upward_include.py COMPILE_COMMANDS SOURCE_ROOT LAYER_ROOTS NAME:LOWER,LOWER... ...

Each layer is given with the layers below it (directly or through another). For every compile
command of a file in sim/NAME/ it checks the include directories: the layer's own root, no root
of a layer it does not stand on, never the source tree. Then, for every layer, it compiles
probes with that layer's own command line, through the preprocessor alone (what is checked is
which headers a layer can reach; the build itself compiles every one of them): a header of its
own and of each layer below it must be found together; a header of every other layer must be a
missing file.
"""
import json
import os
import shlex
import subprocess
import sys
import tempfile


def include_dirs(args):
    dirs = []
    for n, a in enumerate(args):
        if a == "-I" and n + 1 < len(args):
            dirs.append(args[n + 1])
        elif a.startswith("-I"):
            dirs.append(a[2:])
    return [os.path.realpath(d) if not os.path.islink(d) else os.path.abspath(d) for d in dirs]


def probe_command(args, probe):
    """The command line of a real compile, turned to preprocessing `probe` alone."""
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c", "-MT", "-MF"):
            skip = True
            continue
        if a in ("-MD", "-MMD"):
            continue
        out.append(a)
    return out + ["-E", "-o", os.devnull, probe]


def first_header(source_root, layer):
    names = sorted(n for n in os.listdir(os.path.join(source_root, "sim", layer)) if n.endswith(".h"))
    return f"sim/{layer}/{names[0]}"


def compile_probe(args, includes, tmp):
    probe = os.path.join(tmp, "probe.cpp")
    with open(probe, "w") as f:
        f.write("".join(f'#include "{h}"\n' for h in includes))
    run = subprocess.run(probe_command(args, probe), capture_output=True, text=True)
    return run.returncode, run.stderr


def main():
    commands_file, source_root, roots = sys.argv[1:4]
    below = {}
    for layer in sys.argv[4:]:
        name, _, lower = layer.partition(":")
        below[name] = [l for l in lower.split(",") if l]
    layers = list(below)
    source_root = os.path.realpath(source_root)
    roots = os.path.abspath(roots)
    with open(commands_file) as f:
        commands = json.load(f)

    failures = []
    first_command = {}
    for entry in commands:
        path = os.path.realpath(entry["file"])
        rel = os.path.relpath(path, source_root).split(os.sep)
        if len(rel) != 3 or rel[0] != "sim" or rel[1] not in below:
            continue
        layer = rel[1]
        args = entry.get("arguments") or shlex.split(entry["command"])
        # The python module's own copy of the sources is built on top, against the source root.
        if "-fPIC" in args:
            continue
        first_command.setdefault(layer, args)
        dirs = include_dirs(args)
        where = "/".join(rel)
        if source_root in dirs:
            failures.append(f"{where}: compiled against the source root")
        if os.path.join(roots, layer) not in dirs:
            failures.append(f"{where}: not compiled against its layer's root")
        for d in dirs:
            other = os.path.basename(d)
            if os.path.dirname(d) == roots and other != layer and other not in below[layer]:
                failures.append(f"{where}: compiled against the root of {other}, a layer it does not stand on")

    with tempfile.TemporaryDirectory() as tmp:
        for layer in layers:
            if layer not in first_command:
                failures.append(f"{layer}: no source of the layer in the compile commands")
                continue
            args = first_command[layer]
            allowed = [first_header(source_root, l) for l in layers if l in below[layer]]
            allowed.append(first_header(source_root, layer))
            code, err = compile_probe(args, allowed, tmp)
            if code != 0:
                failures.append(f"{layer}: its own and the lower layers' headers are not all found:\n{err}")
            for other in layers:
                if other == layer or other in below[layer]:
                    continue
                header = first_header(source_root, other)
                code, err = compile_probe(args, [header], tmp)
                if code == 0 or "No such file" not in err or header not in err:
                    failures.append(f"{layer}: including {header} did not fail as a missing file:\n{err}")
            print(f"{layer}: sees {', '.join(below[layer] + [layer])}; "
                  f"{', '.join(l for l in layers if l != layer and l not in below[layer]) or 'nothing else'} missing")

    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
