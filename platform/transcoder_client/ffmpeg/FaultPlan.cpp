#include "FaultPlan.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <string>
#include <vector>

#include <android/log.h>

#include "Log.h"

namespace android {
namespace transcoder_client {

namespace {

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
    if (field.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long value = strtoll(field.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    *out = value;
    return true;
}

}  // namespace

FaultPlan FaultPlan::parse(const char* text) {
    FaultPlan plan;
    if (text == nullptr || text[0] == '\0') return plan;
    const std::vector<std::string> fields = split(text);
    size_t next = 1;
    if ((fields[0] == "crash" || fields[0] == "forbidden") && fields.size() == 3 && fields[1] == "after" &&
        toInt(fields[2], 0, LLONG_MAX, &plan.afterBuffers)) {
        plan.point = fields[0] == "crash" ? Point::CrashAfter : Point::ForbiddenAfter;
        return plan;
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
    long long subcode = 0;
    long long reason = 0;
    if (plan.point == Point::None || fields.size() != next + 2 ||
        !toInt(fields[next], INT_MIN, INT_MAX, &subcode) ||
        !toInt(fields[next + 1], INT_MIN, INT_MAX, &reason)) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag, "%s=\"%s\" not understood, no fault injected",
                            kVariable, text);
        return FaultPlan();
    }
    plan.subcode = static_cast<int>(subcode);
    plan.reason = static_cast<int>(reason);
    return plan;
}

FaultPlan FaultPlan::fromEnvironment() { return parse(getenv(kVariable)); }

}  // namespace transcoder_client
}  // namespace android
