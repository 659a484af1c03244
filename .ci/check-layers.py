#!/usr/bin/env python3
# Keeps the layers apart. Fails when a source file includes a layer above its own, or when code
# outside the platform layer includes a system or third-party header directly (the platform layer
# owns those; Qt is the application's and the views' own framework). The C++ standard library is
# allowed everywhere.
import pathlib
import re
import sys

ORDER = ["Platform", "Support", "Media", "Cast", "App", "UI"]  # lowest first
QT_LAYERS = {"App", "UI"}
STD = set("""algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv chrono
cinttypes climits clocale cmath codecvt compare complex concepts condition_variable coroutine csetjmp csignal
cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype deque exception execution expected
filesystem format forward_list fstream functional future initializer_list iomanip ios iosfwd iostream istream
iterator latch limits list locale map memory memory_resource mutex new numbers numeric optional ostream queue
random ranges ratio regex scoped_allocator semaphore set shared_mutex source_location span spanstream sstream
stack stdexcept stop_token streambuf string string_view syncstream system_error thread tuple type_traits
typeindex typeinfo unordered_map unordered_set utility valarray variant vector version""".split())
INCLUDE = re.compile(r'\s*#\s*include\s*([<"])([^>"]+)[>"]')


def is_qt(name):
    return name.startswith("Q") or name.startswith("qt")


def check(root):
    src = root / "src"
    bad = []
    for f in sorted(src.rglob("*")):
        if f.suffix not in (".h", ".hpp", ".cpp") or not f.is_file():
            continue
        layer = f.relative_to(src).parts[0]
        if layer not in ORDER:
            continue
        where = f.relative_to(root)
        for n, line in enumerate(f.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quoted, name = m.group(1) == '"', m.group(2)
            top = name.split("/")[0]
            if quoted and top in ORDER:
                if ORDER.index(top) > ORDER.index(layer):
                    bad.append(f"{where}:{n}: {layer} includes the higher layer {top}: {name}")
                continue
            if quoted and (f.parent / name).is_file():
                continue  # a neighbour in the same folder
            # Anything else comes from outside the program.
            if layer == "Platform" or (not quoted and name in STD) or (layer in QT_LAYERS and is_qt(name)):
                continue
            shown = f'"{name}"' if quoted else f"<{name}>"
            bad.append(f"{where}:{n}: {layer} includes a system or third-party header: {shown}")
    return bad


if __name__ == "__main__":
    problems = check(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "."))
    if problems:
        print("\n".join(problems))
        print(f"Layering check failed: {len(problems)} include(s) cross a layer; lower code reaches "
              "the system and libraries through src/Platform.", file=sys.stderr)
        sys.exit(1)
    print("Layering holds.")
