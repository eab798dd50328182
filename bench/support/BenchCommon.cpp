/*
 * Holds the plumbing the benchmark binaries run on: a scratch folder, a repeatable byte pattern, a
 * reporter that keeps the runs, and the printing of result rows. benchmarkMain ties them together:
 * it mutes the log, publishes the folder through dir, registers and runs the benchmarks, then
 * passes the reporter to the summary. The summary can then ask for a median or minimum by
 * benchmark name. NaN stands for "no value" throughout: the lookups return it, fixed prints it as
 * n/a and verdict as not measured.
 */
#include "BenchCommon.h"

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include <android/log.h>

namespace oku_bench {

void silenceLog() {
    __android_log_set_minimum_priority(ANDROID_LOG_SILENT);
}

ScratchDir::ScratchDir() {
    const char* base = getenv("OKU_BENCH_DIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/rav27-bench-XXXXXX";
    // mkdtemp writes the generated name over the trailing X's, so it needs a writable,
    // null-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    mPath = buf.data();
}

// Goes one level deep: unlink does not remove directories and rmdir needs an empty one, so
// benchmarks should create plain files only.
ScratchDir::~ScratchDir() {
    DIR* dir = opendir(mPath.c_str());
    if (dir != nullptr) {
        while (struct dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            unlink(path(entry->d_name).c_str());
        }
        closedir(dir);
    }
    rmdir(mPath.c_str());
}

// Mount points in /proc/self/mountinfo escape space, tab, newline and
// backslash as three octal digits.
static std::string unescapeMount(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            // "\040" is read as octal 40, which is 32, a space; the loop then skips the three
            // digits.
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string ScratchDir::fileSystem() const {
    char resolved[PATH_MAX];
    // The mount table lists resolved paths, so a symbolic link in the base folder has to be
    // followed before comparing.
    if (realpath(mPath.c_str(), resolved) == nullptr) return "unknown";
    const std::string dir = resolved;
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    std::string type = "unknown";
    size_t longest = 0;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field;
        fields >> id >> parent >> device >> root >> point;
        point = unescapeMount(point);
        // The number of optional fields varies, so read up to the lone "-" to find the type.
        while (fields >> field && field != "-") {
        }
        std::string fsType;
        fields >> fsType;
        // The slash test keeps a mount at /tmp from claiming /tmp2/x. Of the mounts that match,
        // the longest wins: for /dev/shm/x, /dev/shm beats /dev and /.
        const bool under = dir == point || point == "/" ||
                           (dir.compare(0, point.size(), point) == 0 && dir[point.size()] == '/');
        // The last of equal mount points is the one on top.
        if (under && point.size() >= longest && !fsType.empty()) {
            longest = point.size();
            type = fsType;
        }
    }
    return type;
}

void fillPattern(void* data, size_t length, int index) {
    auto* bytes = static_cast<unsigned char*>(data);
    // Byte 10 of buffer 3 is (310 + 21) & 0xFF = 75; the index shifts the sequence, so
    // neighbouring buffers differ.
    for (size_t i = 0; i < length; i++) bytes[i] = static_cast<unsigned char>((i * 31 + index * 7) & 0xFF);
}

void KeepingReporter::ReportRuns(const std::vector<Run>& runs) {
    mRuns.insert(mRuns.end(), runs.begin(), runs.end());
    ConsoleReporter::ReportRuns(runs);
}

static double valueOf(const benchmark::BenchmarkReporter::Run& run, const std::string& counter) {
    if (counter == "real_time") return run.GetAdjustedRealTime();
    auto it = run.counters.find(counter);
    // A missing counter gives NaN rather than 0, which would pass for a measurement.
    return it == run.counters.end() ? std::numeric_limits<double>::quiet_NaN() : it->second.value;
}

double KeepingReporter::median(const std::string& name, const std::string& counter) const {
    std::vector<double> values;
    for (const Run& run : mRuns) {
        if (run.run_name.function_name != name || run.error_occurred) continue;
        if (run.run_type == Run::RT_Aggregate) {
            // With repetitions the library reports its own median, which is used as it stands; the
            // other aggregates are skipped so they don't mix with the samples.
            if (run.aggregate_name == "median") return valueOf(run, counter);
            continue;
        }
        values.push_back(valueOf(run, counter));
    }
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // Sorted values 1, 2, 4, 9 give (2 + 4) / 2 = 3.
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double KeepingReporter::minimum(const std::string& name, const std::string& counter) const {
    double least = std::numeric_limits<double>::quiet_NaN();
    for (const Run& run : mRuns) {
        if (run.run_name.function_name != name || run.error_occurred || run.run_type == Run::RT_Aggregate) continue;
        const double v = valueOf(run, counter);
        // The first value replaces the initial NaN; a later NaN compares false and is passed over.
        if (std::isnan(least) || v < least) least = v;
    }
    return least;
}

void printRows(const std::string& title, const std::vector<Row>& rows) {
    std::cout << "\n=== RESULTS " << title << " ===\n";
    for (const Row& r : rows) {
        std::cout << "| " << r.measure << " | " << r.value << " | " << r.goal << " | " << r.verdict << " |\n";
    }
    std::cout << "=== END RESULTS ===\n" << std::flush;
}

std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return "n/a";
    char buf[64];
    snprintf(buf, sizeof(buf), "%.*f", decimals, value);
    return buf;
}

std::string verdict(double value, double goal, bool atLeast) {
    // NaN fails both comparisons, so without this test an absent value would read as MISSED.
    if (std::isnan(value)) return "not measured";
    return (atLeast ? value >= goal : value <= goal) ? "met" : "MISSED";
}

int benchmarkMain(int argc, char** argv, ScratchDir*& dir, void (*registerAll)(),
                  void (*printSummary)(const KeepingReporter&)) {
    silenceLog();
    ScratchDir scratch;
    dir = &scratch;
    // Runs after dir is set, so registration can already use the folder.
    registerAll();
    benchmark::Initialize(&argc, argv);
    // Initialize has taken out the flags it knows; whatever is left over is an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary(reporter);
    benchmark::Shutdown();
    dir = nullptr;
    return 0;
}

}  // namespace oku_bench
