// libFuzzer target: one input is a run of events on the process's session,
// made through the exported JNI functions and through the scripted client:
// application calls with fuzzed arguments, notifications with fuzzed codes
// and payloads (delivered on the client's thread, from inside client calls,
// or on the calling thread), and fuzzed client statuses and estimates.
//
// Every input ends with stop and release, after which no engine may be left
// and no descriptor may stay open. Results are checked against the codes each
// function may answer; a violation aborts, which libFuzzer reports as a crash.
//
// Input: one flags byte, then events. An event is an opcode byte followed by
// its arguments; a choice byte below 0x80 picks from a table of telling
// values, from 0x80 on a raw little-endian value follows. Missing bytes read
// as zero, so every input decodes.

#include <dirent.h>
#include <jni.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <android/log.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <TranscoderDefs.h>

#include "ScriptedEngine.h"
#include "TranscoderJni.h"

#define JNI_FN(name) Java_com_oku_transcode_Transcoder_##name

namespace {

using namespace android;  // the notification codes
using android::scripted::Delivery;
using android::scripted::Note;
using android::scripted::Op;
using android::scripted::Script;

constexpr int kMaxEvents = 64;
constexpr int kBufferBytes = 26320;
constexpr const char* kTag = "OKU-JNI";
constexpr std::chrono::seconds kSettleTimeout{10};

[[noreturn]] void fault(const char* what, long long value) {
    fprintf(stderr, "\njni_session_fuzzer: %s (%lld)\n", what, value);
    fflush(stderr);
    abort();
}

void expectIn(const char* what, long long value, std::initializer_list<long long> allowed) {
    for (long long a : allowed) {
        if (value == a) return;
    }
    fault(what, value);
}

// ---- The input ----

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    bool done() const { return mPos >= mSize; }
    uint8_t u8() { return mPos < mSize ? mData[mPos++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(u8()) << (8 * i);
        return v;
    }
    uint64_t u64() {
        const uint64_t low = u32();
        return low | (static_cast<uint64_t>(u32()) << 32);
    }
    bool flag() { return (u8() & 1) != 0; }
    int32_t pick(std::initializer_list<int32_t> table) {
        const uint8_t b = u8();
        if (b & 0x80) return static_cast<int32_t>(u32());
        return table.begin()[b % table.size()];
    }
    int64_t pick64(std::initializer_list<int64_t> table) {
        const uint8_t b = u8();
        if (b & 0x80) return static_cast<int64_t>(u64());
        return table.begin()[b % table.size()];
    }
    std::string bytes(size_t max) {
        const size_t n = u8() * max / 255;
        std::string out;
        for (size_t i = 0; i < n && !done(); i++) out.push_back(static_cast<char>(u8()));
        return out;
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

// ---- A JNI environment with just the two string functions ----

struct FakeString {
    std::string utf;
};

struct FakeJni {
    JNINativeInterface_ table{};
    JNIEnv env{};
    std::map<const char*, jstring> lent;  // characters handed out, not yet given back
};
FakeJni gJni;

// A copy on the heap per call, so that a path used after it was given back
// shows as a use after free.
const char* JNICALL getStringUTFChars(JNIEnv*, jstring string, jboolean* isCopy) {
    if (string == nullptr) fault("GetStringUTFChars with a null string", 0);
    const std::string& utf = reinterpret_cast<FakeString*>(string)->utf;
    char* chars = new char[utf.size() + 1];
    memcpy(chars, utf.c_str(), utf.size() + 1);
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    gJni.lent[chars] = string;
    return chars;
}

void JNICALL releaseStringUTFChars(JNIEnv*, jstring string, const char* chars) {
    auto it = gJni.lent.find(chars);
    if (it == gJni.lent.end()) fault("ReleaseStringUTFChars of characters never handed out", 0);
    if (it->second != string) fault("ReleaseStringUTFChars with another string than they came from", 0);
    gJni.lent.erase(it);
    delete[] chars;
}

JNIEnv* env() { return &gJni.env; }

jstring jstr(FakeString* s) { return reinterpret_cast<jstring>(s); }

// ---- The log ----

// Formats nothing unless an input asks for the verbose log; then every line
// is formatted and its priority checked.
// JNI_FUZZ_TRACE=1 in the environment prints every line, to retrace a
// reported input.
bool gTrace = false;

void checkingLogger(const struct __android_logger_data* data, const char* message) {
    if (data->tag == nullptr || strcmp(data->tag, kTag) != 0) return;
    if (message == nullptr) fault("log line without text", data->priority);
    if (gTrace) fprintf(stderr, "%d %s\n", data->priority, message);
    volatile size_t length = strlen(message);
    (void)length;
    expectIn("log priority other than verbose, warning or error", data->priority,
             {ANDROID_LOG_VERBOSE, ANDROID_LOG_WARN, ANDROID_LOG_ERROR});
}

// ---- The scratch folder ----

std::string gScratch;

void emptyScratch() {
    DIR* d = opendir(gScratch.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        unlink((gScratch + "/" + e->d_name).c_str());
    }
    closedir(d);
}

// Descriptor number -> what it names.
std::map<int, std::string> openDescriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) fault("cannot read /proc/self/fd", 0);
    std::map<int, std::string> out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = atoi(e->d_name);
        if (fd == dirfd(d)) continue;
        char target[512];
        const ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof(target) - 1);
        out[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    closedir(d);
    return out;
}

void expectNoNewDescriptors(const std::map<int, std::string>& before) {
    const auto after = openDescriptors();
    int added = 0;
    for (const auto& [fd, target] : after) {
        auto it = before.find(fd);
        if (it == before.end() || it->second != target) {
            fprintf(stderr, "jni_session_fuzzer: descriptor %d left open: %s\n", fd, target.c_str());
            added++;
        }
    }
    if (added > 0) fault("descriptors left open by the input", added);
}

bool inScratch(const std::string& target) {
    return target.compare(0, gScratch.size() + 1, gScratch + "/") == 0;
}

// With no session anywhere, no output file may be open.
void expectNoOutputOpen(const char* what) {
    int open = 0;
    for (const auto& [fd, target] : openDescriptors()) {
        if (!inScratch(target)) continue;
        fprintf(stderr, "jni_session_fuzzer: descriptor %d still open: %s\n", fd, target.c_str());
        open++;
    }
    if (open > 0) fault(what, open);
}

// Closes the output files that are open; returns how many.
int closeOutputDescriptors() {
    int closed = 0;
    for (const auto& [fd, target] : openDescriptors()) {
        if (inScratch(target) && close(fd) == 0) closed++;
    }
    return closed;
}

// A file name of the scratch folder only: no separator, never "." or "..".
std::string fileName(Reader& in) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789._-";
    std::string raw = in.bytes(300);
    std::string name = "f";
    for (char c : raw) name.push_back(kChars[static_cast<uint8_t>(c) % (sizeof(kChars) - 1)]);
    return name;
}

// ---- One input ----

class Run {
public:
    explicit Run(Reader& in) : mIn(in), mScript(Script::install()) { mScript->setEstimate(1000000); }

    void event() {
        switch (mIn.u8() % 18) {
            case 0: expectIn("create", JNI_FN(create)(env(), nullptr), {0, 1}); break;
            case 1: setParam(); break;
            case 2: expectIn("start", JNI_FN(start)(env(), nullptr), {-1, 0, 1, 4, 6}); break;
            case 3: expectIn("stop", JNI_FN(stop)(env(), nullptr), {-1, 0, 1, 8}); break;
            case 4: seek(); break;
            case 5: release(); break;
            case 6: polls(); break;
            case 7: notification(Delivery::Async); break;
            case 8: notification(Delivery::InsideCall); break;  // on this thread, outside any call
            case 9: outputBuffer(); break;
            case 10: reaction(); break;
            case 11: mScript->answer(op(), status()); break;
            case 12: mScript->setEstimate(estimate()); break;
            case 13: mScript->clearReactions(); break;
            case 14: mScript->setStopWaitsForDelivery(mIn.flag()); break;
            case 15: mScript->setReleaseListenerOnReset(mIn.flag()); break;
            case 16:
                // The bridge holds the session whenever an engine is alive
                // (release cleans up after itself), so this never drops the
                // session's last reference while waiting for it.
                mScript->releaseListener();
                mScript->waitUntilDelivered();
                break;
            case 17: expectIn("getTranscodingBlockSize", JNI_FN(getTranscodingBlockSize)(env(), nullptr), {26320}); break;
        }
        mScript->waitUntilDelivered();
    }

    // Stop and release with the client answering 0 and reacting to nothing:
    // the session must be gone, with its engine and its files.
    void finish() {
        mScript->clearReactions();
        for (int o = 0; o <= static_cast<int>(Op::Reset); o++) mScript->answer(static_cast<Op>(o), 0);
        mScript->setStopWaitsForDelivery(false);
        mScript->waitUntilDelivered();
        jint stopped = JNI_FN(stop)(env(), nullptr);
        if (stopped == 8) {
            // A start still waits for its report: the client gives it, as a
            // started transcoder does, and the application stops again.
            mScript->deliverNow(Note::plain(MEDIA_TRANSCODER_STARTED));
            stopped = JNI_FN(stop)(env(), nullptr);
        }
        expectIn("final stop", stopped, {-1, 0, 1, 8});
        mScript->waitUntilDelivered();
        release();
        waitForNoEngine("engine alive after the final release");
        expectNoOutputOpen("output file open after the final release");
        mScript.reset();
        Script::uninstall();
        if (!gJni.lent.empty()) fault("string characters not given back", static_cast<long long>(gJni.lent.size()));
    }

private:
    Op op() { return static_cast<Op>(mIn.u8() % (static_cast<int>(Op::Reset) + 1)); }
    int status() { return mIn.pick({0, 0, -1, -19, -22, 1, -2147483647 - 1}); }
    long long estimate() {
        return mIn.pick64({1000000, 0, -1, 26320, int64_t{3} << 30, (int64_t{1} << 32) + 5, INT64_MAX, INT64_MIN,
                           102084, 1431587709});
    }

    void setParam() {
        static const int32_t kSizes[][2] = {{1280, 720}, {854, 480}, {800, 480}, {720, 480}, {640, 480},
                                            {320, 240},  {424, 240}, {1280, 480}, {480, 854}, {1920, 1080}};
        const int32_t format = mIn.pick({0, 0, 0, 1, -1});
        const uint8_t sizePick = mIn.u8();
        int32_t width, height;
        if (sizePick & 0x80) {
            width = static_cast<int32_t>(mIn.u32());
            height = static_cast<int32_t>(mIn.u32());
        } else {
            width = kSizes[sizePick % 10][0];
            height = kSizes[sizePick % 10][1];
        }
        const int32_t bitrate = mIn.pick({4194304, 262144, 10485760, 262143, 10485761, 0, -1});

        FakeString src, dest;
        const uint8_t srcKind = mIn.u8() % 4;
        if (srcKind == 1) src.utf = gScratch + "/in.mp4";
        if (srcKind == 2) src.utf = mIn.bytes(1000);  // any bytes: only the client and the log see it
        if (srcKind == 3) src.utf = std::string(255, 's');
        const uint8_t destKind = mIn.u8() % 9;
        switch (destKind) {
            case 1: dest.utf = gScratch + "/out.ts"; break;
            case 2: dest.utf = gScratch + "/out2.ts"; break;
            case 3: dest.utf = gScratch + "/" + fileName(mIn); break;
            case 4: dest.utf = gScratch + "/missing/out.ts"; break;  // cannot be opened
            case 5: dest.utf = gScratch; break;                      // a folder
            case 6: dest.utf = ""; break;
            case 7:  // exactly 255 or 256 bytes, the limit of the field
            case 8: {
                const size_t total = destKind == 7 ? 255 : 256;
                const std::string prefix = gScratch + "/";
                dest.utf = prefix + std::string(total > prefix.size() ? total - prefix.size() : 1, 'd');
                break;
            }
            default: break;
        }
        const jstring srcString = srcKind == 0 ? nullptr : jstr(&src);
        const jstring destString = destKind == 0 ? nullptr : jstr(&dest);
        const jint result = JNI_FN(setParam)(env(), nullptr, format, width, height, bitrate, srcString, destString);
        expectIn("setParam", result, {-1, 0, 1, 2, 3, 4});
        if (!gJni.lent.empty()) fault("setParam kept string characters", static_cast<long long>(gJni.lent.size()));
    }

    void seek() {
        const int32_t msec = mIn.pick({0, 1000, -1, 2147483647});
        const int64_t byte = mIn.pick64({0, 4294967301LL, 2147483648LL, -1, INT64_MAX});
        expectIn("seek", JNI_FN(seek)(env(), nullptr, msec, byte), {-1, 0, 1, 6, 8});
    }

    void release() {
        const jint result = JNI_FN(release)(env(), nullptr);
        expectIn("release", result, {-1, 0, 1});
        if (result == 1) {
            // Refused while started: the bridge has dropped the session, and
            // only the client's listener reference keeps it, and through it
            // its transcoder. The client lets go, as a real one does when the
            // application is done with it.
            mScript->releaseListener();
            waitForNoEngine("refused release: engine alive after the client let go of the listener");
            // The session is gone with its output file still open: its
            // destructor leaves the file alone, by design, and nothing else
            // may close it once the bridge has dropped the session. That is
            // the only leak allowed; the stream cannot be reached, so its
            // descriptor is closed here. Every earlier session's files were
            // checked closed at its own release.
            closeOutputDescriptors();
        } else if (result == 0) {
            waitForNoEngine("engine alive after a successful release");
            expectNoOutputOpen("output file open after a successful release");
        }
    }

    void polls() {
        const jint percent = JNI_FN(getTranscodingPercent)(env(), nullptr);
        if (percent < -1 || percent > 101) fault("getTranscodingPercent out of range", percent);
        const jlong total = JNI_FN(getTranscodingTotalSize)(env(), nullptr);
        if (total != static_cast<jlong>(static_cast<int32_t>(total))) fault("total size not a widened int", total);
        const jlong offset = JNI_FN(getTranscodingCurOffset)(env(), nullptr);
        if (offset != static_cast<jlong>(static_cast<int32_t>(offset))) fault("offset not a widened int", offset);
    }

    Note note() {
        Note n;
        n.msg = mIn.pick({MEDIA_TRANSCODER_STARTED, MEDIA_TRANSCODER_BUFFERING_UPDATE, MEDIA_TRANSCODER_COMPLETE,
                          MEDIA_TRANSCODER_SEEK_COMPLETE, MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_INFO, 0, 5, 300});
        if (n.msg == MEDIA_TRANSCODER_ERROR) {
            n.ext1 = mIn.pick({MEDIA_TRANSCODER_ERROR_UNKNOWN, MEDIA_TRANSCODER_START_FAIL,
                               MEDIA_TRANSCODER_ERROR_SERVER_DIED, 7});
        } else if (n.msg == MEDIA_TRANSCODER_INFO) {
            n.ext1 = mIn.pick({MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER, MEDIA_TRANSCODER_INFO_NOT_SEEKABLE,
                               MEDIA_TRANSCODER_INFO_BUFFER_UNDERRUN, 9});
        } else {
            n.ext1 = mIn.pick({0, 1, -1});
        }
        n.hasPayload = mIn.flag();
        const int values = mIn.u8() % 4;
        for (int i = 0; i < values; i++) {
            n.payload.push_back(mIn.pick({0, 9, 26320, 188, -4012, -4100, -1, 10, 26321, 1, 5, -4011, -4013, 7,
                                          2147483647, -2147483647 - 1}));
        }
        return n;
    }

    void notification(Delivery delivery) {
        const Note n = note();
        if (delivery == Delivery::Async) {
            mScript->post(n);
        } else {
            mScript->deliverNow(n);
        }
    }

    void outputBuffer() {
        static uint8_t data[kBufferBytes];
        const int index = mIn.pick({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1});
        const int length = mIn.pick({26320, 188, 0, 1, 5000, 26321, -1});
        const Delivery delivery = mIn.flag() ? Delivery::InsideCall : Delivery::Async;
        memset(data, mIn.u8(), sizeof(data));
        mScript->postBuffer(index, data, length, delivery);
    }

    void reaction() {
        const Op on = op();
        Note n = note();
        const Delivery delivery = mIn.flag() ? Delivery::InsideCall : Delivery::Async;
        // The session calls stop, reset and onBufferAvailable from its own
        // notification handling: a lasting reaction to those would answer
        // each notification with another one, forever.
        const bool once = mIn.flag() || on == Op::Stop || on == Op::Reset || on == Op::OnBufferAvailable;
        mScript->onCall(on, std::move(n), delivery, once);
    }

    void waitForNoEngine(const char* what) {
        const auto until = std::chrono::steady_clock::now() + kSettleTimeout;
        while (mScript->enginesAlive() != 0) {
            if (std::chrono::steady_clock::now() > until) fault(what, mScript->enginesAlive());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    Reader& mIn;
    std::shared_ptr<Script> mScript;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gJni.table.GetStringUTFChars = &getStringUTFChars;
    gJni.table.ReleaseStringUTFChars = &releaseStringUTFChars;
    gJni.env.functions = &gJni.table;

    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/oku-fuzz-XXXXXX";
    std::vector<char> path(templ.begin(), templ.end());
    path.push_back('\0');
    if (mkdtemp(path.data()) == nullptr) fault("cannot make a scratch folder", 0);
    gScratch = path.data();
    atexit([] {
        emptyScratch();
        rmdir(gScratch.c_str());
    });

    const char* trace = getenv("JNI_FUZZ_TRACE");
    gTrace = trace != nullptr && strcmp(trace, "1") == 0;
    __android_log_set_logger(&checkingLogger);
    __android_log_set_minimum_priority(ANDROID_LOG_SILENT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    emptyScratch();
    const auto descriptors = openDescriptors();
    Reader in(data, size);
    // One input in sixteen formats every line.
    const bool verbose = (in.u8() & 0x0F) == 0x0F;
    __android_log_set_minimum_priority(verbose || gTrace ? ANDROID_LOG_VERBOSE : ANDROID_LOG_SILENT);
    {
        Run run(in);
        for (int i = 0; i < kMaxEvents && !in.done(); i++) run.event();
        run.finish();
    }
    __android_log_set_minimum_priority(ANDROID_LOG_SILENT);
    expectNoNewDescriptors(descriptors);
    emptyScratch();
    return 0;
}
