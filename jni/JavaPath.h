#ifndef OKU_JAVA_PATH_H
#define OKU_JAVA_PATH_H

#include <jni.h>

namespace android {

// The characters of a Java string as the file system spells them. The VM
// hands out modified UTF-8, which writes a character outside the Basic
// Multilingual Plane as two 3-byte surrogate sequences; those pairs are
// joined into the one 4-byte sequence of standard UTF-8. Everything else
// stays byte for byte. A null string stays a null path.
class JavaPath {
public:
    JavaPath(JNIEnv* env, jstring string);
    ~JavaPath() { release(); }
    // Gives the characters back to the VM; chars() is null afterwards.
    void release();
    const char* chars() const { return mPath != nullptr ? mPath : mChars; }
    // The conversion needed memory that could not be had.
    bool failed() const { return mFailed; }

private:
    JavaPath(const JavaPath&) = delete;
    JavaPath& operator=(const JavaPath&) = delete;

    JNIEnv* mEnv;
    jstring mString;
    const char* mChars = nullptr;  // the VM's
    char* mPath = nullptr;         // ours, when a pair was joined
    bool mFailed = false;
};

// Writes the standard UTF-8 of modified UTF-8 `in` to `out`, which has room
// for strlen(in) + 1 bytes (joining makes nothing longer). Answers whether
// anything changed.
bool joinSurrogatePairs(const char* in, char* out);

}  // namespace android

#endif
