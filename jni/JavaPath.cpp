/*
 * Rewrites each surrogate pair in the VM's string as one 4-byte sequence. The constructor borrows
 * the characters and makes a copy only when a pair may be present, and release() frees the copy
 * and returns the borrowed characters.
 */
#include "JavaPath.h"

#include <string.h>

#include <new>

namespace android {

namespace {

// A 3-byte sequence ED A0..AF xx is a high surrogate, ED B0..BF xx a low one.
bool isSurrogate(const unsigned char* p, unsigned char lowBound, unsigned char highBound) {
    return p[0] == 0xED && p[1] >= lowBound && p[1] <= highBound && (p[2] & 0xC0) == 0x80;
}

unsigned surrogateValue(const unsigned char* p) {
    return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
}

}  // namespace

bool joinSurrogatePairs(const char* in, char* out) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
    unsigned char* q = reinterpret_cast<unsigned char*>(out);
    bool changed = false;
    while (*p != 0) {
        // The bytes are checked in order, so a sequence cut short by the
        // terminator is never read past.
        if (isSurrogate(p, 0xA0, 0xAF) && isSurrogate(p + 3, 0xB0, 0xBF)) {
            // ED A0 BD ED B8 80 gives 0xD83D and 0xDE00, so code is 0x10000 + 0xF400 + 0x200 =
            // 0x1F600, written as F0 9F 98 80.
            const unsigned code = 0x10000u + ((surrogateValue(p) - 0xD800u) << 10) + (surrogateValue(p + 3) - 0xDC00u);
            *q++ = static_cast<unsigned char>(0xF0 | (code >> 18));
            *q++ = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
            *q++ = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            *q++ = static_cast<unsigned char>(0x80 | (code & 0x3F));
            p += 6;
            changed = true;
        } else {
            *q++ = *p++;
        }
    }
    *q = 0;
    return changed;
}

JavaPath::JavaPath(JNIEnv* env, jstring string) : mEnv(env), mString(string) {
    if (string == nullptr) return;
    mChars = env->GetStringUTFChars(string, nullptr);
    // Every surrogate starts with ED, so a string without that byte needs no copy.
    if (mChars == nullptr || strstr(mChars, "\xED") == nullptr) return;
    mPath = new (std::nothrow) char[strlen(mChars) + 1];
    if (mPath == nullptr) {
        // chars() still answers the unjoined characters here, so callers must check failed()
        // first.
        mFailed = true;
        return;
    }
    // ED also starts ordinary characters such as U+D55C; with no pair joined, the copy is dropped.
    if (!joinSurrogatePairs(mChars, mPath)) {
        delete[] mPath;
        mPath = nullptr;
    }
}

// Both pointers end null, so the destructor's call after an explicit one does nothing.
void JavaPath::release() {
    delete[] mPath;
    mPath = nullptr;
    if (mChars != nullptr) mEnv->ReleaseStringUTFChars(mString, mChars);
    mChars = nullptr;
}

}  // namespace android
