// A transcoder service that cannot start: missing, not executable, gone
// before it said it was ready (an exit, a signal), or alive and silent. The
// client logs one line naming the path and how it ended, makes no engine,
// and keeps the cause for the application; the session's start then
// answers TC_ERROR_MEDIA, as for a source it cannot use. The services here
// are small scripts, so the test needs no FFmpeg.

#include <gtest/gtest.h>

#include <android/log.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Transcoder.h>

#include "FakeJni.h"
#include "TestFiles.h"
#include "Watchdog.h"
#include "engine/Engine.h"
#include "remote/RemoteEngine.h"

namespace oku_test {
namespace {

using namespace android;
using android::transcoder_client::Engine;
using android::transcoder_client::EngineHost;
using android::transcoder_client::RemoteEngine;
using Ms = std::chrono::milliseconds;

#define JNI(name) Java_com_oku_transcode_Transcoder_##name

constexpr const char* kClientTag = "OKU-TRANSCODER";

// The client's own lines (the session's tag is left to LogCapture).
std::mutex gLock;
std::vector<std::string> gClientLines;

void capture(const struct __android_logger_data* data, const char* message) {
    if (data->tag == nullptr || strcmp(data->tag, kClientTag) != 0 || data->priority != ANDROID_LOG_ERROR) return;
    std::lock_guard<std::mutex> guard(gLock);
    gClientLines.push_back(message);
}

std::vector<std::string> clientLines() {
    std::lock_guard<std::mutex> guard(gLock);
    return gClientLines;
}

// Every Transcoder starts the service the test names, and records whether
// an engine came of it.
struct Launcher {
    std::string path;
    int launched = 0;
    int engines = 0;

    static std::unique_ptr<Engine> make(EngineHost& host, void* cookie) {
        Launcher* self = static_cast<Launcher*>(cookie);
        std::unique_ptr<Engine> engine = RemoteEngine::launch(host, self->path);
        self->launched++;
        self->engines += engine != nullptr;
        return engine;
    }
};

void writeScript(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ASSERT_EQ(0, chmod(path.c_str(), mode));
}

// A service that says it is ready, then reads requests until the client
// goes, answering none (enough to tell that a start succeeded).
constexpr const char* kReadyService =
    "#!/usr/bin/env python3\n"
    "import socket, struct\n"
    "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET, 0, 3)\n"
    "s.send(struct.pack('=IIiiiIqqII', 105, 0, 0, 0, 0, 0, 0, 0, 0, 0))\n"
    "while s.recv(65536):\n"
    "    pass\n";

class ServiceStart : public ::testing::Test {
protected:
    void SetUp() override {
        __android_log_set_logger(&capture);
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
        {
            std::lock_guard<std::mutex> guard(gLock);
            gClientLines.clear();
        }
        android::transcoder_client::setEngineFactory(&Launcher::make, &launcher);
        android::transcoder_client::setServiceCallBound(Ms(10000));
    }
    void TearDown() override {
        android::transcoder_client::setEngineFactory(nullptr, nullptr);
        android::transcoder_client::setServiceCallBound(Ms(10000));
    }

    // A session through the exported functions, as the JVM drives it:
    // create, setParam with a real source, start.
    int startSession() {
        FakeString src{scratch.path("source.mp4")};
        FakeString dest{scratch.path("out.ts")};
        std::ofstream(src.value) << "not looked at: the service is needed first";
        int started = -100;
        returnsInTime("create, setParam, start, release", [&] {
            EXPECT_EQ(0, JNI(create)(jni.env(), nullptr));
            EXPECT_EQ(0, JNI(setParam)(jni.env(), nullptr, 0, 640, 480, 2000000, jni.string(&src), jni.string(&dest)));
            started = JNI(start)(jni.env(), nullptr);
            EXPECT_EQ(0, JNI(release)(jni.env(), nullptr));
        }, std::chrono::seconds(30));
        return started;
    }

    ScratchDir scratch;
    FakeJni jni;
    Launcher launcher;
};

// "(pid 4242)" as "(pid N)", so that a line compares whole.
std::string withoutPid(const std::string& text) {
    const std::string mark = "(pid ";
    const size_t at = text.find(mark);
    if (at == std::string::npos) return text;
    size_t end = at + mark.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') end++;
    if (end == at + mark.size() || end >= text.size() || text[end] != ')') return text;
    return text.substr(0, at) + mark + "N" + text.substr(end);
}

struct Case {
    const char* name;
    const char* script;  // nullptr: no file at all
    mode_t mode;
    const char* ending;  // what follows the path in the line
};

// The path comes first, then how it ended; a pid where the service ran.
const Case kCases[] = {
    {"missing", nullptr, 0, ": No such file or directory"},
    {"not-executable", "#!/bin/sh\nexit 0\n", 0644, ": Permission denied"},
    {"exits-127", "#!/bin/sh\nexit 127\n", 0755, " (pid N) exited with status 127"},
    {"exits-0", "#!/bin/sh\nexit 0\n", 0755, " (pid N) exited with status 0"},
    {"segfaults", "#!/bin/sh\nkill -SEGV $$\n", 0755, " (pid N) ended by signal 11 (Segmentation fault)"},
    {"aborts", "#!/bin/sh\nkill -ABRT $$\n", 0755, " (pid N) ended by signal 6 (Aborted)"},
};

TEST_F(ServiceStart, EachWayOfNotStartingIsOneLineAndTheStartIsRefused) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        launcher = Launcher();
        launcher.path = scratch.path(std::string("oku-transcoderd-") + c.name);
        if (c.script != nullptr) writeScript(launcher.path, c.script, c.mode);
        {
            std::lock_guard<std::mutex> guard(gLock);
            gClientLines.clear();
        }

        EXPECT_EQ(4, startSession()) << "start answers TC_ERROR_MEDIA";
        EXPECT_EQ(1, launcher.launched);
        EXPECT_EQ(0, launcher.engines);

        const std::string detail = android::transcoder_client::lastServiceStartFailure();
        EXPECT_EQ(launcher.path + c.ending, withoutPid(detail));
        const std::vector<std::string> lines = clientLines();
        ASSERT_EQ(1u, lines.size()) << "one line of the client's, at error priority";
        EXPECT_EQ("transcoder service could not start: " + detail, lines[0]);
    }
}

TEST_F(ServiceStart, ASilentServiceIsEndedAtTheBound) {
    launcher.path = scratch.path("oku-transcoderd-silent");
    const std::string pidFile = scratch.path("silent.pid");
    writeScript(launcher.path, "#!/bin/sh\necho $$ > " + pidFile + "\nexec sleep 600\n", 0755);
    android::transcoder_client::setServiceCallBound(Ms(300));

    EXPECT_EQ(4, startSession());
    EXPECT_EQ(launcher.path + " (pid N) was not ready within 300 ms; ended",
              withoutPid(android::transcoder_client::lastServiceStartFailure()));
    EXPECT_EQ(1u, clientLines().size());

    // Ended, and reaped by the client: the pid names no process of ours.
    int pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(Ms(5));
    EXPECT_NE(0, kill(pid, 0)) << "the silent service " << pid << " is still there";
}

TEST_F(ServiceStart, AServiceThatStartsClearsTheEarlierFailure) {
    launcher.path = scratch.path("oku-transcoderd-gone");
    writeScript(launcher.path, "#!/bin/sh\nexit 127\n", 0755);
    sp<Transcoder> failed = new Transcoder();
    EXPECT_EQ(0, launcher.engines);
    EXPECT_NE("", android::transcoder_client::lastServiceStartFailure());
    failed.clear();

    launcher.path = scratch.path("oku-transcoderd-ready");
    writeScript(launcher.path, kReadyService, 0755);
    sp<Transcoder> ready = new Transcoder();
    EXPECT_EQ(2, launcher.launched);
    EXPECT_EQ(1, launcher.engines) << clientLines().size() << " client lines";
    EXPECT_EQ("", android::transcoder_client::lastServiceStartFailure());
    ready.clear();  // the service sees the end of its socket and exits
    EXPECT_EQ(1u, clientLines().size()) << "only the first service's line";
}

}  // namespace
}  // namespace oku_test
