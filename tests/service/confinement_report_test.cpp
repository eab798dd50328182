// The client's side of a service its confinement stopped: the service names
// the refused call as it ends, and the client logs that once, in its own
// words, then meets the end as the service's death. The service here is one
// of the test's own on a thread of this process, so that it can also send
// what a compromised one could: names that are no call's, reports twice, and
// going on after its report.

#include <gtest/gtest.h>

#include <android/log.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <binder/MemoryDealer.h>
#include <utils/Errors.h>

#include <Transcoder.h>
#include <TranscoderDefs.h>

#include "RecordingListener.h"
#include "engine/Engine.h"
#include "remote/Channel.h"
#include "remote/RemoteEngine.h"

namespace oku_test {
namespace {

using namespace android;
using android::transcoder_client::Channel;
using android::transcoder_client::Engine;
using android::transcoder_client::EngineHost;
using android::transcoder_client::Message;
using android::transcoder_client::RemoteEngine;
namespace wire = android::transcoder_client::wire;

constexpr const char* kClientTag = "OKU-TRANSCODER";
constexpr const char* kLinePrefix = "the transcoder service was stopped by its confinement at ";

std::mutex gLogLock;
std::vector<std::string> gLog;  // "TAG: text" of the client's and the service's lines

void capture(const struct __android_logger_data* data, const char* message) {
    if (data->tag == nullptr || strncmp(data->tag, kClientTag, strlen(kClientTag)) != 0) return;
    std::lock_guard<std::mutex> guard(gLogLock);
    gLog.push_back(std::string(data->tag) + ": " + message);
}

size_t linesWith(const std::string& piece) {
    std::lock_guard<std::mutex> guard(gLogLock);
    size_t n = 0;
    for (const std::string& line : gLog) n += line.find(piece) != std::string::npos ? 1 : 0;
    return n;
}

size_t linesEqualTo(const std::string& whole) {
    std::lock_guard<std::mutex> guard(gLogLock);
    size_t n = 0;
    for (const std::string& line : gLog) n += line == whole ? 1 : 0;
    return n;
}

std::string logText() {
    std::lock_guard<std::mutex> guard(gLogLock);
    std::string text;
    for (const std::string& line : gLog) text += "\n  " + line;
    return text;
}

// What the service says at the client's start: each report in turn, then it
// answers the start and goes on answering as if nothing had happened.
struct Report {
    int32_t nr;
    std::string name;
};

std::vector<Report>* gReports = nullptr;

void serveThenReport(int fd, std::vector<Report> reports) {
    Channel channel(fd);
    Message request;
    while (channel.receive(&request) == 0) {
        if (request.header.kind == wire::kStart) {
            for (const Report& r : reports) {
                wire::Header h;
                h.kind = wire::kConfinementStop;
                h.a0 = r.nr;
                h.payloadBytes = static_cast<uint32_t>(r.name.size());
                channel.send(h, r.name.data());
            }
        }
        wire::Header reply;
        reply.kind = wire::kReply;
        reply.seq = request.header.seq;
        channel.send(reply);
    }
}

std::unique_ptr<Engine> makeReportingEngine(EngineHost& host, void*) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    std::thread service(serveThenReport, ends[1], *gReports);
    return RemoteEngine::connect(host, ends[0], std::move(service));
}

struct Case {
    const char* name;
    std::vector<Report> reports;
    const char* named;  // what the line names
};

class ConfinementReport : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        __android_log_set_logger(&capture);
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
        std::lock_guard<std::mutex> guard(gLogLock);
        gLog.clear();
    }
    void TearDown() override {
        transcoder.clear();
        android::transcoder_client::setEngineFactory(nullptr, nullptr);
        gReports = nullptr;
    }

    std::vector<Report> reports;
    sp<Transcoder> transcoder;
    sp<Recorder> recorder;
};

TEST_P(ConfinementReport, IsLoggedOnceAndMetAsTheServicesDeath) {
    const Case& c = GetParam();
    reports = c.reports;
    gReports = &reports;
    android::transcoder_client::setEngineFactory(&makeReportingEngine, nullptr);
    transcoder = new Transcoder();
    recorder = new Recorder();
    ASSERT_EQ(0, transcoder->setListener(recorder));
    sp<MemoryDealer> dealer = new MemoryDealer(4096, "confinement_report_test");
    Vector<sp<IMemory> > buffers;
    buffers.add(dealer->allocate(188));
    ASSERT_EQ(0, transcoder->setOutputMedia(buffers));
    transcoder->start();  // answered, or DEAD_OBJECT when the report came first
    ASSERT_TRUE(recorder->waitFor(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_SERVER_DIED)) << logText();
    EXPECT_EQ(DEAD_OBJECT, transcoder->start());
    EXPECT_EQ(1u, recorder->count(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_SERVER_DIED));
    const std::string line = std::string(kClientTag) + ": " + kLinePrefix + c.named;
    EXPECT_EQ(1u, linesEqualTo(line)) << "want: " << line << logText();
    EXPECT_EQ(1u, linesWith(kLinePrefix)) << "one line, however often the service says it" << logText();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfinementReport,
    ::testing::Values(
        Case{"named", {{257, "openat"}}, "openat"},
        Case{"digitsAndUnderscores", {{302, "prlimit64"}}, "prlimit64"},
        Case{"unnamed", {{999, ""}}, "system call 999"},
        Case{"notACallsName", {{2, "open at"}}, "system call 2"},
        Case{"upperCase", {{257, "OPENAT"}}, "system call 257"},
        Case{"aForgedLine", {{0, "read\nOKU-TRANSCODER: all is well"}}, "system call 0"},
        Case{"tooLong", {{7, std::string(40, 'a')}}, "system call 7"},
        Case{"saidTwice", {{257, "openat"}, {59, "execve"}}, "openat"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace oku_test
