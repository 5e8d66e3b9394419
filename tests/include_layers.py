#!/usr/bin/env python3
"""The include graph of the product's sources keeps the architecture.

  include_layers.py SOURCE_DIR

Fails (exit 1, one line per fault) when
  - a folder includes a header of a layer it may not reach: lib/ reaches
    lib/ only, runtime/ lib/ and runtime/, guestrun/ those and guestrun/,
    standins/ everything but guestrun/ (a stand-in speaks to the product
    through programs and files, never through its code);
  - a header private to its folder is included from outside it;
  - a header kept only for applications built against earlier packages is
    included by the tree;
  - an include names a file that is not in the tree;
  - modules (a header and its .cpp taken as one) include each other in a
    circle, inside one folder or across folders.
The check reads #include "..." lines only; system headers are not ours.
"""
import os
import re
import sys

# Which top folders each folder may include from.
REACHES = {
    "lib": {"lib"},
    "runtime": {"lib", "runtime"},
    "guestrun": {"lib", "runtime", "guestrun"},
    "standins": {"lib", "runtime", "standins"},
}

# Headers that belong to their own folder: the runtime's process-wide state
# is shared by its own files, never by an application or another layer.
PRIVATE = {
    "runtime/runtime_state.h": "runtime",
}

# Headers kept for applications built against earlier packages: they only
# gather headers of their own, and the tree names those.
FOR_OLD_APPLICATIONS = {"lib/util.h"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SUFFIXES = (".h", ".cpp", ".c")


def product_files(root):
    for top in REACHES:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if name.endswith(SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root)


def includes_of(root, path):
    with open(os.path.join(root, path), errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def module(path):
    return os.path.splitext(path)[0]


def circles(edges):
    """Strongly connected components of more than one module (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return found


def check(root):
    faults = []
    edges = {}
    for path in product_files(root):
        top = path.split(os.sep)[0]
        for number, name in includes_of(root, path):
            where = f"{path}:{number}"
            # A name is resolved from the tree's root, as every target's
            # include path gives it; a bare name from the includer's folder.
            target = name
            if not os.path.isfile(os.path.join(root, target)):
                local = os.path.join(os.path.dirname(path), name)
                if os.path.isfile(os.path.join(root, local)):
                    target = os.path.normpath(local)
                else:
                    faults.append(f"{where}: includes \"{name}\", which is not in the tree")
                    continue
            target_top = target.split(os.sep)[0]
            if target_top not in REACHES[top]:
                faults.append(f"{where}: {top}/ may not include {target}")
            owner = PRIVATE.get(target)
            if owner and top != owner:
                faults.append(f"{where}: {target} is private to {owner}/")
            if target in FOR_OLD_APPLICATIONS:
                faults.append(f"{where}: {target} is kept for old applications; name the header needed")
            if module(target) != module(path):
                edges.setdefault(module(path), set()).add(module(target))
    for component in circles(edges):
        faults.append("modules include each other in a circle: " + " -> ".join(component))
    return faults


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    faults = check(sys.argv[1])
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include fault(s)")
        return 1
    print("include layers hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
