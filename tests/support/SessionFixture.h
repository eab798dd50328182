/*
 * Brings a session to the stage a test needs: started() builds on configured(), which builds on
 * created(). Tests then play the client's part by passing parcels to notify() on their own thread,
 * and check the outcome through fields(), the captured log or the destination file. The delivery
 * helpers and fields() use session without a null check, so one of the stage methods must run
 * first.
 */
#ifndef OKU_TEST_SESSION_FIXTURE_H
#define OKU_TEST_SESSION_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Inspector.h"
#include "LogCapture.h"
#include "MTRS.h"
#include "ScriptedEngine.h"
#include "TestFiles.h"

namespace oku_test {

using android::MTRS;
using android::MTRSInspector;
using android::Parcel;
using android::sp;
using android::scripted::Call;
using android::scripted::Delivery;
using android::scripted::Note;
using android::scripted::Op;
using android::scripted::Script;

constexpr long long kEstimate = 1000000;

// A session driven by the scripted client, in a scratch folder, with its log
// captured.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::install();
        LogCapture::clear();
        script = Script::install();
        script->setEstimate(kEstimate);
        dest = dir.path("out.ts");
        src = dir.path("in.mp4");
    }
    void TearDown() override {
        // Released before the script is uninstalled, so that a session whose last reference this
        // is ends while the script is still in place.
        session.clear();
        Script::uninstall();
    }

    // A new session, created.
    sp<MTRS> created() {
        // Replaces the fixture's reference to any earlier session.
        session = new MTRS();
        EXPECT_EQ(android::TC_OK, session->create());
        return session;
    }
    // Created and given parameters (1280 x 720, the default bitrate).
    sp<MTRS> configured() {
        created();
        EXPECT_EQ(android::TC_OK, session->setParam(0, 1280, 720, 4194304, src.c_str(), dest.c_str()));
        return session;
    }
    // Started: start answered and MEDIA_TRANSCODER_STARTED handled.
    sp<MTRS> started() {
        configured();
        EXPECT_EQ(android::TC_OK, session->start());
        // Sent directly on this thread, so the state check below needs no wait.
        session->notify(android::MEDIA_TRANSCODER_STARTED, 0, nullptr);
        EXPECT_EQ(android::TC_STATE_STARTED, fields().state);
        return session;
    }

    MTRSInspector::Fields fields() { return MTRSInspector::read(*session); }

    // Delivers output buffer `index` holding `bytes`, on the test's thread.
    void deliver(int index, const std::vector<uint8_t>& bytes) {
        sp<android::IMemory> buffer = MTRSInspector::buffer(*session, index);
        // A failed ASSERT leaves only deliver(), not the test that called it.
        ASSERT_NE(nullptr, buffer.get());
        // The bytes must fit the buffer, as no size is compared here. An empty vector may have a
        // null data(), so the copy is skipped.
        if (!bytes.empty()) memcpy(buffer->pointer(), bytes.data(), bytes.size());
        deliverRaw(index, static_cast<int>(bytes.size()));
    }
    // Sends the notice without touching any buffer, so a test can pass an index or length that
    // matches no real data.
    void deliverRaw(int index, int length) {
        Parcel p;
        p.writeInt32(index);
        p.writeInt32(length);
        // Writing leaves the position at the end; without this the receiver would find nothing to
        // read.
        p.setDataPosition(0);
        session->notify(android::MEDIA_TRANSCODER_INFO, android::MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER, &p);
    }
    void error(int ext1, int reason) {
        Parcel p;
        p.writeInt32(reason);
        p.setDataPosition(0);
        session->notify(android::MEDIA_TRANSCODER_ERROR, ext1, &p);
    }

    ScratchDir dir;
    std::string dest;
    std::string src;
    std::shared_ptr<Script> script;
    sp<MTRS> session;
};

}  // namespace oku_test

#endif
