/*
 * Runs one transcode and keeps what came of it for a test to wait on and examine. EngineRun sets
 * up the client and gives it a Listener; on each notification the Listener stores a Note, and a
 * buffer's bytes, in the shared Record under its lock, wakes the waiters, and only then hands the
 * buffer back and runs the hook. Methods whose names end in _l expect the caller to hold that
 * lock, which is not recursive.
 */
#ifndef OKU_TEST_E2E_ENGINE_RUN_H
#define OKU_TEST_E2E_ENGINE_RUN_H

// A transcoder driven through android::Transcoder as the session drives it,
// that is through its confined service: ten lent buffers, each handed back
// as it arrives, and every notification recorded.

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <Transcoder.h>
#include <binder/MemoryDealer.h>

namespace android {
namespace e2e {

// Divides evenly into 140 packets of 188 bytes.
constexpr int kBufferBytes = 26320;
constexpr int kBufferCount = 10;
constexpr std::chrono::seconds kRunTimeout{60};

struct Note {
    int msg;
    int ext1;
    int32_t a;  // buffer index, or error reason
    int32_t b;  // buffer length
};

inline bool isBuffer(const Note& n) { return n.msg == MEDIA_TRANSCODER_INFO && n.ext1 == MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER; }

// Shared between a test and its listener, so that it outlives the listener
// (whose last reference goes on the client's thread).
struct Record {
    std::mutex lock;
    std::condition_variable cond;
    std::vector<Note> notes;
    std::string bytes;                 // what the delivered buffers held, in order
    std::set<int> held;                // delivered and not handed back
    bool filledHeld = false;           // a buffer came that we still held
    bool listenerGone = false;
    // False leaves each delivered index in held until the test erases it and calls
    // onBufferAvailable itself.
    bool autoReturn = true;
    sp<Transcoder> transcoder;
    Vector<sp<IMemory> > buffers;
    std::function<void(const Note&)> hook;  // runs inside notify, on the client's thread

    // pred runs with the lock held, so it must use count_l or ended_l; count would lock again and
    // deadlock. The answer is pred's last value, so false means that the time ran out.
    template <typename Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds timeout = kRunTimeout) {
        std::unique_lock<std::mutex> guard(lock);
        return cond.wait_for(guard, timeout, [&] { return pred(); });
    }
    size_t count_l(int msg, int ext1 = -1) const {
        size_t n = 0;
        for (const Note& note : notes) n += note.msg == msg && (ext1 < 0 || note.ext1 == ext1);
        return n;
    }
    size_t count(int msg, int ext1 = -1) {
        std::lock_guard<std::mutex> guard(lock);
        return count_l(msg, ext1);
    }
    bool waitCount(int msg, int ext1, size_t n, std::chrono::milliseconds timeout = kRunTimeout) {
        return waitFor([&] { return count_l(msg, ext1) >= n; }, timeout);
    }
    bool ended_l() const { return count_l(MEDIA_TRANSCODER_COMPLETE) > 0 || count_l(MEDIA_TRANSCODER_ERROR) > 0; }
};

class Listener : public TranscoderListener {
public:
    explicit Listener(std::shared_ptr<Record> record) : mRecord(std::move(record)) {}
    ~Listener() override {
        std::lock_guard<std::mutex> guard(mRecord->lock);
        mRecord->listenerGone = true;
        mRecord->cond.notify_all();
    }

    void notify(int msg, int ext1, const Parcel* obj) override {
        Note note{msg, ext1, 0, 0};
        if (obj != nullptr) {
            note.a = obj->readInt32();
            note.b = obj->readInt32();
        }
        sp<Transcoder> transcoder;
        bool giveBack = false;
        std::function<void(const Note&)> hook;
        {
            std::lock_guard<std::mutex> guard(mRecord->lock);
            if (isBuffer(note)) {
                // Looked at before the insert: an index still in held means that the buffer was
                // filled without having been handed back.
                if (mRecord->held.count(note.a) != 0) mRecord->filledHeld = true;
                const auto* data = static_cast<const char*>(mRecord->buffers[note.a]->pointer());
                // Copied now, because the engine may fill the buffer again once it is handed back.
                mRecord->bytes.append(data, note.b);
                mRecord->held.insert(note.a);
                giveBack = mRecord->autoReturn;
                // Taken out before onBufferAvailable is called; otherwise a quick refill would
                // look like a write into a held buffer.
                if (giveBack) mRecord->held.erase(note.a);
            }
            mRecord->notes.push_back(note);
            transcoder = mRecord->transcoder;
            hook = mRecord->hook;
        }
        mRecord->cond.notify_all();
        if (giveBack && transcoder != nullptr) transcoder->onBufferAvailable(note.a);
        // Called without the lock, so that the hook can take it, wait on the Record, or stop and
        // reset the transcoder.
        if (hook) hook(note);
    }

private:
    std::shared_ptr<Record> mRecord;
};

inline Parcel int32Parcel(int32_t value) {
    Parcel p;
    p.writeInt32(value);
    // Back to the start, or the reader would begin after the value.
    p.setDataPosition(0);
    return p;
}

// Sets a transcoder up the way the session does and starts it.
class EngineRun {
public:
    EngineRun() : record(std::make_shared<Record>()) {
        transcoder = new Transcoder();
        record->transcoder = transcoder;
    }
    ~EngineRun() {
        if (transcoder != nullptr) {
            transcoder->stop();
            transcoder->reset();
        }
        // Taken only after stop and reset, since a notification still under way needs this lock.
        // The Record shares ownership of the transcoder, so its reference has to go too.
        std::lock_guard<std::mutex> guard(record->lock);
        record->transcoder.clear();
    }

    // Stops at the first step that fails and returns its status; 0 means ready for start.
    int prepare(const std::string& source, int resolution = 9, int bitrate = 1000000) {
        int status = transcoder->setInputMedia(source.c_str());
        if (status != 0) return status;
        dealer = new MemoryDealer(size_t{kBufferBytes} * kBufferCount);
        Vector<sp<IMemory> > buffers;
        for (int i = 0; i < kBufferCount; ++i) buffers.add(dealer->allocate(kBufferBytes));
        {
            std::lock_guard<std::mutex> guard(record->lock);
            // Stored before the listener is set, since notify looks a buffer up here by its index.
            record->buffers = buffers;
        }
        if ((status = transcoder->setOutputMedia(buffers)) != 0) return status;
        for (int i = 0; i < kBufferCount; ++i) {
            if ((status = transcoder->onBufferAvailable(i)) != 0) return status;
        }
        if ((status = transcoder->setParameter(KEY_PARAMETER_VIDEOTRACK_ASPECTRATIO, int32Parcel(1))) != 0 ||
            (status = transcoder->setParameter(KEY_PARAMETER_VIDEOTRACK_RESOLUTION, int32Parcel(resolution))) != 0 ||
            (status = transcoder->setParameter(KEY_PARAMETER_VIDEOTRACK_BITRATE, int32Parcel(bitrate))) != 0) {
            return status;
        }
        return transcoder->setListener(new Listener(record));
    }

    int prepareAndStart(const std::string& source, int resolution = 9, int bitrate = 1000000) {
        const int status = prepare(source, resolution, bitrate);
        return status != 0 ? status : transcoder->start();
    }

    // True on an error as well as on completion; the notes tell which it was.
    bool waitEnd() { return record->waitFor([&] { return record->ended_l(); }); }

    std::vector<Note> buffers() {
        std::lock_guard<std::mutex> guard(record->lock);
        std::vector<Note> out;
        for (const Note& n : record->notes) {
            if (isBuffer(n)) out.push_back(n);
        }
        return out;
    }

    std::shared_ptr<Record> record;
    sp<Transcoder> transcoder;
    sp<MemoryDealer> dealer;
};

}  // namespace e2e
}  // namespace android

#endif
