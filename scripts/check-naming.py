#!/usr/bin/env python3
"""The names that src/'s headers declare against .clang-tidy (types
CamelCase, functions and methods camelBack, private members with a trailing
underscore): clang-tidy's readability-identifier-naming over one file that
includes every header, with the include paths and definitions of the
build's compile database. Exits 77 (skipped) without clang-tidy.

  check-naming.py <source dir> <build dir>
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

root, build = sys.argv[1], sys.argv[2]
tidy = shutil.which('clang-tidy') or shutil.which('clang-tidy-14')
if not tidy:
    print('clang-tidy is missing')
    sys.exit(77)

# clang 14 reads libstdc++ 12's <expected> only with a concepts level it
# does not announce and conditionally trivial special members it lacks: a
# copy without the defaulted ones stands in for it, for reading only.
shim = os.path.join(build, 'naming_check', 'shim')
os.makedirs(shim, exist_ok=True)
gcc_expected = subprocess.run(['g++', '-E', '-x', 'c++', '-std=c++23', '-', '-H'], input='#include <expected>\n',
                              capture_output=True, text=True).stderr
src = next((ln.split()[-1] for ln in gcc_expected.splitlines() if ln.rstrip().endswith('/expected')), None)
if src:
    text = open(src).read()
    text = re.sub(r'\n\s*(constexpr )?(~expected\(\)|expected\(const expected&\)|expected\(expected&&\)) = default;',
                  '\n', text)
    open(os.path.join(shim, 'expected'), 'w').write(text)

flags = []
for e in json.load(open(os.path.join(build, 'compile_commands.json'))):
    if not e['file'].startswith(os.path.join(root, 'src') + '/'):
        continue
    args = shlex.split(e['command'])
    i = 0
    while i < len(args):
        a = args[i]
        if a in ('-I', '-isystem', '-D') and i + 1 < len(args):
            a = a + args[i + 1]
            i += 1
        if a.startswith(('-I', '-D', '-isystem')) and a not in flags:
            flags.append(a)
        i += 1

headers = []
for d, _, files in os.walk(os.path.join(root, 'src')):
    if '/win32' in d + '/':
        continue
    headers += [os.path.relpath(os.path.join(d, f), os.path.join(root, 'src')) for f in files if f.endswith('.h')]
tu = os.path.join(build, 'naming_check', 'all_headers.cpp')
with open(tu, 'w') as f:
    for h in sorted(headers):
        f.write('#include "%s"\n' % h)

cmd = [tidy, '--quiet', '--config-file=' + os.path.join(root, '.clang-tidy'),
       '--header-filter=^' + re.sub(r'([.+])', r'\\\1', os.path.join(root, 'src')) + '/', tu, '--',
       '-x', 'c++', '-std=c++2b', '-isystem', shim, '-U__cpp_concepts', '-D__cpp_concepts=202002L',
       '-Wno-builtin-macro-redefined'] + flags
r = subprocess.run(cmd, capture_output=True, text=True)
out = r.stdout + r.stderr
bad = [ln for ln in out.splitlines() if 'readability-identifier-naming' in ln or ': error:' in ln]
if r.returncode != 0 or bad:
    print(out)
    print('%d names or errors above break the naming rules of .clang-tidy' % len(bad))
    sys.exit(1)
print('%d headers: every name follows .clang-tidy' % len(headers))
