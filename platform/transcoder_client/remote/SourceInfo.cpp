/*
 * Packs a source's description into a flat run of bytes and reads it back. Writer and Reader are
 * cursors over a fixed buffer that check the room before each copy. The format has no field tags,
 * so encodeSourceInfo() and decode() must name the same fields in the same order and with the same
 * widths. Decoding also checks lengths, counts and ranges, and refuses the whole answer at the
 * first value that does not fit.
 */
#include "remote/SourceInfo.h"

#include <string.h>

#include <new>

namespace android {
namespace transcoder_client {

namespace {

// Each figure a little-endian-or-not machine word (both ends are the same
// build), each text a 16-bit length and printable ASCII bytes.
class Writer {
public:
    Writer(uint8_t* out, size_t capacity) : mOut(out), mCapacity(capacity) {}
    template <typename T>
    void put(T value) { bytes(&value, sizeof(value)); }
    void text(const std::string& s) {
        put(static_cast<uint16_t>(s.size()));
        bytes(s.data(), s.size());
    }
    bool ok() const { return mOk; }
    size_t used() const { return mUsed; }

private:
    void bytes(const void* p, size_t n) {
        // mUsed never passes mCapacity, so the subtraction cannot wrap. With 8 of 10 bytes used, 4
        // more fail. The failure sticks: later, smaller fields are dropped too, which keeps a gap
        // out of the output, and the caller need only ask ok() once at the end.
        if (!mOk || n > mCapacity - mUsed) {
            mOk = false;
            return;
        }
        memcpy(mOut + mUsed, p, n);
        mUsed += n;
    }
    uint8_t* mOut;
    size_t mCapacity;
    size_t mUsed = 0;
    bool mOk = true;
};

class Reader {
public:
    Reader(const uint8_t* data, size_t bytes) : mData(data), mBytes(bytes) {}
    template <typename T>
    bool get(T* value) { return take(value, sizeof(*value)); }
    bool text(std::string* s, size_t maxBytes) {
        uint16_t length = 0;
        // The length is checked against the field's limit and the bytes left before a character is
        // read. "eng" takes 5 bytes, 2 for the length and 3 for the text.
        if (!get(&length) || length > maxBytes || length > mBytes - mAt) return false;
        for (size_t i = 0; i < length; i++) {
            const uint8_t c = mData[mAt + i];
            // Refuses control characters, NUL and anything from 0x7f up, before *s is touched.
            if (c < 0x20 || c > 0x7e) return false;
        }
        s->assign(reinterpret_cast<const char*>(mData + mAt), length);
        mAt += length;
        return true;
    }
    bool atEnd() const { return mAt == mBytes; }

private:
    bool take(void* p, size_t n) {
        if (n > mBytes - mAt) return false;
        memcpy(p, mData + mAt, n);
        mAt += n;
        return true;
    }
    const uint8_t* mData;
    size_t mBytes;
    size_t mAt = 0;
};

bool within(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

// What a stream's figures may be: no picture is wider than 64 K, no sound
// has more than 255 channels or a rate above 10 MHz.
constexpr int32_t kMaxSide = 65536;
constexpr int32_t kMaxChannels = 255;
constexpr int32_t kMaxSampleRate = 10000000;
constexpr int32_t kMaxRatio = 1 << 30;

// Ratios must be wholly known or wholly absent: 16:9 and 0:0 pass, 16:0 does not. A rotation of 90
// passes, while 45 and 360 fail. Only a subtitle stream may have a subtitle form.
bool plausible(const StreamInfo& s) {
    const bool ratioKnown = s.rateNum > 0 && s.rateDen > 0;
    const bool aspectKnown = s.aspectNum > 0 && s.aspectDen > 0;
    return within(s.kind, StreamInfo::kVideo, StreamInfo::kOther) && within(s.width, 0, kMaxSide) &&
           within(s.height, 0, kMaxSide) && s.rotation % 90 == 0 && within(s.rotation, 0, 270) &&
           (aspectKnown || (s.aspectNum == 0 && s.aspectDen == 0)) && within(s.aspectNum, 0, kMaxRatio) &&
           within(s.aspectDen, 0, kMaxRatio) && (ratioKnown || (s.rateNum == 0 && s.rateDen == 0)) &&
           within(s.rateNum, 0, kMaxRatio) && within(s.rateDen, 0, kMaxRatio) &&
           within(s.fieldOrder, StreamInfo::kFieldsUnknown, StreamInfo::kBottomFirst) &&
           within(s.channels, 0, kMaxChannels) && within(s.sampleRate, 0, kMaxSampleRate) &&
           within(s.subtitleForm, StreamInfo::kFormNone, StreamInfo::kFormPictures) &&
           (s.kind == StreamInfo::kSubtitle || s.subtitleForm == StreamInfo::kFormNone);
}

}  // namespace

// The limits on names and streams are not checked here but in decode(): 65 streams are written if
// they fit, then refused by the reader. A field added here needs its read at the same place there.
bool encodeSourceInfo(const SourceInfo& info, uint8_t* out, size_t capacity, size_t* bytes) {
    Writer w(out, capacity);
    w.put(info.durationUs);
    w.text(info.container);
    w.put(static_cast<uint32_t>(info.streams.size()));
    for (const StreamInfo& s : info.streams) {
        w.put(s.kind);
        w.text(s.codec);
        w.put(s.width);
        w.put(s.height);
        w.put(s.rotation);
        w.put(s.aspectNum);
        w.put(s.aspectDen);
        w.put(s.rateNum);
        w.put(s.rateDen);
        w.put(s.fieldOrder);
        w.put(s.channels);
        w.put(s.sampleRate);
        w.text(s.language);
        w.put(static_cast<uint8_t>(s.isDefault ? 1 : 0));
        w.put(s.subtitleForm);
        w.put(static_cast<uint8_t>(s.isForced ? 1 : 0));
        w.text(s.title);
    }
    *bytes = w.used();
    // When this is false, *bytes counts only what was written before the first field that did not
    // fit.
    return w.ok();
}

namespace {

bool decode(const uint8_t* data, size_t bytes, SourceInfo* info) {
    Reader r(data, bytes);
    uint32_t count = 0;
    // -1 is the unknown duration, so -2 and below are refused. The count is checked before the
    // vector is sized by it, which bounds the allocation to kMaxProbeStreams entries.
    if (!r.get(&info->durationUs) || info->durationUs < -1 || !r.text(&info->container, kMaxProbeNameBytes) ||
        !r.get(&count) || count > kMaxProbeStreams) {
        return false;
    }
    info->streams.assign(count, StreamInfo());
    for (StreamInfo& s : info->streams) {
        // Read as bytes and not straight into the bools, where a value other than 0 or 1 would be
        // undefined behaviour.
        uint8_t isDefault = 0;
        uint8_t isForced = 0;
        if (!r.get(&s.kind) || !r.text(&s.codec, kMaxProbeNameBytes) || !r.get(&s.width) || !r.get(&s.height) ||
            !r.get(&s.rotation) || !r.get(&s.aspectNum) || !r.get(&s.aspectDen) || !r.get(&s.rateNum) ||
            !r.get(&s.rateDen) || !r.get(&s.fieldOrder) || !r.get(&s.channels) || !r.get(&s.sampleRate) ||
            !r.text(&s.language, kMaxProbeLanguageBytes) || !r.get(&isDefault) || isDefault > 1 ||
            !r.get(&s.subtitleForm) || !r.get(&isForced) || isForced > 1 || !r.text(&s.title, kMaxProbeTitleBytes) ||
            !plausible(s)) {
            return false;
        }
        s.isDefault = isDefault == 1;
        s.isForced = isForced == 1;
    }
    // Bytes left over after the last stream make the answer invalid.
    return r.atEnd();
}

}  // namespace

// Running out of memory counts as a failed decode, so std::bad_alloc does not reach the caller.
bool decodeSourceInfo(const uint8_t* data, size_t bytes, SourceInfo* info) {
    try {
        return decode(data, bytes, info);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace transcoder_client
}  // namespace android
