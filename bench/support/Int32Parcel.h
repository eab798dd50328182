#ifndef OKU_BENCH_INT32_PARCEL_H
#define OKU_BENCH_INT32_PARCEL_H

// A parameter's value as setParameter takes it. Header-only: the drivers
// built against another revision's client include it too.

#include <stdint.h>

#include <binder/Parcel.h>

inline android::Parcel int32Parcel(int32_t value) {
    android::Parcel p;
    p.writeInt32(value);
    p.setDataPosition(0);
    return p;
}

#endif
