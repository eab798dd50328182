#!/usr/bin/env python3
"""Checks the library built for the device's ABI (the armel build) against
what an Android 4.4 device gives it.

  check_device_library.py abi --readelf TOOL --library SO [--self-test]
      readelf -A: ARMv7 (Tag_CPU_arch: v7), Thumb-2, VFPv3-D16, and no
      Tag_ABI_VFP_args (floating-point arguments in core registers).

  check_device_library.py symbols --nm TOOL --readelf TOOL --library SO
      --android-mk FILE --bionic LIST --pending LIST --search-dir DIR...
      [--self-test --plant SO]
      Every undefined symbol is found in the library that defines it (the
      NEEDED entries, in order) and must be one a 4.4 device provides: from
      libc, libm or libdl one that bionic exports at API 19 on arm (LIST);
      from the modules Android.mk links, one of their long-stable classes;
      from the compiler's runtime, the little the platform gives every
      module. The C++ symbols taken from libutils, libcutils and libbinder
      are printed, demangled.

Symbols of --pending are the ones the library still takes until its port to
the platform's primitives lands. They are accepted, and each that is no
longer taken fails the check, so that the list only shrinks.

--self-test feeds each check what it must refuse and fails unless every
case is reported; the symbols self-test also runs the whole check on --plant,
a small library that calls the functions 4.4 lacks.
"""

import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_android_mk import DriftError, parse_android_mk  # noqa: E402


# --- readelf -A --------------------------------------------------------------

def abi_problems(attributes):
    """What in readelf -A's output is not armeabi-v7a."""
    tags = {}
    for line in attributes.splitlines():
        match = re.match(r"^\s*(Tag_[A-Za-z0-9_]+):\s*(.*?)\s*$", line)
        if match:
            tags[match.group(1)] = match.group(2)
    problems = []
    expected = {"Tag_CPU_arch": "v7", "Tag_CPU_arch_profile": "Application",
                "Tag_THUMB_ISA_use": "Thumb-2", "Tag_FP_arch": "VFPv3-D16"}
    for tag, value in expected.items():
        if tags.get(tag) != value:
            problems.append(f"{tag} is {tags.get(tag, 'missing')!r}, not {value!r}")
    if "Tag_ABI_VFP_args" in tags:
        problems.append(f"Tag_ABI_VFP_args: {tags['Tag_ABI_VFP_args']}: floating-point arguments in VFP "
                        "registers (hard-float), not the device's soft-float calling convention")
    return problems


def abi_self_test(attributes):
    cases = {
        "hard-float calling convention": attributes + "  Tag_ABI_VFP_args: VFP registers\n",
        "ARMv5TE": attributes.replace("Tag_CPU_arch: v7", "Tag_CPU_arch: v5TE"),
        "no Thumb-2": attributes.replace("Tag_THUMB_ISA_use: Thumb-2", "Tag_THUMB_ISA_use: Thumb-1"),
        "VFPv3 with 32 registers": attributes.replace("Tag_FP_arch: VFPv3-D16", "Tag_FP_arch: VFPv3"),
        "no attributes": "",
    }
    failures = []
    for name, text in cases.items():
        if abi_problems(text):
            print(f"self-test: {name}: reported")
        else:
            failures.append(f"{name} was not reported")
    return failures


# --- undefined symbols -------------------------------------------------------

# The library's soname as the loader sees it -> the platform module.
def module_of(soname):
    base = re.sub(r"\.so(\.[0-9.]+)?$", "", soname)
    return base if base.startswith("lib") else "lib" + base


# Always there for a 4.4 module: the C library's three, and bionic's small
# libstdc++ (the platform links it by default). Debian's libgcc_s stands for
# the static libgcc that the platform links into every module.
DEFAULT_MODULES = {"libc", "libm", "libdl"}
BIONIC_MODULES = {"libc", "libm", "libdl"}
RUNTIME_MODULES = {"libstdc++", "libgcc_s"}

# What bionic's libstdc++ of 4.4 has: the allocation operators, std::nothrow,
# the guards of function-local statics and the pure-virtual handler. No
# sized delete (C++14), no exceptions, no RTTI, no standard library.
CXX_RUNTIME = {
    "_Znwj", "_Znaj", "_ZdlPv", "_ZdaPv",
    "_ZnwjRKSt9nothrow_t", "_ZnajRKSt9nothrow_t", "_ZdlPvRKSt9nothrow_t", "_ZdaPvRKSt9nothrow_t",
    "_ZSt7nothrow", "__cxa_guard_acquire", "__cxa_guard_release", "__cxa_guard_abort", "__cxa_pure_virtual",
}
# The personality routines an ARM unwind table names, even without
# exceptions; the platform's static libgcc resolves them at link time.
LIBGCC_STATIC = {"__aeabi_unwind_cpp_pr0", "__aeabi_unwind_cpp_pr1", "__aeabi_unwind_cpp_pr2"}

# glibc's spelling of what the same source calls in bionic.
GLIBC_SPELLING = {
    "__errno_location": "__errno",
    "__assert_fail": "__assert2",
    "stdin": "__sF", "stdout": "__sF", "stderr": "__sF",
}

# Weak references of the toolchain's start-up files; nothing needs them.
CRT_WEAK = {"__gmon_start__", "_ITM_registerTMCloneTable", "_ITM_deregisterTMCloneTable", "_Jv_RegisterClasses"}

# The long-stable interface of the platform's libraries that a 4.4 module
# may take (demangled names).
STABLE_API = {
    "liblog": re.compile(r"^__android_log_(print|vprint|write|buf_print|assert)$"),
    "libutils": re.compile(r"\bandroid::(RefBase|VectorImpl|SortedVectorImpl|Thread|Mutex|Condition|String8|"
                           r"String16|SharedBuffer)\b|^androidCreateThread(Etc)?$|^androidGetThreadId$"),
    "libcutils": re.compile(r"^android_atomic_[a-z_]+$"),
    "libbinder": re.compile(r"\bandroid::(Parcel|IMemory|IMemoryHeap|MemoryDealer|MemoryHeapBase|IInterface|"
                            r"IBinder|BBinder)\b"),
    "libtranscoder_client": re.compile(r"\bandroid::(Transcoder|TranscoderListener)\b"),
}
# Referenced only by the inline code of Debian's newer libutils headers
# (StrongPointer.h); 4.4's libutils lacks them, and the tree's own headers
# do not refer to them.
DEBIAN_HEADER_ONLY = {"_ZN7android14sp_report_raceEv", "_ZN7android23sp_report_stack_pointerEv"}

NAMED_IN_THE_PLATFORM_NOTES = ("open64", "stat64", "fstat64", "fseeko64", "ftello64")


def run(command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def needed_of(readelf, path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run([readelf, "-d", path]))


def dynamic_symbols(nm, path, undefined):
    """(name, version, kind) of nm -D, without the version's @s."""
    flag = "--undefined-only" if undefined else "--defined-only"
    out = []
    for line in run([nm, "-D", flag, path]).splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        kind, symbol = parts[-2], parts[-1]
        name, _, version = symbol.partition("@")
        out.append((name, version.lstrip("@"), kind))
    return out


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def load_library(nm, readelf, path, search_dirs):
    """The library's undefined symbols, and what each NEEDED entry defines."""
    needed = []
    for soname in needed_of(readelf, path):
        found = next((os.path.join(d, soname) for d in search_dirs if os.path.exists(os.path.join(d, soname))), None)
        defined = set() if found is None else {n for n, _, k in dynamic_symbols(nm, found, False) if k not in "Uw"}
        needed.append({"soname": soname, "path": found, "defines": defined})
    return {"undefined": dynamic_symbols(nm, path, True), "needed": needed}


def classify(library, android_modules, bionic, pending, names):
    """Problems, the symbols taken per module, and the pending ones seen."""
    problems = []
    taken = {}
    pending_seen = set()
    allowed_modules = DEFAULT_MODULES | RUNTIME_MODULES | android_modules
    for entry in library["needed"]:
        if entry["path"] is None:
            problems.append(f"NEEDED {entry['soname']}: not found in the search folders")
        if module_of(entry["soname"]) not in allowed_modules:
            problems.append(f"NEEDED {entry['soname']}: {module_of(entry['soname'])} is not linked by Android.mk "
                            "nor given to every module by the platform")
    for name, version, kind in library["undefined"]:
        shown = f"{name} ({names.get(name, name)})" if names.get(name, name) != name else name
        provider = next((e for e in library["needed"] if name in e["defines"]), None)
        if provider is None:
            if kind == "w" and name in CRT_WEAK:
                continue
            problems.append(f"{shown}: defined by none of the libraries it needs")
            continue
        module = module_of(provider["soname"])
        taken.setdefault(module, []).append(name)
        if name in pending:
            pending_seen.add(name)
            continue
        if name in NAMED_IN_THE_PLATFORM_NOTES:
            problems.append(f"{shown} from {module}: missing on 4.4 (bionic has it from API 21 or 24 on); "
                            "go through the descriptor (lseek64, ftruncate64, fstat)")
        elif module in BIONIC_MODULES or module in RUNTIME_MODULES:
            if name in bionic or GLIBC_SPELLING.get(name) in bionic:
                continue
            if module in RUNTIME_MODULES and (name in CXX_RUNTIME or name in LIBGCC_STATIC):
                continue
            if module in RUNTIME_MODULES:
                problems.append(f"{shown} from {module}: not in what 4.4 gives a module of the C++ runtime "
                                "(bionic's libstdc++: no standard library, no exceptions, no RTTI)")
            else:
                problems.append(f"{shown} from {module}: bionic does not export it at API 19 on arm")
        elif module in android_modules:
            demangled = names.get(name, name)
            if re.match(r"^_ZT[IS]", name):
                problems.append(f"{shown} from {module}: type information; the platform's libraries are "
                                "built without RTTI")
            elif name in DEBIAN_HEADER_ONLY:
                continue
            elif module in STABLE_API and not STABLE_API[module].search(demangled):
                problems.append(f"{shown} from {module}: not among the long-stable interface of {module}")
        else:
            problems.append(f"{shown} from {module}: not a library Android.mk links")
    for name in sorted(pending - pending_seen):
        problems.append(f"{name} ({names.get(name, name)}): listed as pending but no longer taken; "
                        "remove it from the pending list")
    return problems, taken


def read_list(path):
    with open(path, encoding="utf-8") as f:
        return {line.split()[0] for line in f if line.strip() and not line.lstrip().startswith("#")}


def android_modules_of(mk_path, library):
    with open(mk_path, encoding="utf-8") as f:
        modules = parse_android_mk(f.read(), os.path.dirname(os.path.abspath(mk_path)))
    chosen = [m for m in modules if m.get("LOCAL_MODULE") == library]
    if len(chosen) != 1:
        raise DriftError(f"Android.mk: expected one module {library}")
    return set(chosen[0].get("LOCAL_SHARED_LIBRARIES", "").split())


def report_taken(taken, names):
    for module in sorted(taken):
        if module in BIONIC_MODULES or module in RUNTIME_MODULES:
            print(f"{module}: {len(taken[module])} symbols: {' '.join(sorted(taken[module]))}")
        else:
            print(f"{module}: {len(taken[module])} symbols")
            for name in sorted(taken[module], key=lambda n: names.get(n, n)):
                print(f"    {names.get(name, name)}")


def symbols_self_test(library, android_modules, bionic, pending, names, plant_problems):
    def planted(symbols=(), needed=None, drop_pending=()):
        copy = {"undefined": list(library["undefined"]), "needed": [dict(e) for e in library["needed"]]}
        copy["undefined"] = [s for s in copy["undefined"] if s[0] not in drop_pending]
        for name, version, soname in symbols:
            copy["undefined"].append((name, version, "U"))
            entry = next((e for e in copy["needed"] if e["soname"] == soname), None)
            if entry is None:
                entry = {"soname": soname, "path": soname, "defines": set()}
                copy["needed"].append(entry)
            entry["defines"] = set(entry["defines"]) | {name}
        if needed:
            copy["needed"].append({"soname": needed, "path": needed, "defines": set()})
        return copy

    libc = next(e["soname"] for e in library["needed"] if module_of(e["soname"]) == "libc")
    cases = {
        "open64 from libc": (planted([("open64", "GLIBC_2.4", libc)]), "open64"),
        "ftello64 from libc": (planted([("ftello64", "GLIBC_2.4", libc)]), "ftello64"),
        "a libc function of API 21 (posix_fadvise64)": (planted([("posix_fadvise64", "GLIBC_2.4", libc)]),
                                                         "posix_fadvise64"),
        "the C++ standard library": (planted([("_ZSt20__throw_out_of_rangePKc", "GLIBCXX_3.4", "libstdc++.so.6")]),
                                     "_ZSt20__throw_out_of_rangePKc"),
        "a library Android.mk does not link": (planted([("deflate", "ZLIB_1.2.0", "libz.so.1")]), "libz"),
        "type information from libutils": (planted([("_ZTIN7android6ThreadE", "", "libutils.so.0")]),
                                           "_ZTIN7android6ThreadE"),
        "libutils beyond its stable classes": (planted([("_ZN7android6Looper4wakeEv", "", "libutils.so.0")]),
                                               "_ZN7android6Looper4wakeEv"),
        "a symbol nothing defines": ((lambda c: (c["undefined"].append(("no_such_function", "", "U")), c)[1])(
            planted()), "no_such_function"),
    }
    if pending:
        gone = sorted(pending)[0]
        cases["a pending symbol no longer taken"] = (planted(drop_pending=[gone]), gone)
    failures = []
    for name, (lib, word) in cases.items():
        problems, _ = classify(lib, android_modules, bionic, pending, names)
        if any(word in p for p in problems):
            print(f"self-test: {name}: reported")
        else:
            failures.append(f"{name} was not reported")
    for word in NAMED_IN_THE_PLATFORM_NOTES:
        if any(p.startswith(word + " ") for p in plant_problems):
            print(f"self-test: the planted library's {word}: reported")
        else:
            failures.append(f"the planted library's {word} was not reported")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", choices=["abi", "symbols"])
    parser.add_argument("--library", required=True)
    parser.add_argument("--readelf", required=True)
    parser.add_argument("--nm")
    parser.add_argument("--android-mk")
    parser.add_argument("--module", default="libRAV27_transcoder_jni_kk")
    parser.add_argument("--bionic")
    parser.add_argument("--pending")
    parser.add_argument("--search-dir", action="append", default=[])
    parser.add_argument("--plant")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()

    try:
        if args.check == "abi":
            attributes = run([args.readelf, "-A", args.library])
            failures = abi_self_test(attributes) if args.self_test else abi_problems(attributes)
            if not failures and not args.self_test:
                print(attributes)
        else:
            bionic = read_list(args.bionic)
            pending = read_list(args.pending)
            android_modules = android_modules_of(args.android_mk, args.module)
            library = load_library(args.nm, args.readelf, args.library, args.search_dir)
            names = demangle(sorted({n for n, _, _ in library["undefined"]} | pending))
            if args.self_test:
                plant = load_library(args.nm, args.readelf, args.plant, args.search_dir)
                plant_problems, _ = classify(plant, android_modules, bionic, set(), {})
                failures = symbols_self_test(library, android_modules, bionic, pending, names, plant_problems)
            else:
                failures, taken = classify(library, android_modules, bionic, pending, names)
                report_taken(taken, names)
    except (DriftError, OSError, subprocess.CalledProcessError) as error:
        print(f"check_device_library: {error}", file=sys.stderr)
        return 2
    for failure in failures:
        print(("self-test FAILED: " if args.self_test else "FAILED: ") + failure, file=sys.stderr)
    if failures:
        return 1
    print("self-test: every case was reported" if args.self_test else f"{args.check}: OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
