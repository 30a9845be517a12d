#!/usr/bin/env python3
"""Lists the includes between the library's layers and fails on one that
points the wrong way.

The layers, lowest first: platform/ <- core/ <- net/ <- ftp/ <- local/ <-
api/ (the public API functions that read every layer). A layer may include
its own headers and those of the layers below it; otp/ stands beside them
and may include core/ only, and only ftp/ and the layers above it may
include otp/. The public header, include/xfr32.h (with the xfr32_call.h the
build makes from platform/*/xfr32_call.h.in), is a leaf of declarations and
constants that every layer but otp/ may include. tests/, examples/ and bench/
are outside the rule.

The xfr client (client/) is a program on the public header alone: each of
its files may include xfr32.h, xfr32_call.h, the client's own headers and
the standard and system headers (<...>), and nothing of a layer.

    tools/check_layers.py           the listing, then the verdict
    tools/check_layers.py --files   the listing with every file's includes
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
ORDER = ["platform", "core", "net", "ftp", "local", "api"]
PUBLIC = "include"
OTP = "otp"
# Where the build looks for quoted includes, after the including file's own
# directory (see CMakeLists.txt).
INCLUDE_DIRS = [ROOT, ROOT / "include", ROOT / "platform" / "posix", ROOT / "platform" / "win32"]
GENERATED = {"xfr32_call.h": PUBLIC}  # made by the build from platform/*/xfr32_call.h.in

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CLIENT = "client"
# Both forms, for the client: a library header is refused in <...> too.
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
PUBLIC_HEADERS = {"xfr32.h", "xfr32_call.h"}


def allowed(layer):
    """The layers a file of this layer may include."""
    if layer == OTP:
        return {OTP, "core"}
    if layer == PUBLIC:
        return {PUBLIC}
    below = ORDER[:ORDER.index(layer) + 1]
    return set(below) | {PUBLIC} | ({OTP} if ORDER.index(layer) >= ORDER.index("ftp") else set())


def layer_of(path):
    top = path.relative_to(ROOT).parts[0]
    return top if top in ORDER or top in (OTP, PUBLIC) else None


def resolve(source, name):
    """The layer of an included file, or None when it is not the library's."""
    for directory in [source.parent] + INCLUDE_DIRS:
        candidate = (directory / name).resolve()
        if candidate.is_file() and ROOT in candidate.parents:
            return layer_of(candidate), candidate
    if name in GENERATED:
        return GENERATED[name], None
    return None, None


def check_client():
    """The client's includes by kind (public header, the client's own,
    standard and system), and the includes that reach past the public header."""
    client_dir = ROOT / CLIENT
    sources = sorted(p for p in client_dir.rglob("*") if p.suffix in (".h", ".cpp") and p.is_file())
    counts = {"public": 0, "client": 0, "system": 0}
    per_file = []
    wrong = []
    for source in sources:
        text = source.read_text()
        includes = []
        for match in ANY_INCLUDE.finditer(text):
            quoted, name = match.group(1) == '"', match.group(2)
            line = text.count("\n", 0, match.start()) + 1
            where = f"{source.relative_to(ROOT)}:{line}"
            own = (source.parent / name).resolve()
            if quoted and own.is_file() and client_dir in own.parents:
                kind = "client"
            elif name in PUBLIC_HEADERS:
                kind = "public"
            else:
                layer, _ = resolve(source, name)
                top = pathlib.PurePosixPath(name).parts[0]
                if layer is not None or top in ORDER + [OTP, PUBLIC]:
                    wrong.append(f"{where}: client/ includes \"{name}\" of {layer or top}/: "
                                 "the client uses the public header only")
                    kind = layer or top
                elif quoted:
                    wrong.append(f"{where}: \"{name}\" is no file of the client")
                    kind = "unknown"
                else:
                    kind = "system"
            if kind in counts:
                counts[kind] += 1
            includes.append(f"{name} ({kind})")
        per_file.append((source.relative_to(ROOT), includes))
    return counts, per_file, wrong


def main(argv):
    layers = ORDER + [OTP, PUBLIC]
    sources = sorted(p for layer in layers for p in (ROOT / layer).rglob("*")
                     if p.suffix in (".h", ".cpp") and p.is_file())
    counts = {layer: {} for layer in layers}
    per_file = []
    wrong = []
    unknown = []
    for source in sources:
        layer = layer_of(source)
        text = source.read_text()
        includes = []
        for match in INCLUDE.finditer(text):
            name = match.group(1)
            target, _ = resolve(source, name)
            line = text.count("\n", 0, match.start()) + 1
            where = f"{source.relative_to(ROOT)}:{line}"
            if target is None:
                unknown.append(f"{where}: \"{name}\" is no file of the library")
                continue
            counts[layer][target] = counts[layer].get(target, 0) + 1
            includes.append(f"{name} ({target})")
            if target not in allowed(layer):
                wrong.append(f"{where}: {layer}/ includes \"{name}\" of {target}/")
        per_file.append((source.relative_to(ROOT), includes))

    print("Includes per layer (layer -> included layer: number of includes)")
    for layer in layers:
        targets = counts[layer]
        shown = ", ".join(f"{t} {targets[t]}" for t in layers if t in targets) or "nothing"
        print(f"  {layer + '/':10} -> {shown}")
    client_counts, client_files, client_wrong = check_client()
    print(f"  {CLIENT + '/':10} -> " + ", ".join(f"{kind} {n}" for kind, n in client_counts.items()))
    if "--files" in argv:
        print("Includes per file")
        for path, includes in per_file + client_files:
            print(f"  {path}: {', '.join(includes) if includes else '-'}")
    for problem in unknown + wrong + client_wrong:
        print(problem, file=sys.stderr)
    if wrong or unknown or client_wrong:
        print(f"{len(wrong)} include(s) against the layers, {len(unknown)} not found, "
              f"{len(client_wrong)} in the client past the public header", file=sys.stderr)
        return 1
    print("Every include points down the layers: " + " <- ".join(ORDER) + f"; {OTP}/ on core/ only; "
          f"{CLIENT}/ on the public header only")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
