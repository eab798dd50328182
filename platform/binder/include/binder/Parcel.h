#ifndef OKU_BINDER_PARCEL_H
#define OKU_BINDER_PARCEL_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace android {

// A flat container of 32-bit values, written and read in order. Our stand-in
// for the platform's Parcel: only the operations the transcoder interface
// exchanges. Reading past the end answers 0 and never reads out of bounds.
class Parcel {
public:
    Parcel() = default;

    int writeInt32(int32_t value);  // 0, or -1 when memory runs out
    int32_t readInt32() const;

    void setDataPosition(size_t pos) const;
    size_t dataPosition() const { return mPosition; }
    size_t dataSize() const { return mData.size(); }
    size_t dataAvail() const;

    // The raw bytes, for carrying a parcel to another process; setData
    // replaces them (position back to 0), keeping the storage it has.
    const uint8_t* data() const { return mData.data(); }
    int setData(const uint8_t* buffer, size_t len);  // 0, or -1 when memory runs out

private:
    std::vector<uint8_t> mData;
    mutable size_t mPosition = 0;  // read/write cursor, as on the platform
};

}  // namespace android

#endif
