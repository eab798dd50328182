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
//   crash:after:<n>      the service aborts once <n> buffers have been posted
//   forbidden:after:<n>  it then opens a file for writing, which its
//                        confinement must answer by ending it
struct FaultPlan {
    enum class Point { None, Start, Open, AfterBuffers, CrashAfter, ForbiddenAfter };

    Point point = Point::None;
    long long afterBuffers = 0;
    int subcode = 0;
    int reason = 0;

    static constexpr const char* kVariable = "OKU_TRANSCODER_FAULT";

    // No fault when the text is null, empty or malformed.
    static FaultPlan parse(const char* text);
    static FaultPlan fromEnvironment();
    bool endsService() const { return point == Point::CrashAfter || point == Point::ForbiddenAfter; }
};

}  // namespace transcoder_client
}  // namespace android

#endif
