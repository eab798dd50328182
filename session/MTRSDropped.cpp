// Sessions the application has dropped while they were started: they end
// themselves once their transcoding has ended, and give way to a new start
// on the file they write.

#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "MTRS.h"
#include "SessionLog.h"

namespace android {

namespace {

// Dropped sessions whose ending has not run yet. Weak: the list must not
// keep a session alive.
std::mutex sDroppedLock;
std::vector<wp<MTRS> >* sDropped = nullptr;

bool remember(const wp<MTRS>& session) {
    std::lock_guard<std::mutex> guard(sDroppedLock);
    if (sDropped == nullptr) sDropped = new (std::nothrow) std::vector<wp<MTRS> >();
    if (sDropped == nullptr) return false;
    try {
        sDropped->push_back(session);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void forget(const MTRS* session) {
    std::lock_guard<std::mutex> guard(sDroppedLock);
    if (sDropped == nullptr) return;
    sDropped->erase(std::remove_if(sDropped->begin(), sDropped->end(),
                                   [session](const wp<MTRS>& w) { return w.unsafe_get() == session; }),
                    sDropped->end());
}

// Strong references to the dropped sessions still alive; the entries of
// sessions that have gone meanwhile are pruned. The references go with no
// lock held: one may be the last.
std::vector<sp<MTRS> > droppedSessions() {
    std::vector<sp<MTRS> > alive;
    std::lock_guard<std::mutex> guard(sDroppedLock);
    if (sDropped == nullptr) return alive;
    try {
        alive.reserve(sDropped->size());
    } catch (const std::bad_alloc&) {
        return alive;
    }
    for (auto it = sDropped->begin(); it != sDropped->end();) {
        sp<MTRS> s = it->promote();
        if (s == nullptr) {
            it = sDropped->erase(it);
            continue;
        }
        alive.push_back(std::move(s));  // within the capacity reserved
        ++it;
    }
    return alive;
}

}  // namespace

void MTRS::detach() {
    bool ended;
    {
        std::lock_guard<std::mutex> op(mOpLock);
        std::lock_guard<std::mutex> guard(mLock);
        // A released session has let go of its client already.
        if (!mCreated || mTranscoder == nullptr) return;
        mDropped = true;
        ended = mCompleted;
        LOGV("release( ) : the session goes on until its transcoding ends (state=%d)", mState);
    }
    if (ended || !remember(wp<MTRS>(this))) {
        endDropped();
    }
}

// Called from inside a notification: the ending calls into the client and
// lets go of it, which is not done on the client's own call stack.
void MTRS::scheduleEndOfDropped() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mEndingDropped) return;
    }
    sp<MTRS> self(this);
    try {
        std::thread([self] { self->endDropped(); }).detach();
    } catch (const std::system_error&) {
        // Not ended here: this may be inside one of the session's own
        // operations, whose lock the ending needs.
        LOGE("release( ) : unable to end the transcoding of a dropped session");
    }
}

void MTRS::endDropped() {
    bool started;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (!mDropped || mEndingDropped) return;
        mEndingDropped = true;
        started = mState == TC_STATE_STARTED;
    }
    forget(this);
    LOGV("release( ) : the transcoding of a dropped session has ended, releasing it");
    if (started) stop();
    release();
    // Buffers and pool go too: the client may keep its listener (this
    // session) for a while yet.
    std::lock_guard<std::mutex> guard(mLock);
    releasePool_l();
}

bool MTRS::writes(uint64_t device, uint64_t inode) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mFile == nullptr || mEndingDropped) return false;
    struct stat st;
    return fstat(fileno(mFile), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// Only a session the application still holds ends others: a dropped one
// (started by a call that held it from before the drop) ending another
// could meet that other ending it, each holding its own operation lock.
void MTRS::endDroppedWriting(const char* path) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mDropped) return;
    }
    struct stat dest;
    if (stat(path, &dest) != 0) return;
    for (const sp<MTRS>& dropped : droppedSessions()) {
        if (dropped.get() == this || !dropped->writes(dest.st_dev, dest.st_ino)) continue;
        LOGW("start( ) : %s is still written by a released session; its transcoding is ended first", path);
        dropped->endDropped();
    }
}

}  // namespace android
