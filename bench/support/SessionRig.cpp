/*
 * Takes one session through create, setParam, start and the started report, then feeds it
 * notifications on the caller's thread. begin() installs the chosen engine before making the
 * session, and has to succeed before restart(), deliver() or fail() is used. Buffers are filled
 * once per start, so a delivery passes on just an index and a length.
 */
#include "SessionRig.h"

#include <stdio.h>

#include "BenchCommon.h"
#include "BenchEngine.h"
#include "ScriptedEngine.h"

namespace oku_bench {

using android::MTRS;
using android::sp;

SessionRig::SessionRig(EngineKind kind, const std::string& src, const std::string& dest)
    : mKind(kind), mSrc(src), mDest(dest) {
    // Written once here, so that deliver() builds no parcel: number 3 reads as 3, then the full
    // buffer size.
    for (int i = 0; i < android::kOutputBufferCount; i++) {
        mParcels[i].writeInt32(i);
        mParcels[i].writeInt32(android::kOutputBufferBytes);
    }
}

SessionRig::~SessionRig() { end(); }

bool SessionRig::begin() {
    if (mKind == EngineKind::Scripted) {
        mScript = android::scripted::Script::install();
        mScript->setEstimate(kEstimateBytes);
    } else {
        mControl = &BenchEngineControl::install(kEstimateBytes);
    }
    mSession = new MTRS();
    // A failure from here on leaves mSession set, so end() still releases it and uninstalls the
    // engine.
    if (mSession->create() != android::TC_OK) return false;
    if (mSession->setParam(0, 640, 480, 2000000, mSrc.c_str(), mDest.c_str()) != android::TC_OK) return false;
    return startAndFill();
}

bool SessionRig::startAndFill() {
    if (mSession->start() != android::TC_OK) return false;
    mSession->notify(android::MEDIA_TRANSCODER_STARTED, 0, nullptr);
    // Fetched after every start, because a restart brings a fresh pool.
    const android::Vector<sp<android::IMemory> > buffers =
        mScript != nullptr ? mScript->buffers() : mControl->buffers();
    if (buffers.size() != static_cast<size_t>(android::kOutputBufferCount)) return false;
    for (size_t i = 0; i < buffers.size(); i++) {
        fillPattern(buffers[i]->pointer(), android::kOutputBufferBytes, static_cast<int>(i));
    }
    // The script keeps every call; it would grow without bound otherwise.
    if (mScript != nullptr) mScript->clearCalls();
    return true;
}

bool SessionRig::restart() {
    if (mSession->stop() != android::TC_OK) return false;
    return startAndFill();
}

void SessionRig::end() {
    // Makes a second call harmless, such as the destructor's after an explicit end().
    if (mSession == nullptr) return;
    mSession->stop();
    mSession->release();
    mSession.clear();
    if (mKind == EngineKind::Scripted) {
        android::scripted::Script::uninstall();
        mScript.reset();
    } else {
        BenchEngineControl::uninstall();
    }
}

const android::Parcel& SessionRig::parcel(int index) {
    // Reading moves the position, so a reused parcel must be rewound. The index is not checked
    // against kOutputBufferCount.
    mParcels[index].setDataPosition(0);
    return mParcels[index];
}

void SessionRig::deliver(int index) {
    const android::Parcel& parcel = this->parcel(index);
    mSession->notify(android::MEDIA_TRANSCODER_INFO, android::MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER, &parcel);
}

void SessionRig::fail(int reason) {
    android::Parcel parcel;
    parcel.writeInt32(reason);
    parcel.setDataPosition(0);
    mSession->notify(android::MEDIA_TRANSCODER_ERROR, android::MEDIA_TRANSCODER_ERROR_UNKNOWN, &parcel);
}

}  // namespace oku_bench
