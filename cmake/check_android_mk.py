#!/usr/bin/env python3
"""Fails when Android.mk no longer builds the library the way CMake does.

Compared, for the library and the static libraries linked into it: the
source files, the module name, the version scripts (the export map), the
symbol visibility, the C++ standard (-std=), exceptions and RTTI
(-fno-exceptions, -fno-rtti), --no-undefined, and the shared libraries it
links to (mapped to platform module names). The CMake side comes from the build's
own description (written by cmake/Rav27BuildTests.cmake at generate time).

  check_android_mk.py --android-mk FILE --build JSON --library TARGET [--self-test]

--self-test feeds the check drifted copies of both sides and fails unless
each drift is reported.
"""

import argparse
import copy
import json
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".S", ".s")
# Link items that the platform's toolchain provides without a module.
IMPLICIT = {"Threads::Threads", "-pthread", "-lpthread", "pthread", "dl", "-ldl", "m", "-lm", "c"}
VERSION_SCRIPT = re.compile(r"^-Wl,--version-script[=,](.+)$")
# The language features a module turns on or off: (on flag, off flag).
FEATURES = {"exceptions": ("-fexceptions", "-fno-exceptions"), "rtti": ("-frtti", "-fno-rtti")}


def feature_states(flags):
    """Per feature, True/False as the last flag that names it says, else None."""
    states = {name: None for name in FEATURES}
    for flag in flags:
        for name, (on, off) in FEATURES.items():
            if flag == on:
                states[name] = True
            elif flag == off:
                states[name] = False
    return states


def standard_of(flags):
    """The last -std= of the flags, or None."""
    found = None
    for flag in flags:
        if flag.startswith("-std="):
            found = flag[len("-std="):]
    return found


class DriftError(Exception):
    pass


def split_list(value):
    return [item for item in value.split(";") if item]


# --- Android.mk ------------------------------------------------------------

def parse_android_mk(text, base_dir):
    """The modules of an Android.mk made of plain assignments and includes."""
    joined = re.sub(r"\\\n", " ", text)
    variables = {}
    modules = []
    current = None

    def expand(value):
        def one(match):
            name = match.group(1)
            if name == "LOCAL_PATH":
                return variables.get("LOCAL_PATH", base_dir)
            if name in variables:
                return variables[name]
            return match.group(0)  # a platform variable, kept as written
        return re.sub(r"\$\(([A-Za-z0-9_]+)\)", one, value)

    for number, raw in enumerate(joined.split("\n"), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if re.match(r"^(ifeq|ifneq|ifdef|ifndef|else|endif|define|endef)\b", line):
            raise DriftError(f"Android.mk line {number}: '{line}': conditionals and macros are not read by this check")
        match = re.match(r"^include\s+\$\((CLEAR_VARS|BUILD_[A-Z_]+)\)$", line)
        if match:
            what = match.group(1)
            if what == "CLEAR_VARS":
                current = {}
                variables = {k: v for k, v in variables.items() if not k.startswith("LOCAL_") or k == "LOCAL_PATH"}
            else:
                if current is None:
                    raise DriftError(f"Android.mk line {number}: {what} without include $(CLEAR_VARS) first")
                current["class"] = what
                modules.append(current)
                current = None
            continue
        match = re.match(r"^([A-Za-z0-9_]+)\s*(:=|\+=|=|\?=)\s*(.*)$", line)
        if not match:
            raise DriftError(f"Android.mk line {number}: '{line}' is not a plain assignment or include")
        name, op, value = match.groups()
        value = value.strip()
        if name == "LOCAL_PATH" and value == "$(call my-dir)":
            value = base_dir
        value = expand(value)
        if op == "+=":
            value = (variables.get(name, "") + " " + value).strip()
        elif op == "?=" and name in variables:
            value = variables[name]
        variables[name] = value
        if current is not None and name.startswith("LOCAL_"):
            current[name] = value
    if current is not None:
        raise DriftError("Android.mk: a module is opened with $(CLEAR_VARS) but never built")
    return modules


def android_side(modules, module_name, base_dir):
    chosen = [m for m in modules if m.get("LOCAL_MODULE") == module_name]
    if len(chosen) != 1:
        names = ", ".join(m.get("LOCAL_MODULE", "?") for m in modules) or "none"
        raise DriftError(f"Android.mk: expected one module {module_name}, found modules: {names}")
    module = chosen[0]
    path = module.get("LOCAL_PATH", base_dir)
    flags = (module.get("LOCAL_CFLAGS", "") + " " + module.get("LOCAL_CPPFLAGS", "")).split()
    ldflags = module.get("LOCAL_LDFLAGS", "").split()
    scripts = set()
    for flag in ldflags:
        match = VERSION_SCRIPT.match(flag)
        if match:
            scripts.add(os.path.realpath(os.path.join(path, match.group(1))))
    return {
        "class": module["class"],
        "sources": {os.path.realpath(os.path.join(path, s)) for s in module.get("LOCAL_SRC_FILES", "").split()},
        "version_scripts": scripts,
        "dependencies": {os.path.realpath(os.path.join(path, d))
                         for d in module.get("LOCAL_ADDITIONAL_DEPENDENCIES", "").split()},
        "hidden": "-fvisibility=hidden" in flags,
        "standard": standard_of(flags),
        "features": feature_states(flags),
        "inlines_hidden": "-fvisibility-inlines-hidden" in flags,
        "allow_undefined": module.get("LOCAL_ALLOW_UNDEFINED_SYMBOLS", "").strip() == "true",
        "shared_libraries": set(module.get("LOCAL_SHARED_LIBRARIES", "").split()),
        "static_libraries": set(module.get("LOCAL_STATIC_LIBRARIES", "").split()
                                + module.get("LOCAL_WHOLE_STATIC_LIBRARIES", "").split()),
    }


# --- the CMake build -------------------------------------------------------

def module_name_of_file(file_name):
    base = os.path.basename(file_name)
    base = re.sub(r"\.so(\.[0-9.]+)?$", "", base)
    return base if base.startswith("lib") else "lib" + base


def cmake_side(description, library):
    targets = {t["name"]: t for t in description["targets"]}
    if library not in targets:
        raise DriftError(f"the CMake build has no target {library}")
    root = targets[library]
    compiled = [root]  # the library, then the static libraries in it
    shared = set()
    unmapped = []
    seen = set()

    def follow(item):
        # "::@..." marks items linked from another folder; flags are no modules.
        if item in IMPLICIT or item.startswith(("-Wl,", "-z", "::@")):
            return
        if item in seen:
            return
        seen.add(item)
        target = targets.get(item)
        if target is None:
            if os.path.isabs(item) and re.search(r"\.so(\.[0-9.]+)?$", item):
                shared.add(module_name_of_file(item))
            else:
                unmapped.append(item)
            return
        kind = target["type"]
        if kind == "STATIC_LIBRARY" or kind == "OBJECT_LIBRARY":
            compiled.append(target)
            for sub in split_list(target.get("link_libraries", "")):
                follow(sub)
        elif kind == "SHARED_LIBRARY":
            shared.add(module_name_of_file(target["file_name"]))
            for sub in split_list(target.get("interface_link_libraries", "")):
                follow(sub)
        elif kind == "INTERFACE_LIBRARY":
            for sub in split_list(target.get("interface_link_libraries", "")):
                follow(sub)
        else:
            unmapped.append(item)

    link_items = split_list(root.get("link_libraries", ""))
    for item in link_items:
        follow(item)
    if unmapped:
        raise DriftError("no platform module is known for these CMake link items: " + ", ".join(unmapped)
                         + " (teach cmake/check_android_mk.py the module, or IMPLICIT)")

    sources = set()
    for target in compiled:
        for source in split_list(target.get("sources", "")):
            if source.endswith(SOURCE_SUFFIXES):
                sources.add(os.path.realpath(os.path.join(target["source_dir"], source)))
    link_flags = link_items + split_list(root.get("link_options", ""))
    scripts = set()
    for flag in link_flags:
        match = VERSION_SCRIPT.match(flag)
        if match:
            scripts.add(os.path.realpath(os.path.join(root["source_dir"], match.group(1))))
    # The later option wins, as with the linker.
    no_undefined = False
    for flag in link_flags:
        if flag in ("-Wl,--no-undefined", "-Wl,-z,defs"):
            no_undefined = True
        elif flag in ("-Wl,-z,undefs", "-Wl,--allow-shlib-undefined"):
            no_undefined = False
    visibility = {t["name"]: t.get("visibility", "") for t in compiled}
    # The standard as a -std= value: gnu++NN with extensions, c++NN without;
    # no standard set is the compiler's own default.
    standards = {t["name"]: (("gnu++" if t.get("cxx_extensions", "1") == "1" else "c++") + t["cxx_standard"]
                             if t.get("cxx_standard") else None) for t in compiled}
    features = {t["name"]: {name: state is not False for name, state in
                            feature_states(split_list(t.get("compile_options", ""))).items()} for t in compiled}
    inlines = {t["name"]: t.get("inlines_hidden", "0") == "1" for t in compiled}
    return {
        "module": module_name_of_file(root["file_name"]),
        "shared_object": root["type"] == "SHARED_LIBRARY",
        "sources": sources,
        "version_scripts": scripts,
        "no_undefined": no_undefined,
        "visibility": visibility,
        "inlines": inlines,
        "standards": standards,
        "features": features,
        "shared_libraries": shared,
    }


# --- the comparison --------------------------------------------------------

def compare(cmake, android, root_dir):
    problems = []

    def rel(paths):
        return ", ".join(sorted(os.path.relpath(p, root_dir) for p in paths))

    if cmake["shared_object"] and android["class"] != "BUILD_SHARED_LIBRARY":
        problems.append(f"CMake builds a shared library; Android.mk uses {android['class']}")
    missing = cmake["sources"] - android["sources"]
    extra = android["sources"] - cmake["sources"]
    if missing:
        problems.append(f"sources CMake builds that are missing from LOCAL_SRC_FILES: {rel(missing)}")
    if extra:
        problems.append(f"sources in LOCAL_SRC_FILES that CMake does not build: {rel(extra)}")
    if cmake["version_scripts"] != android["version_scripts"]:
        problems.append("version script (export map) differs: CMake links with "
                        f"[{rel(cmake['version_scripts'])}], LOCAL_LDFLAGS has [{rel(android['version_scripts'])}]")
    stale = cmake["version_scripts"] - android["dependencies"]
    if stale:
        problems.append(f"LOCAL_ADDITIONAL_DEPENDENCIES lacks the export map, so a changed map would not relink: {rel(stale)}")
    hidden = {name for name, preset in cmake["visibility"].items() if preset == "hidden"}
    if hidden and len(hidden) != len(cmake["visibility"]):
        problems.append("CMake compiles the module's parts with different visibility: hidden in "
                        + ", ".join(sorted(hidden)) + " only; one Android.mk module cannot")
    elif bool(hidden) != android["hidden"]:
        problems.append(f"-fvisibility=hidden: CMake {'uses' if hidden else 'does not use'} it, "
                        f"LOCAL_CFLAGS/LOCAL_CPPFLAGS {'have' if android['hidden'] else 'lack'} it")
    inlines = {name for name, on in cmake["inlines"].items() if on}
    if inlines and len(inlines) != len(cmake["inlines"]):
        problems.append("CMake hides inline functions in " + ", ".join(sorted(inlines)) + " only")
    elif bool(inlines) != android["inlines_hidden"]:
        problems.append(f"-fvisibility-inlines-hidden: CMake {'uses' if inlines else 'does not use'} it, "
                        f"Android.mk {'has' if android['inlines_hidden'] else 'lacks'} it")
    standards = set(cmake["standards"].values())
    if len(standards) != 1:
        problems.append("CMake compiles the module's parts with different C++ standards: "
                        + ", ".join(f"{name} {std or 'the default'}" for name, std in sorted(cmake["standards"].items()))
                        + "; one Android.mk module cannot")
    else:
        standard = standards.pop()
        if standard != android["standard"]:
            problems.append(f"-std: CMake compiles with {('-std=' + standard) if standard else 'the default'}, "
                            f"LOCAL_CFLAGS/LOCAL_CPPFLAGS have {('-std=' + android['standard']) if android['standard'] else 'none'}")
    for name, (on, off) in FEATURES.items():
        states = {target: f[name] for target, f in cmake["features"].items()}
        if len(set(states.values())) != 1:
            problems.append(f"CMake compiles the module's parts with {name} on in "
                            + ", ".join(sorted(t for t, s in states.items() if s)) + " only; one Android.mk module cannot")
            continue
        enabled = set(states.values()).pop()
        stated = android["features"][name]
        if stated is None:
            problems.append(f"{name}: CMake compiles with {on if enabled else off}, LOCAL_CPPFLAGS states neither "
                            f"{off} nor {on}")
        elif stated != enabled:
            problems.append(f"{name}: CMake compiles with {on if enabled else off}, "
                            f"LOCAL_CFLAGS/LOCAL_CPPFLAGS with {on if stated else off}")
    if cmake["no_undefined"] and android["allow_undefined"]:
        problems.append("CMake links with --no-undefined; Android.mk sets LOCAL_ALLOW_UNDEFINED_SYMBOLS := true")
    if not cmake["no_undefined"] and not android["allow_undefined"]:
        problems.append("CMake allows undefined symbols; Android.mk links with the platform's --no-undefined")
    if cmake["shared_libraries"] != android["shared_libraries"]:
        lack = sorted(cmake["shared_libraries"] - android["shared_libraries"])
        more = sorted(android["shared_libraries"] - cmake["shared_libraries"])
        problems.append(f"LOCAL_SHARED_LIBRARIES differs from what CMake links: missing {lack or 'none'}, "
                        f"not linked by CMake {more or 'none'}")
    if android["static_libraries"]:
        problems.append("Android.mk links static modules, which the CMake build has no counterpart for: "
                        + ", ".join(sorted(android["static_libraries"])))
    return problems


def check(mk_text, mk_dir, description, library):
    cmake = cmake_side(description, library)
    android = android_side(parse_android_mk(mk_text, mk_dir), cmake["module"], mk_dir)
    return cmake, compare(cmake, android, mk_dir)


# --- the self-test ---------------------------------------------------------

def self_test(mk_text, mk_dir, description, library):
    """Each drift, on either side, must be reported with the expected words."""
    cmake, problems = check(mk_text, mk_dir, description, library)
    if problems:
        return ["the unchanged files must agree before drifted copies are tried: " + "; ".join(problems)]
    root = next(t for t in description["targets"] if t["name"] == library)
    static = next((t for t in description["targets"]
                   if t["type"] == "STATIC_LIBRARY" and t["name"] in root["link_libraries"].split(";")), None)

    def mk_with(line):
        # One more assignment just before the module is built.
        marker = "include $(BUILD_SHARED_LIBRARY)"
        if marker not in mk_text:
            raise DriftError("Android.mk has no include $(BUILD_SHARED_LIBRARY)")
        return mk_text.replace(marker, line + "\n" + marker, 1)

    def cmake_with(change):
        changed = copy.deepcopy(description)
        change({t["name"]: t for t in changed["targets"]})
        return changed

    def add_source(target_name, source):
        def change(targets):
            targets[target_name]["sources"] += ";" + source
        return change

    cases = [
        ("a source added to the CMake library", mk_text,
         cmake_with(add_source(library, "jni/AddedLater.cpp")), "missing from LOCAL_SRC_FILES"),
        ("a header added to the CMake library (not compiled)", mk_text,
         cmake_with(add_source(library, "jni/AddedLater.h")), None),
        ("a source in Android.mk that CMake does not build", mk_with("LOCAL_SRC_FILES += session/Gone.cpp"),
         description, "CMake does not build"),
        ("the export map dropped from LOCAL_LDFLAGS", mk_with("LOCAL_LDFLAGS :="), description,
         "version script"),
        ("another export map", mk_with("LOCAL_LDFLAGS := -Wl,--version-script=$(LOCAL_PATH)/jni/other.map"),
         description, "version script"),
        ("the export map not a dependency", mk_with("LOCAL_ADDITIONAL_DEPENDENCIES :="), description,
         "LOCAL_ADDITIONAL_DEPENDENCIES"),
        ("visibility not hidden", mk_with("LOCAL_CFLAGS := -Wall"), description, "-fvisibility=hidden"),
        ("inline functions not hidden", mk_with("LOCAL_CPPFLAGS := -std=gnu++11 -fno-exceptions -fno-rtti"),
         description, "-fvisibility-inlines-hidden"),
        ("another C++ standard in Android.mk",
         mk_with("LOCAL_CPPFLAGS := -std=c++17 -fno-exceptions -fno-rtti -fvisibility-inlines-hidden"),
         description, "-std: CMake compiles with"),
        ("no C++ standard in Android.mk",
         mk_with("LOCAL_CPPFLAGS := -fno-exceptions -fno-rtti -fvisibility-inlines-hidden"), description,
         "-std: CMake compiles with"),
        ("exceptions turned back on in Android.mk", mk_with("LOCAL_CPPFLAGS += -fexceptions"), description,
         "exceptions: CMake compiles with"),
        ("RTTI not turned off in Android.mk",
         mk_with("LOCAL_CPPFLAGS := -std=gnu++11 -fno-exceptions -fvisibility-inlines-hidden"), description,
         "rtti: CMake compiles with"),
        ("another C++ standard in CMake", mk_text,
         cmake_with(lambda t: [t[n].update(cxx_standard="17") for n in t if "cxx_standard" in t[n]]),
         "-std: CMake compiles with"),
        ("exceptions on in CMake", mk_text,
         cmake_with(lambda t: [t[n].update(compile_options=t[n]["compile_options"].replace("-fno-exceptions", ""))
                               for n in t if "compile_options" in t[n]]),
         "exceptions: CMake compiles with"),
        ("undefined symbols allowed", mk_with("LOCAL_ALLOW_UNDEFINED_SYMBOLS := true"), description,
         "--no-undefined"),
        ("a shared library missing", mk_with("LOCAL_SHARED_LIBRARIES := liblog libutils libtranscoder_client"),
         description, "LOCAL_SHARED_LIBRARIES differs"),
        ("a shared library too many", mk_with("LOCAL_SHARED_LIBRARIES += libmedia"), description,
         "LOCAL_SHARED_LIBRARIES differs"),
        ("another module name", mk_with("LOCAL_MODULE := libRAV27_other"), description, "expected one module"),
        ("a conditional", mk_with("ifeq ($(TARGET_ARCH),arm)\nendif"), description, "conditionals"),
        ("a CMake link item with no platform module", mk_text,
         cmake_with(lambda t: t[library].update(link_libraries=t[library]["link_libraries"] + ";somethingnew")),
         "no platform module is known"),
        ("the CMake export map changed", mk_text,
         cmake_with(lambda t: t[library].update(link_libraries=t[library]["link_libraries"].replace(
             "exports.map", "other.map"))), "version script"),
    ]
    if static is not None:
        cases.append(("a source added to " + static["name"], mk_text,
                      cmake_with(add_source(static["name"], "session/AddedLater.cpp")),
                      "missing from LOCAL_SRC_FILES"))
    failures = []
    for name, text, build, expected in cases:
        try:
            _, found = check(text, mk_dir, build, library)
        except DriftError as error:
            found = [str(error)]
        if expected is None:
            if found:
                failures.append(f"{name}: reported although nothing drifted: {found}")
        elif not any(expected in problem for problem in found):
            failures.append(f"{name}: not reported (expected '{expected}', got {found or 'nothing'})")
        else:
            print(f"self-test: {name}: reported")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--android-mk", required=True)
    parser.add_argument("--build", required=True, help="the build description JSON")
    parser.add_argument("--library", required=True, help="the CMake target of the library")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()

    mk_dir = os.path.dirname(os.path.realpath(args.android_mk))
    with open(args.android_mk, encoding="utf-8") as f:
        mk_text = f.read()
    with open(args.build, encoding="utf-8") as f:
        description = json.load(f)

    try:
        if args.self_test:
            failures = self_test(mk_text, mk_dir, description, args.library)
            for failure in failures:
                print(f"self-test FAILED: {failure}", file=sys.stderr)
            if failures:
                return 1
            print("self-test: every drift was reported")
            return 0
        cmake, problems = check(mk_text, mk_dir, description, args.library)
    except DriftError as error:
        print(f"Android.mk drift: {error}", file=sys.stderr)
        return 1
    for problem in problems:
        print(f"Android.mk drift: {problem}", file=sys.stderr)
    if problems:
        print(f"{args.android_mk} no longer matches the CMake build; update it (or the check)", file=sys.stderr)
        return 1
    print(f"Android.mk matches the CMake build: {len(cmake['sources'])} sources, "
          f"{len(cmake['version_scripts'])} export map, shared libraries {' '.join(sorted(cmake['shared_libraries']))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
