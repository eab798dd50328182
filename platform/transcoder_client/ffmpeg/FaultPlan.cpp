/*
 * Turns a short colon-separated text into a plan for a deliberate failure, and carries out the
 * forbidden system call such a plan may name. Parsing splits the text, tries the forms that end
 * the service first and the reported errors after them, and yields either a complete plan or one
 * without a fault. The call works on the source's descriptor, the parent process or the service's
 * own files, and its result is logged only if the process outlives it.
 */
#include "FaultPlan.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <android/log.h>

#include "Log.h"

namespace android {
namespace transcoder_client {

namespace {

// Always gives at least one field, so fields[0] exists for any text. Empty fields are kept: "a::b"
// gives "a", "" and "b". For the last field colon is npos, and substr cuts the oversized length at
// the end of the text.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> fields;
    size_t begin = 0;
    for (;;) {
        const size_t colon = text.find(':', begin);
        fields.push_back(text.substr(begin, colon - begin));
        if (colon == std::string::npos) return fields;
        begin = colon + 1;
    }
}

bool toInt(const std::string& field, long long low, long long high, long long* out) {
    // Needed because strtoll reads an empty string as 0 with end at the terminator, which would
    // pass the checks below.
    if (field.empty()) return false;
    // strtoll sets errno on overflow but never clears it, so an older error would otherwise refuse
    // a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = strtoll(field.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    *out = value;
    return true;
}

struct CallName {
    const char* name;
    FaultPlan::Call call;
};

// Open has no entry, being the default of the form without a call name; "forbidden:open:after:3"
// is therefore refused.
const CallName kCalls[] = {
    {"kill", FaultPlan::Call::Kill},           {"fchmod", FaultPlan::Call::Fchmod},
    {"ftruncate", FaultPlan::Call::Ftruncate}, {"utimensat", FaultPlan::Call::Utimensat},
    {"prlimit", FaultPlan::Call::Prlimit},     {"stat", FaultPlan::Call::Stat},
};

const char* nameOf(FaultPlan::Call call) {
    for (const CallName& c : kCalls) {
        if (c.call == call) return c.name;
    }
    return "open";
}

// The application that started the service, noted as the program starts:
// asking later would be a call of its own, which the confinement refuses
// before the forbidden one is tried.
const pid_t kParent = getppid();

// The source, found as a compromised service would: the first regular file
// or FIFO above the client's socket (3), the only descriptors it holds.
int sourceDescriptor() {
    constexpr int kFirstHanded = 4;
    constexpr int kLastLooked = 1023;
    for (int fd = kFirstHanded; fd <= kLastLooked; ++fd) {
        struct stat info;
        // fstat fails on a number that is not open, so gaps between descriptors are passed over.
        if (fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode))) return fd;
    }
    return -1;
}

// Answers the call's result: 0, or a negative errno.
int call(FaultPlan::Call which) {
    const int source = sourceDescriptor();
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", source);
    int rc = -1;
    switch (which) {
        case FaultPlan::Call::Open:
            rc = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            // Closing turns the descriptor number into 0, which the test at the end takes for
            // success.
            if (rc >= 0) rc = ::close(rc);
            break;
        case FaultPlan::Call::Kill:
            rc = kill(kParent, SIGKILL);
            break;
        case FaultPlan::Call::Fchmod:
            rc = fchmod(source, 0777);
            break;
        case FaultPlan::Call::Ftruncate:
            rc = ftruncate(STDERR_FILENO, 0);
            break;
        case FaultPlan::Call::Utimensat:
            rc = utimensat(AT_FDCWD, path, nullptr, 0);
            break;
        case FaultPlan::Call::Prlimit: {
            // Soft and hard limit alike, so an unprivileged parent could not raise it again.
            const struct rlimit small = {4096, 4096};
            rc = prlimit(kParent, RLIMIT_FSIZE, &small, nullptr);
            break;
        }
        case FaultPlan::Call::Stat: {
            struct stat info;
            rc = stat(path, &info);
            break;
        }
    }
    return rc == 0 ? 0 : -errno;
}

}  // namespace

void FaultPlan::makeForbiddenCall() const {
    const int rc = call(forbidden);
    if (forbidden == Call::Open) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: a file was opened for writing, nothing stopped it",
                            kVariable);
        return;
    }
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: the forbidden %s answered %d, the service goes on",
                        kVariable, nameOf(forbidden), rc);
}

// The order of the checks matters only through plan.point: while it is None, no form has matched
// and the text is refused at the end.
FaultPlan FaultPlan::parse(const char* text) {
    FaultPlan plan;
    if (text == nullptr || text[0] == '\0') return plan;
    const std::vector<std::string> fields = split(text);
    size_t next = 1;
    // "crash:after:5" has three fields and gives CrashAfter with afterBuffers 5; no subcode or
    // reason follows, so it returns at once.
    if ((fields[0] == "crash" || fields[0] == "forbidden") && fields.size() == 3 && fields[1] == "after" &&
        toInt(fields[2], 0, LLONG_MAX, &plan.afterBuffers)) {
        plan.point = fields[0] == "crash" ? Point::CrashAfter : Point::ForbiddenAfter;
        return plan;
    }
    if (fields[0] == "forbidden" && fields.size() == 4 && fields[2] == "after" &&
        toInt(fields[3], 0, LLONG_MAX, &plan.afterBuffers)) {
        // An unknown call name leaves point at None and so ends in the warning below.
        for (const CallName& c : kCalls) {
            if (fields[1] != c.name) continue;
            plan.point = Point::ForbiddenAfter;
            plan.forbidden = c.call;
            return plan;
        }
    }
    if (fields[0] == "start") {
        plan.point = Point::Start;
    } else if (fields[0] == "open") {
        plan.point = Point::Open;
    } else if (fields[0] == "after" && fields.size() > 1 &&
               toInt(fields[1], 0, LLONG_MAX, &plan.afterBuffers)) {
        plan.point = Point::AfterBuffers;
        next = 2;
    }
    // next is the index of the subcode: "start:1:-5" has 3 fields with next 1, "after:10:1:-5" has
    // 4 with next 2. Missing or surplus fields fail the size test, which comes before the fields
    // are read.
    long long subcode = 0;
    long long reason = 0;
    if (plan.point == Point::None || fields.size() != next + 2 ||
        !toInt(fields[next], INT_MIN, INT_MAX, &subcode) ||
        !toInt(fields[next + 1], INT_MIN, INT_MAX, &reason)) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag, "%s=\"%s\" not understood, no fault injected",
                            kVariable, text);
        // A fresh plan, since point and afterBuffers may already be set, as with "after:3:x:1".
        return FaultPlan();
    }
    plan.subcode = static_cast<int>(subcode);
    plan.reason = static_cast<int>(reason);
    return plan;
}

FaultPlan FaultPlan::fromEnvironment() { return parse(getenv(kVariable)); }

}  // namespace transcoder_client
}  // namespace android
