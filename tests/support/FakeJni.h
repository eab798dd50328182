#ifndef OKU_TEST_FAKE_JNI_H
#define OKU_TEST_FAKE_JNI_H

#include <jni.h>

#include "TranscoderJni.h"

#include <string>
#include <vector>

namespace oku_test {

// A JNI environment with the two functions the bridge uses. A jstring is a
// FakeString; every get and release is recorded in order.
struct FakeString {
    std::string value;
};

class FakeJni {
public:
    FakeJni();
    JNIEnv* env() { return &mEnv; }
    jstring string(FakeString* s) { return reinterpret_cast<jstring>(s); }

    struct Event {
        bool get;  // GetStringUTFChars, else ReleaseStringUTFChars
        std::string value;
        bool operator==(const Event& o) const { return get == o.get && value == o.value; }
    };
    std::vector<Event> events() const;
    void clear();
    int outstanding() const;  // strings obtained and not given back

private:
    JNINativeInterface_ mFunctions;
    JNIEnv mEnv;
};

}  // namespace oku_test

#endif
