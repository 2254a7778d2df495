"""No library under src/ reaches past its place: a file in a library's folder includes headers of
its own folder and of the folders that CMake lets the library use (the DEPENDS of
keelpost_library, written to the build's layering.txt). `program` stands for the files at the top
of src/ that the whole program shares (stop.hpp, output.hpp, ...; main.cpp, which uses everything,
apart): only the program's own folders (transfer, update) may include them, and they include no
file of those folders."""

import os
import re
import tempfile
import unittest

# What each library folder may use, as the design has it. A new dependency is a decision taken
# here and in the library's CMakeLists.txt together; the signature check, for one, knows nothing
# of HTTP or files.
DESIGNED = {
    "base": set(),
    "text": {"base"},
    "os": {"base", "text"},
    "url": {"base", "text"},
    "http": {"base", "url", "os", "text"},
    "cli": {"base", "text"},
    "sign": {"base"},
    "zip": {"base"},
    "patch": {"base", "zip"},
    "program": {"base", "os", "text"},
    "publish": {"base", "patch", "program", "zip"},
    "transfer": {"base", "http", "os", "program", "text"},
    "update": {"base", "http", "os", "patch", "program", "sign", "text", "transfer", "url", "zip"},
}

# The folder that `program` stands for, and the file there that is no part of it.
PROGRAM = "program"
ENTRY = "main.cpp"

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.M)
SOURCES = (".cpp", ".hpp", ".h")


def read_layering(path):
    """{library folder: the folders it may use}, from lines "folder dependency..."."""
    allowed = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if words:
                allowed[words[0]] = set(words[1:])
    return allowed


def graph_faults(allowed):
    """Dependencies on folders that are no library, and circles."""
    faults = [f"{name} depends on {dep}, which is no library"
              for name, deps in sorted(allowed.items()) for dep in sorted(deps - allowed.keys())]
    visiting, done = set(), set()

    def visit(name, path):
        if name in done or name not in allowed:
            return
        if name in visiting:
            faults.append("a circle: " + " -> ".join(path + [name]))
            return
        visiting.add(name)
        for dep in sorted(allowed[name]):
            visit(dep, path + [name])
        visiting.discard(name)
        done.add(name)

    for name in sorted(allowed):
        visit(name, [])
    return faults


def include_faults(src, allowed):
    """One line for each include in a library folder, or in the program's shared files at the top
    of src/, that its place does not allow."""
    faults = []
    places = []  # (the library, the files that make it)
    for entry in sorted(os.listdir(src)):
        folder = os.path.join(src, entry)
        if not os.path.isdir(folder):
            continue
        if entry not in allowed:
            faults.append(f"src/{entry}/ is not declared with keelpost_library()")
            continue
        places.append((entry, [os.path.join(root, name) for root, _, names in os.walk(folder)
                               for name in sorted(names) if name.endswith(SOURCES)]))
    if PROGRAM in allowed:
        places.append((PROGRAM, [os.path.join(src, name) for name in sorted(os.listdir(src))
                                 if name.endswith(SOURCES) and name != ENTRY]))
    for entry, paths in places:
        may_use = allowed[entry] | {entry}
        for path in paths:
            root = os.path.dirname(path)
            where = os.path.relpath(path, src)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for delimiter, header in INCLUDE.findall(text):
                # Quoted names are looked for beside the file first, then under src/.
                candidates = [os.path.join(root, header)] if delimiter == '"' else []
                candidates.append(os.path.join(src, header))
                found = next((c for c in candidates if os.path.isfile(c)), None)
                if found is None:
                    if delimiter == '"':
                        faults.append(f"{where}: \"{header}\" is no file of src/")
                    continue  # a header of the system or of a library
                target = os.path.relpath(os.path.normpath(found), src)
                top, _, rest = target.partition(os.sep)
                if top == os.pardir:
                    faults.append(f"{where}: includes {header}, which is outside src/")
                elif not rest and PROGRAM not in may_use:
                    faults.append(f"{where}: includes the program's {target}")
                elif rest and top not in may_use:
                    faults.append(f"{where}: includes {header}, but {entry} may use only "
                                  f"{', '.join(sorted(allowed[entry])) or 'nothing'}")
    return sorted(faults)


class LayeringTest(unittest.TestCase):
    def test_the_tree_keeps_to_the_layering_that_cmake_declares(self):
        src = os.path.join(os.environ["KEELPOST_SOURCE_DIR"], "src")
        allowed = read_layering(os.environ["KEELPOST_LAYERING"])
        self.assertIn("http", allowed)  # the file is CMake's, not an empty stand-in
        self.assertEqual(allowed, DESIGNED)
        self.assertEqual(graph_faults(allowed), [])
        self.assertEqual(include_faults(src, allowed), [])

    def test_each_way_of_reaching_past_its_place_is_found(self):
        files = {
            "stop.hpp": "",
            "output.hpp": "",
            "text/utf8.hpp": "",
            "text/fine.cpp": '#include "text/utf8.hpp"\n#include <string>\n',
            "http/client.hpp": '#include "text/utf8.hpp"\n#include "error.hpp"\n',
            "http/error.hpp": "",
            "http/stops.cpp": '#include "http/client.hpp"\n  #  include "stop.hpp"\n',
            "http/angled.cpp": "#include <output.hpp>\n",
            "http/climbs.cpp": '#include "../output.hpp"\n',
            "http/above.cpp": '#include "cli/args.hpp"\n',
            "http/unknown.cpp": '#include "nowhere.hpp"\n',
            "cli/args.hpp": '#include "text/utf8.hpp"\n',
            "stray/x.hpp": "",
            "update/fine.cpp": '#include "stop.hpp"\n#include "http/client.hpp"\n',
            "update/up.cpp": '#include "main.hpp"\n',
            "main.hpp": "",
            "main.cpp": '#include "update/fine.cpp"\n',
            "output.cpp": '#include "output.hpp"\n#include "text/utf8.hpp"\n',
            "layout.hpp": '#include "update/up.cpp"\n',
        }
        allowed = {"text": set(), "http": {"text"}, "cli": {"text"}, "program": {"text"},
                   "update": {"http", "program"}}
        with tempfile.TemporaryDirectory() as src:
            for name, content in files.items():
                os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
                with open(os.path.join(src, name), "w", encoding="utf-8") as f:
                    f.write(content)
            self.assertEqual(include_faults(src, allowed), [
                "http/above.cpp: includes cli/args.hpp, but http may use only text",
                "http/angled.cpp: includes the program's output.hpp",
                "http/climbs.cpp: includes the program's output.hpp",
                "http/stops.cpp: includes the program's stop.hpp",
                'http/unknown.cpp: "nowhere.hpp" is no file of src/',
                "layout.hpp: includes update/up.cpp, but program may use only text",
                "src/stray/ is not declared with keelpost_library()",
            ])
        self.assertEqual(graph_faults({"a": {"b"}, "b": {"a"}, "c": {"d"}}),
                         ["c depends on d, which is no library", "a circle: a -> b -> a"])


if __name__ == "__main__":
    unittest.main()
