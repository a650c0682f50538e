#!/usr/bin/env python3
"""Checks every #include of src/ against the unit table (cmake/units.cmake).

    scripts/check-units.py [CHECKOUT]

A file belongs to the unit whose folder holds it (src/main.cpp to the
program). Its include of another unit's header, or of a library's, is an
arrow the table must allow:
  - a unit may use the units and libraries it lists, and what those list
    PUBLIC, and so on down the PUBLIC arrows (CMake's own reading of
    PUBLIC and PRIVATE);
  - a unit's header may use only what the unit lists PUBLIC (or what comes
    with that), since whoever includes the header needs it too;
  - a unit lists PUBLIC only what its headers use.
Prints one line per arrow it refuses (file:line and the arrow) and exits 1
when there is one.
"""
import os
import re
import sys

# The libraries of the table, known by the headers they install. The first
# match wins; a header found here names what has to be listed.
LIBRARY_HEADERS = [
    (r"fmt/", "fmt::fmt"),
    (r"nlohmann/", "nlohmann_json::nlohmann_json"),
    (r"boost/", "Boost::headers"),
    (r"openssl/(ssl|tls1)\.h$", "OpenSSL::SSL"),
    (r"openssl/", "OpenSSL::Crypto"),
    (r"curl/", "CURL::libcurl"),
    (r"archive(_entry)?\.h$", "PkgConfig::ARCHIVE"),
    (r"(mysql|mariadb[^/]*)\.h$|mariadb/", "PkgConfig::MARIADB"),
    (r"re2/", "PkgConfig::RE2"),
    (r"zlib\.h$", "ZLIB::ZLIB"),
    (r"date/", "date::date-tz"),
    (r"crypt\.h$", "PkgConfig::XCRYPT"),
]
# What a library brings with it, as its imported target says.
LIBRARY_BRINGS = {"OpenSSL::SSL": ["OpenSSL::Crypto"]}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def calls(text):
    """(command, [arguments]) of every call outside function bodies."""
    depth = 0
    for m in re.finditer(r"(\w+)\s*\(([^()]*)\)", text):
        name, args = m.group(1).lower(), m.group(2).split()
        if name == "function":
            depth += 1
        elif name == "endfunction":
            depth -= 1
        elif depth == 0:
            yield name, args


class Table:
    def __init__(self, units_cmake):
        text = strip_comments(open(units_cmake, encoding="utf-8").read())
        self.dirs = {}  # unit -> folder under src/ ("" for the program)
        self.public = {}  # unit -> what its headers may use
        self.private = {}  # unit -> what only its sources may use
        variables = {"VQ_FEATURES": []}

        def expand(args):
            out = []
            for a in args:
                m = re.fullmatch(r"\$\{(\w+)\}", a)
                out += variables.get(m.group(1), []) if m else [a]
            return out

        def add(unit, folder, public, private):
            self.dirs[unit] = folder
            self.public.setdefault(unit, []).extend(public)
            self.private.setdefault(unit, []).extend(private)

        for name, args in calls(text):
            args = expand(args)
            if name == "set" and args:
                variables[args[0]] = args[1:]
            elif name in ("vq_unit", "vq_feature"):
                unit, folder = args[0], args[0]
                lists = {"DIR": [], "PUBLIC": [], "PRIVATE": []}
                key = None
                for a in args[1:]:
                    if a in lists:
                        key = a
                    elif key:
                        lists[key].append(a)
                    else:
                        sys.exit(f"units.cmake: {name}({unit} ...): {a} outside PUBLIC/PRIVATE")
                if name == "vq_feature":
                    unit, folder = "feature_" + unit, "features/" + unit
                    variables["VQ_FEATURES"].append("vq_" + unit)
                if lists["DIR"]:
                    folder = lists["DIR"][0]
                add("vq_" + unit, folder, lists["PUBLIC"], lists["PRIVATE"])
            elif name == "target_link_libraries" and len(args) > 2:
                target, scope, items = args[0], args[1], args[2:]
                add(target, self.dirs.get(target, ""), items if scope == "PUBLIC" else [],
                    items if scope != "PUBLIC" else [])
        # The page's unit comes from cmake/EmbedAssets.cmake and uses no unit.
        add("vq_assets", "assets", ["fmt::fmt"], [])
        # The program is the one file at the root of src/.
        self.dirs["varnoke"] = ""

    def exported(self, unit, seen=None):
        """What a user of `unit` may use through it: its PUBLIC arrows, down."""
        seen = set() if seen is None else seen
        for d in self.public.get(unit, []) + LIBRARY_BRINGS.get(unit, []):
            if d not in seen:
                seen.add(d)
                self.exported(d, seen)
        return seen

    def usable(self, unit):
        out = set()
        for d in self.public.get(unit, []) + self.private.get(unit, []):
            out.add(d)
            out |= self.exported(d)
        return out

    def unit_of(self, rel):
        best = None
        for unit, folder in self.dirs.items():
            if folder and rel.startswith(folder + "/"):
                if best is None or len(folder) > len(self.dirs[best]):
                    best = unit
        if best is None and "/" not in rel:
            best = "varnoke"
        return best


def library_of(header):
    for pattern, lib in LIBRARY_HEADERS:
        if re.search(pattern, header):
            return lib
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    src = os.path.join(root, "src")
    table = Table(os.path.join(root, "cmake", "units.cmake"))
    refused = []
    header_uses = {}  # unit -> what its headers include
    for dirpath, _, names in sorted(os.walk(src)):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            unit = table.unit_of(rel)
            if unit is None:
                refused.append(f"src/{rel}: in no unit's folder")
                continue
            usable = table.usable(unit)
            exported = table.exported(unit)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    quoted, header = m.group(1) == '"', m.group(2)
                    if quoted:
                        if not os.path.isfile(os.path.join(src, header)):
                            refused.append(f"src/{rel}:{number}: {header} is no file of src/")
                            continue
                        used = table.unit_of(header)
                    else:
                        used = library_of(header)
                    if used is None or used == unit:
                        continue
                    where = f"src/{rel}:{number}"
                    if used not in usable:
                        refused.append(f"{where}: {unit} -> {used} ({header}) is not in the table")
                    elif name.endswith(".h") and used not in exported:
                        refused.append(f"{where}: {unit} -> {used} ({header}) is used by a header,"
                                       " so the table must list it PUBLIC")
                    if name.endswith(".h"):
                        header_uses.setdefault(unit, set()).add(used)
    for unit, public in sorted(table.public.items()):
        uses = header_uses.get(unit, set())
        for d in public:
            if d.startswith("vq_") and d not in uses:
                refused.append(f"cmake/units.cmake: {unit} lists {d} PUBLIC, "
                               "but no header of it uses it: make it PRIVATE")
    for line in refused:
        print(line)
    if refused:
        print(f"{len(refused)} arrow(s) the unit table does not allow")
        return 1
    print(f"every include of src/ follows cmake/units.cmake ({len(table.dirs)} units)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
