// The figures the application polls. They read atomics only and wait for
// nothing: a figure may be one update old, never torn.

#include "MTRS.h"
#include "SessionLog.h"

namespace android {

namespace {

// What an int32_t holds; bionic's <stdint.h> gives C++ its limit macros only
// when __STDC_LIMIT_MACROS asks for them.
const int32_t kInt32Max = 0x7fffffff;
const int32_t kInt32Min = -kInt32Max - 1;

}  // namespace

int MTRS::getProgress() {
    const int progress = mProgress;
    if (mError) {
        LOGV("getProgress, mProgress=%d%%, returning -1", progress);
        return -1;
    }
    if (mCompleted) {
        LOGV("getProgress, mProgress=%d%%, returning 101", progress);
        return 101;
    }
    LOGV("getProgress, mProgress=%d%%", progress);
    return progress;
}

// One and a half times the expected size, plus one marker fill, clamped to
// what an int holds.
int32_t MTRS::getTotalSize() {
    const int64_t expected = mFileSize;
    const double total = static_cast<double>(expected) * 1.5 + static_cast<double>(kMarkerFillBytes);
    int32_t answer;
    if (total >= static_cast<double>(kInt32Max)) {
        answer = kInt32Max;
    } else if (total <= static_cast<double>(kInt32Min)) {
        answer = kInt32Min;
    } else {
        answer = static_cast<int32_t>(total);
    }
    LOGV("getTotalSize, mFileSize=%ld bytes (%lld)", static_cast<long>(answer), static_cast<long long>(expected));
    return answer;
}

int32_t MTRS::getCurOffset() {
    const int64_t current = mFileSizeCurrent;
    const int32_t answer = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(current)));
    LOGV("getCurOffset, mFileSizeCurrent=%ld bytes (%lld)", static_cast<long>(answer),
         static_cast<long long>(current));
    return answer;
}

}  // namespace android
