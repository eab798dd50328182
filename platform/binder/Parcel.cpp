/*
 * Stores 32-bit integers as raw bytes in host order, with one cursor shared by reads and writes,
 * so a reader must rewind after writing.
 */
#include <binder/Parcel.h>

#include <string.h>

#include <new>

namespace android {

int Parcel::writeInt32(int32_t value) {
    const size_t end = mPosition + sizeof(value);
    // A cursor before the end overwrites in place; only the missing bytes are added.
    if (end > mData.size()) {
        // Growing may fail; no exception leaves this call.
        try {
            mData.resize(end);
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    memcpy(mData.data() + mPosition, &value, sizeof(value));
    mPosition = end;
    return 0;
}

int32_t Parcel::readInt32() const {
    int32_t value = 0;
    if (dataAvail() < sizeof(value)) {
        // A partial value counts as none: with 6 bytes, the second read finds 2 left, returns 0
        // and moves the cursor to 6.
        mPosition = mData.size();
        return 0;
    }
    memcpy(&value, mData.data() + mPosition, sizeof(value));
    mPosition += sizeof(value);
    return value;
}

void Parcel::setDataPosition(size_t pos) const {
    mPosition = pos > mData.size() ? mData.size() : pos;
}

int Parcel::setData(const uint8_t* buffer, size_t len) {
    try {
        mData.assign(buffer, buffer + len);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    mPosition = 0;
    return 0;
}

size_t Parcel::dataAvail() const {
    return mPosition < mData.size() ? mData.size() - mPosition : 0;
}

}  // namespace android
