#!/usr/bin/env python3
"""Fails when the library's own sources include a header the Android 4.4
tree does not give a platform module.

Read: every source and header of jni/ and session/ (what Android.mk
compiles). Allowed, and listed only here: the C library's headers, the few
C++ headers of bionic's own C++ library (<new>, <utility>, <typeinfo> and
the C wrappers such as <cstdint>), jni.h, android/log.h, the platform's
utils/, cutils/ and binder/, our include/ (the client's interface), and the
sources' own headers in jni/ and session/.

  check_library_includes.py --root DIR [--self-test]

--self-test runs the check on the real sources with planted includes and
fails unless each forbidden one is reported and each allowed one is not.
"""

import argparse
import os
import re
import sys

# The folders whose sources the check reads, and where a quoted include or
# an angled one of our own may lead.
CHECKED_DIRS = ("jni", "session")
OWN_HEADER_DIRS = ("jni", "session", "include")
SOURCE_SUFFIXES = (".c", ".cpp", ".h")

# The C library's headers (ISO C and the POSIX and Linux ones bionic has).
C_HEADERS = {
    "assert.h", "ctype.h", "dirent.h", "dlfcn.h", "errno.h", "fcntl.h", "float.h", "inttypes.h", "limits.h",
    "locale.h", "malloc.h", "math.h", "poll.h", "pthread.h", "sched.h", "semaphore.h", "setjmp.h", "signal.h",
    "stdarg.h", "stdbool.h", "stddef.h", "stdint.h", "stdio.h", "stdlib.h", "string.h", "strings.h", "time.h",
    "unistd.h", "wchar.h", "wctype.h",
}
C_HEADER_PREFIXES = ("sys/", "linux/", "asm/", "netinet/", "arpa/")
# bionic's C++ library: these and the C wrappers.
CXX_HEADERS = {"new", "utility", "typeinfo"}
C_WRAPPERS = {
    "cassert", "cctype", "cerrno", "cfloat", "cinttypes", "climits", "clocale", "cmath", "csetjmp", "csignal",
    "cstdarg", "cstdbool", "cstddef", "cstdint", "cstdio", "cstdlib", "cstring", "ctime", "cwchar", "cwctype",
}
PLATFORM_HEADERS = {"jni.h", "android/log.h"}
PLATFORM_PREFIXES = ("utils/", "cutils/", "binder/")

INCLUDE = re.compile(r'^\s*#\s*include\s*(.*?)\s*(?://.*|/\*.*)?$')
NAMED = re.compile(r'^(<([^>]+)>|"([^"]+)")$')


def allowed(root, source_dir, spelled):
    """None when the include is allowed, else why not."""
    match = NAMED.match(spelled)
    if not match:
        return "not a plain <header> or \"header\" (a macro is not followed)"
    angled, quoted = match.group(2), match.group(3)
    name = angled if angled is not None else quoted
    candidates = [os.path.join(source_dir, name)] if quoted is not None else []
    candidates += [os.path.join(root, d, name) for d in OWN_HEADER_DIRS]
    own_dirs = {os.path.join(root, d) for d in OWN_HEADER_DIRS}
    if any(os.path.isfile(p) and os.path.dirname(os.path.realpath(p)) in own_dirs for p in candidates):
        return None
    if quoted is not None:
        return "a quoted include that is none of the sources' own headers nor of include/"
    if name in C_HEADERS or name.startswith(C_HEADER_PREFIXES) and name.endswith(".h"):
        return None
    if name in CXX_HEADERS or name in C_WRAPPERS:
        return None
    if name in PLATFORM_HEADERS or name.startswith(PLATFORM_PREFIXES):
        return None
    return "not in the platform's headers for a module (C headers, <new>, <utility>, <typeinfo>, the C " \
           "wrappers, jni.h, android/log.h, utils/, cutils/, binder/, include/)"


def sources(root):
    for folder in CHECKED_DIRS:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(dirpath, name)


def check(root, texts):
    """texts: path -> contents. Answers (path, line number, text) per include refused."""
    problems = []
    for path in sorted(texts):
        for number, line in enumerate(texts[path].splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            why = allowed(root, os.path.dirname(path), match.group(1))
            if why:
                problems.append((path, number, f"{os.path.relpath(path, root)}:{number}: #include {match.group(1)}: {why}"))
    return problems


def read_all(root):
    texts = {}
    for path in sources(root):
        with open(path, encoding="utf-8") as f:
            texts[path] = f.read()
    return texts


def self_test(root):
    texts = read_all(root)
    problems = check(root, texts)
    if problems:
        return ["the real sources must pass before planted includes are tried: "
                + "; ".join(text for _, _, text in problems)]
    header = os.path.join(root, "session", "MTRS.h")
    source = os.path.join(root, "jni", "TranscoderJni.cpp")
    if header not in texts or source not in texts:
        return ["session/MTRS.h or jni/TranscoderJni.cpp is missing"]
    # (where, planted line, reported?)
    cases = [
        (header, "#include <mutex>", True),
        (header, "#include <atomic>", True),
        (source, "#  include <thread>", True),
        (source, "#include <vector>  // a container", True),
        (header, "#include <condition_variable>", True),
        (source, "#include <memory>", True),
        (source, "#include <boost/shared_ptr.hpp>", True),
        (source, '#include "../platform/transcoder_client/Engine.h"', True),
        (source, '#include "Missing.h"', True),
        (source, "#include HEADER_BY_MACRO", True),
        (header, "#include <cstdint>", False),
        (header, "#include <new>", False),
        (header, "#include <sys/stat.h>", False),
        (header, "#include <utils/Condition.h>", False),
        (header, "#include <cutils/atomic.h>", False),
        (source, '#include "JavaPath.h"', False),
        (source, '#include "SessionLog.h"', False),
        (source, "#include <TranscoderDefs.h>", False),
    ]
    failures = []
    for where, line, expected in cases:
        planted = dict(texts)
        planted[where] = line + "\n" + texts[where]
        # The planted line is the first of its file.
        found = [text for path, number, text in check(root, planted) if path == where and number == 1]
        name = f"{line!r} in {os.path.relpath(where, root)}"
        if expected and not found:
            failures.append(f"{name}: not reported")
        elif not expected and found:
            failures.append(f"{name}: reported although allowed: {found}")
        else:
            print(f"self-test: {name}: {'reported' if expected else 'allowed'}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", required=True, help="the project's source folder")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    root = os.path.realpath(args.root)
    if args.self_test:
        failures = self_test(root)
        for failure in failures:
            print(f"self-test FAILED: {failure}", file=sys.stderr)
        if failures:
            return 1
        print("self-test: every forbidden include was reported")
        return 0
    texts = read_all(root)
    problems = check(root, texts)
    for _, _, text in problems:
        print(f"library include: {text}", file=sys.stderr)
    if problems:
        print("the library's sources include headers a 4.4 platform module does not have", file=sys.stderr)
        return 1
    print(f"library includes: {len(texts)} files of {', '.join(CHECKED_DIRS)} include only the platform's headers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
