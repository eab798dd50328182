/*
 * Stands in for a JVM's string functions: a function table, zero but for two entries, hands out
 * heap copies of a FakeString's text and takes them back. Gets and releases go into one
 * process-wide list and counter, both guarded by gLock, so separate FakeJni objects share the same
 * record.
 */
#include "FakeJni.h"

#include <string.h>

#include <mutex>

namespace oku_test {

namespace {

std::mutex gLock;
std::vector<FakeJni::Event>* gEvents = new std::vector<FakeJni::Event>;
int gOutstanding = 0;

const char* JNICALL getChars(JNIEnv*, jstring s, jboolean* isCopy) {
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    auto* fake = reinterpret_cast<FakeString*>(s);
    // One byte extra for the terminating null; releaseChars() frees the array with delete[].
    char* copy = new char[fake->value.size() + 1];
    memcpy(copy, fake->value.c_str(), fake->value.size() + 1);
    std::lock_guard<std::mutex> guard(gLock);
    gEvents->push_back({true, fake->value});
    gOutstanding++;
    return copy;
}

void JNICALL releaseChars(JNIEnv*, jstring s, const char* chars) {
    auto* fake = reinterpret_cast<FakeString*>(s);
    {
        std::lock_guard<std::mutex> guard(gLock);
        gEvents->push_back({false, fake->value});
        gOutstanding--;
    }
    delete[] chars;
}

}  // namespace

FakeJni::FakeJni() {
    memset(&mFunctions, 0, sizeof(mFunctions));
    mFunctions.GetStringUTFChars = &getChars;
    mFunctions.ReleaseStringUTFChars = &releaseChars;
    mEnv.functions = &mFunctions;
}

std::vector<FakeJni::Event> FakeJni::events() const {
    std::lock_guard<std::mutex> guard(gLock);
    return *gEvents;
}

// Empties the event list but keeps the outstanding count.
void FakeJni::clear() {
    std::lock_guard<std::mutex> guard(gLock);
    gEvents->clear();
}

int FakeJni::outstanding() const {
    std::lock_guard<std::mutex> guard(gLock);
    return gOutstanding;
}

}  // namespace oku_test
