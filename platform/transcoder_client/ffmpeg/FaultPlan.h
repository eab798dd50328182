#ifndef OKU_FFMPEG_FAULT_PLAN_H
#define OKU_FFMPEG_FAULT_PLAN_H

namespace android {
namespace transcoder_client {

// A failure on purpose, so that an application can try its error handling
// against the real library: OKU_TRANSCODER_FAULT=<point>:<subcode>:<reason>
// with <point> one of
//   start     the error comes in place of MEDIA_TRANSCODER_STARTED
//   open      right after MEDIA_TRANSCODER_STARTED, where the codecs open
//   after:<n> once <n> output buffers have been posted
// and <subcode>, <reason> the ext1 and the int32 of the MEDIA_TRANSCODER_ERROR;
// or, to try how the end of the service itself is met,
//   crash:after:<n>             the service aborts once <n> buffers have
//                               been posted
//   forbidden:after:<n>         it then opens a file for writing, which its
//                               confinement must answer by ending it
//   forbidden:<call>:after:<n>  the same with another call out of its
//                               confinement, <call> one of
//     kill       SIGKILL to its parent, the application
//     fchmod     the source's mode made 0777, through its descriptor
//     ftruncate  its stderr cut to 0 bytes
//     utimensat  the source's times set to now, by a path
//     prlimit    the parent's largest file cut to 4 KiB
//     stat       a path looked at (the source's)
struct FaultPlan {
    enum class Point { None, Start, Open, AfterBuffers, CrashAfter, ForbiddenAfter };
    enum class Call { Open, Kill, Fchmod, Ftruncate, Utimensat, Prlimit, Stat };

    Point point = Point::None;
    long long afterBuffers = 0;
    int subcode = 0;
    int reason = 0;
    Call forbidden = Call::Open;  // with ForbiddenAfter

    static constexpr const char* kVariable = "OKU_TRANSCODER_FAULT";

    // No fault when the text is null, empty or malformed.
    static FaultPlan parse(const char* text);
    static FaultPlan fromEnvironment();
    bool endsService() const { return point == Point::CrashAfter || point == Point::ForbiddenAfter; }
    // Makes the forbidden call; when it comes back (the confinement let it
    // through, or it failed) logs what it answered.
    void makeForbiddenCall() const;
};

}  // namespace transcoder_client
}  // namespace android

#endif
