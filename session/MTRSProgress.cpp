// The figures the application polls. They read atomics only and wait for
// nothing: a figure may be one update old, never torn.

#include <limits>

#include "MTRS.h"
#include "SessionLog.h"

namespace android {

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
    if (total >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        answer = std::numeric_limits<int32_t>::max();
    } else if (total <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        answer = std::numeric_limits<int32_t>::min();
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
