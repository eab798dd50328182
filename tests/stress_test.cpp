// Several application threads call random operations through the exported
// functions while the scripted client streams buffers and random
// notifications from its own thread. Afterwards every session and client is
// gone, no descriptor is left open, and every output file holds only whole
// delivered buffers in delivery order and marker packets.

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "FakeJni.h"
#include "LogCapture.h"
#include "MTRS.h"
#include "ScriptedEngine.h"
#include "TestFiles.h"
#include "Watchdog.h"

namespace oku_test {
namespace {

using namespace android;
using android::scripted::Delivery;
using android::scripted::Note;
using android::scripted::Op;
using android::scripted::Script;
using android::scripted::Transport;

#define JNI(name) Java_com_oku_transcode_Transcoder_##name

// A data packet names its buffer's delivery number, its place in the buffer
// and the number of seeks the client had seen when it filled it.
struct PacketTag {
    uint32_t seq;
    uint32_t index;
    uint32_t epoch;
};
constexpr uint8_t kDataSignature[4] = {0x47, 0x00, 0x44, 0x41};

void fillBuffer(uint8_t* out, uint32_t seq, uint32_t epoch) {
    for (uint32_t p = 0; p < kOutputBufferPackets; p++) {
        uint8_t* packet = out + p * kTSPacketBytes;
        memset(packet, static_cast<int>(seq & 0x7F), kTSPacketBytes);
        memcpy(packet, kDataSignature, 4);
        const PacketTag tag{seq, p, epoch};
        memcpy(packet + 4, &tag, sizeof(tag));
    }
}

bool isMarker(const uint8_t* packet) {
    static const uint8_t head[8] = {0x47, 0x1F, 0xFF, 0x10, 0x54, 0x43, 0x01, 0x00};
    return memcmp(packet, head, 8) == 0;
}

// Empty string when the file obeys the rules, else what is wrong.
std::string checkOutput(const std::vector<uint8_t>& bytes) {
    if (bytes.size() % kTSPacketBytes != 0) return "not whole packets: " + std::to_string(bytes.size());
    bool haveLast = false;
    PacketTag last{};
    for (size_t off = 0; off < bytes.size(); off += kTSPacketBytes) {
        const uint8_t* packet = bytes.data() + off;
        if (isMarker(packet)) {
            if (haveLast && last.index != kOutputBufferPackets - 1) return "buffer cut short at " + std::to_string(off);
            continue;
        }
        if (memcmp(packet, kDataSignature, 4) != 0) {
            char head[3 * 12 + 1] = "";
            for (int i = 0; i < 12; ++i) snprintf(head + 3 * i, 4, " %02x", packet[i]);
            return "foreign bytes at " + std::to_string(off) + " of " + std::to_string(bytes.size()) + ":" + head;
        }
        PacketTag tag;
        memcpy(&tag, packet + 4, sizeof(tag));
        if (!haveLast || last.index == kOutputBufferPackets - 1) {
            if (tag.index != 0) return "buffer starts in its middle at " + std::to_string(off);
            if (haveLast && tag.seq <= last.seq)
                return "buffers out of order at " + std::to_string(off) + " (" + std::to_string(last.seq) + " then " +
                       std::to_string(tag.seq) + ")";
            if (haveLast && tag.epoch < last.epoch) return "data of an earlier position at " + std::to_string(off);
        } else if (tag.seq != last.seq || tag.index != last.index + 1) {
            return "buffer interrupted at " + std::to_string(off);
        }
        last = tag;
        haveLast = true;
    }
    if (haveLast && last.index != kOutputBufferPackets - 1) return "last buffer cut short";
    return "";
}

// How the client answers seeks that come close together: one completion
// per seek, or one for several.
enum class SeekAnswers { PerSeek, Coalesced };

void randomOperationsAgainstAStreamingClient(SeekAnswers answers, Transport transport = Transport::InProcess) {
    LogCapture::install();
    __android_log_set_minimum_priority(getenv("STRESS_LOG") ? ANDROID_LOG_VERBOSE : ANDROID_LOG_ERROR);
    ScratchDir dir;
    FakeJni jni;
    const std::set<OpenFile> filesBefore = openFiles();
    {
        auto script = Script::install(transport);
        script->setEstimate(2000000);
        script->setDropsStaleBuffers(true);
        script->onCall(Op::Start, Note::plain(MEDIA_TRANSCODER_STARTED), Delivery::Async);
        if (answers == SeekAnswers::PerSeek) {
            script->onCall(Op::SeekTo, Note::plain(MEDIA_TRANSCODER_SEEK_COMPLETE), Delivery::Async);
        } else {
            script->setCoalescesSeeks(true);
        }

        std::atomic<bool> done{false};
        std::atomic<int> pathCounter{0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);

        std::thread streamer([&] {
            std::mt19937 rng(7);
            uint32_t seq = 1;
            std::vector<uint8_t> bytes(kOutputBufferBytes);
            while (!done) {
                // Every seek asked since the last turn gets one completion.
                if (answers == SeekAnswers::Coalesced) script->completeSeeks();
                const int index = script->takeAvailableBuffer(std::chrono::milliseconds(2));
                const int roll = static_cast<int>(rng() % 100);
                if (index >= 0) {
                    fillBuffer(bytes.data(), seq++, static_cast<uint32_t>(script->countCalls(Op::SeekTo)));
                    script->postBuffer(index, bytes.data(), kOutputBufferBytes);
                }
                if (roll == 0) script->post(Note::plain(MEDIA_TRANSCODER_COMPLETE));
                // After an error report the client produces nothing more
                // until it is set up again.
                if (roll == 1) {
                    script->post(Note::error(rng() % 3 == 0 ? MEDIA_TRANSCODER_ERROR_SERVER_DIED : 1, -4013));
                    script->stopLending();
                }
                if (roll == 2) script->post(Note::plain(MEDIA_TRANSCODER_BUFFERING_UPDATE, 1));
                if (roll == 3) {
                    script->post(Note::error(MEDIA_TRANSCODER_START_FAIL, -4011));
                    script->stopLending();
                }
                // A buffer the client does not hold: none of the ten.
                if (roll == 4) script->post(Note::outputBuffer(rng() % 2 ? 10 + static_cast<int>(rng() % 5) : -1, 188));
                if (roll == 5) script->post(Note::plain(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_BUFFER_UNDERRUN));
            }
        });

        std::vector<std::thread> apps;
        for (int t = 0; t < 4; t++) {
            apps.emplace_back([&, t] {
                std::mt19937 rng(100 + t);
                JNIEnv* env = jni.env();
                while (std::chrono::steady_clock::now() < deadline) {
                    switch (rng() % 12) {
                        case 0:
                            JNI(create)(env, nullptr);
                            break;
                        case 1: {
                            FakeString src{"in.mp4"};
                            FakeString dest{dir.path("out-" + std::to_string(pathCounter++) + ".ts")};
                            const int bitrate = rng() % 8 == 0 ? 1 : 2000000;
                            JNI(setParam)(env, nullptr, 0, 640, 480, bitrate, jni.string(&src), jni.string(&dest));
                            break;
                        }
                        case 2:
                        case 3:
                            JNI(start)(env, nullptr);
                            break;
                        case 4:
                            JNI(stop)(env, nullptr);
                            break;
                        case 5:
                        case 6:
                            JNI(seek)(env, nullptr, static_cast<int>(rng() % 60000) - 10, static_cast<jlong>(rng()));
                            break;
                        case 7:
                            if (rng() % 4 == 0) JNI(release)(env, nullptr);
                            break;
                        default:
                            JNI(getTranscodingPercent)(env, nullptr);
                            JNI(getTranscodingTotalSize)(env, nullptr);
                            JNI(getTranscodingCurOffset)(env, nullptr);
                            break;
                    }
                }
            });
        }
        returnsInTime(
            "application threads", [&] {
                for (auto& a : apps) a.join();
            },
            std::chrono::seconds(60));
        done = true;
        streamer.join();
        returnsInTime("the last stop and release", [&] {
            JNI(stop)(jni.env(), nullptr);
            JNI(release)(jni.env(), nullptr);
        });
        // Sessions dropped while started live on for their clients until
        // those let go of them.
        script->releaseAllListeners();
        returnsInTime("every client's end", [&] {
            while (script->enginesAlive() != 0) std::this_thread::yield();
        });
        EXPECT_GT(script->countCalls(Op::Start), 0u);
        EXPECT_GT(script->countCalls(Op::OnBufferAvailable), 0u);
        Script::uninstall();
    }
    // Clients end on their own threads; behind the service protocol a
    // client's socket closes once its service thread is joined, just after
    // the engine itself is gone.
    // A descriptor left open for good shows as a hang, with the list.
    const auto bound = std::chrono::steady_clock::now() + oku_test::kHangTimeout;
    std::set<OpenFile> left = openedSince(filesBefore, dir.path());
    while (!left.empty() && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        left = openedSince(filesBefore, dir.path());
    }
    std::string named;
    for (const OpenFile& f : left) named += f.target + "\n";
    EXPECT_TRUE(left.empty()) << "a socket, pool or file was left open:\n" << named;

    int checked = 0;
    for (const std::string& path : listFiles(dir.path())) {
        EXPECT_EQ("", checkOutput(readFile(path))) << path;
        checked++;
    }
    EXPECT_GT(checked, 0);
    if (const char* logPath = getenv("STRESS_LOG")) {
        FILE* f = fopen(logPath, "w");
        for (const Line& l : LogCapture::lines()) fprintf(f, "%d %s\n", l.priority, l.text.c_str());
        fclose(f);
    }
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

TEST(Stress, RandomOperationsAgainstAStreamingClient) { randomOperationsAgainstAStreamingClient(SeekAnswers::PerSeek); }

TEST(Stress, RandomOperationsAgainstAClientThatCoalescesSeeks) {
    randomOperationsAgainstAStreamingClient(SeekAnswers::Coalesced);
}

// The same client behind the service protocol: requests and answers over a
// socket pair, notifications and queue operations in the order the service
// makes them, the buffers written through a second mapping of the pool.
TEST(Stress, RandomOperationsAgainstAClientBehindTheServiceProtocol) {
    randomOperationsAgainstAStreamingClient(SeekAnswers::PerSeek, Transport::Service);
}

TEST(Stress, OutputCheckCatchesWhatItMust) {
    std::vector<uint8_t> a(kOutputBufferBytes), b(kOutputBufferBytes);
    fillBuffer(a.data(), 1, 0);
    fillBuffer(b.data(), 2, 1);
    std::vector<uint8_t> ok = a;
    ok.insert(ok.end(), b.begin(), b.end());
    const auto fill = markerFill(-6010);
    ok.insert(ok.end(), fill.begin(), fill.end());
    EXPECT_EQ("", checkOutput(ok));
    std::vector<uint8_t> swapped = b;
    swapped.insert(swapped.end(), a.begin(), a.end());
    EXPECT_NE("", checkOutput(swapped));
    // Made whole at once: GCC 12 at -O3 takes an insert after a short
    // first part for a write out of bounds.
    std::vector<uint8_t> cut(188 * 3 + b.size());
    std::copy(a.begin(), a.begin() + 188 * 3, cut.begin());
    std::copy(b.begin(), b.end(), cut.begin() + 188 * 3);
    EXPECT_NE("", checkOutput(cut));
    std::vector<uint8_t> torn = a;
    torn[188 * 5 + 10] = 0;
    torn[188 * 5] = 0;
    EXPECT_NE("", checkOutput(torn));
}

}  // namespace
}  // namespace oku_test
