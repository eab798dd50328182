// Sessions the application has dropped while they were started: they end
// themselves once their transcoding has ended, and give way to a new start
// on the file they write.

#include <pthread.h>
#include <sys/stat.h>

#include <new>

#include "MTRS.h"
#include "SessionLog.h"

namespace android {

namespace {

// Dropped sessions whose ending has not run yet. Weak: the list must not
// keep a session alive.
Vector<wp<MTRS> >* sDropped = nullptr;

// Its lock is never destroyed: an ending runs on a detached thread, which
// may still take it while the process exits and runs its destructors.
alignas(Mutex) unsigned char sDroppedLockStorage[sizeof(Mutex)];

Mutex& droppedLock() {
    static Mutex* const lock = new (sDroppedLockStorage) Mutex();
    return *lock;
}

bool remember(const wp<MTRS>& session) {
    Mutex::Autolock guard(droppedLock());
    if (sDropped == nullptr) sDropped = new (std::nothrow) Vector<wp<MTRS> >();
    if (sDropped == nullptr) return false;
    return sDropped->add(session) >= 0;
}

void forget(const MTRS* session) {
    Mutex::Autolock guard(droppedLock());
    if (sDropped == nullptr) return;
    for (size_t i = sDropped->size(); i-- > 0;) {
        if ((*sDropped)[i].unsafe_get() == session) sDropped->removeAt(i);
    }
}

// Strong references to the dropped sessions still alive, into `alive`; the
// entries of sessions that have gone meanwhile are pruned. The caller lets
// go of the references with no lock held: one may be the last.
void droppedSessions(Vector<sp<MTRS> >& alive) {
    Mutex::Autolock guard(droppedLock());
    if (sDropped == nullptr || alive.setCapacity(sDropped->size()) < 0) return;
    for (size_t i = 0; i < sDropped->size();) {
        sp<MTRS> s = (*sDropped)[i].promote();
        if (s == nullptr) {
            sDropped->removeAt(i);
            continue;
        }
        alive.add(s);  // within the capacity reserved
        ++i;
    }
}

}  // namespace

void MTRS::detach() {
    bool ended;
    {
        Mutex::Autolock op(mOpLock);
        Mutex::Autolock guard(mLock);
        // A released session has let go of its client already.
        if (!mCreated || mTranscoder == nullptr) return;
        mDropped = true;
        // Calls of threads that held the session from before the drop may
        // have run since its release was refused. One that left it not
        // started (a stop, then a start the client refused, which takes
        // back the end of the run) leaves nothing that would end it later.
        ended = mCompleted || mState != TC_STATE_STARTED;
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
        Mutex::Autolock guard(mLock);
        if (mEndingDropped) return;
    }
    // The thread's own strong reference, let go of when the ending is done.
    sp<MTRS>* self = new (std::nothrow) sp<MTRS>(this);
    bool running = false;
    if (self != nullptr) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        running = pthread_create(&thread, &attr, endDroppedThread, self) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!running) {
        // Not ended here: this may be inside one of the session's own
        // operations, whose lock the ending needs.
        LOGE("release( ) : unable to end the transcoding of a dropped session");
        delete self;
    }
}

void* MTRS::endDroppedThread(void* session) {
    sp<MTRS>* self = static_cast<sp<MTRS>*>(session);
    (*self)->endDropped();
    delete self;
    return nullptr;
}

void MTRS::endDropped() {
    {
        Mutex::Autolock guard(mLock);
        if (!mDropped || mEndingDropped) return;
        mEndingDropped = true;
    }
    forget(this);
    LOGV("release( ) : the transcoding of a dropped session has ended, releasing it");
    // A start under way when the ending began (a call that held the session
    // from before the drop) may have left it started by the time the
    // release runs: stopped then, and released again. No start goes on once
    // mEndingDropped is up, so one more turn is all it takes.
    for (int turn = 0; turn < 2; turn++) {
        bool started;
        {
            Mutex::Autolock guard(mLock);
            started = mState == TC_STATE_STARTED;
        }
        if (started) stop();
        if (release() == TC_OK) break;
    }
    // Buffers and pool go too: the client may keep its listener (this
    // session) for a while yet.
    Mutex::Autolock guard(mLock);
    releasePool_l();
}

bool MTRS::writes(uint64_t device, uint64_t inode) {
    Mutex::Autolock guard(mLock);
    if (mFile == nullptr || mEndingDropped) return false;
    struct stat st;
    return fstat(fileno(mFile), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// Only a session the application still holds ends others: a dropped one
// (started by a call that held it from before the drop) ending another
// could meet that other ending it, each holding its own operation lock.
void MTRS::endDroppedWriting(const char* path) {
    {
        Mutex::Autolock guard(mLock);
        if (mDropped) return;
    }
    struct stat dest;
    if (stat(path, &dest) != 0) return;
    Vector<sp<MTRS> > dropped;
    droppedSessions(dropped);
    for (size_t i = 0; i < dropped.size(); i++) {
        const sp<MTRS>& session = dropped[i];
        if (session.get() == this || !session->writes(dest.st_dev, dest.st_ino)) continue;
        LOGW("start( ) : %s is still written by a released session; its transcoding is ended first", path);
        session->endDropped();
    }
}

}  // namespace android
