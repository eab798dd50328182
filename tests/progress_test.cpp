// The polled figures: percent, expected total and current size.

#include "SessionFixture.h"

namespace oku_test {
namespace {

using namespace android;

using Progress = SessionTest;

// The flags are weighed before the percent: an error answers -1 even when the run is also
// completed, completion alone answers 101, and with neither flag the stored percent comes back.
TEST_F(Progress, PercentIsMinusOneAfterAnErrorAndOneHundredOneOnceEnded) {
    created();
    struct Row {
        bool error;
        bool completed;
        int answer;
        const char* line;
    };
    // 420 of 1000 would be 42 percent, yet the rows below read 0%: setting the sizes leaves the
    // stored percent alone, and getProgress does not divide anew.
    MTRSInspector::setFigures(*session, 1000, 420);
    session->notify(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_BUFFER_UNDERRUN, nullptr);
    for (const Row& r : {Row{false, false, 0, "getProgress, mProgress=0%"},
                         Row{true, true, -1, "getProgress, mProgress=0%, returning -1"},
                         Row{true, false, -1, "getProgress, mProgress=0%, returning -1"},
                         Row{false, true, 101, "getProgress, mProgress=0%, returning 101"}}) {
        MTRSInspector::setFlags(*session, r.error, r.completed);
        LogCapture::clear();
        EXPECT_EQ(r.answer, session->getProgress());
        EXPECT_EQ(std::vector<Line>{(Line{V, r.line})}, LogCapture::lines());
    }
}

TEST_F(Progress, PercentIsTheLastComputedFigure) {
    started();
    deliver(0, pattern(26320, 1));
    LogCapture::clear();
    EXPECT_EQ(2, session->getProgress());
    EXPECT_EQ(std::vector<Line>{(Line{V, "getProgress, mProgress=2%"})}, LogCapture::lines());
}

struct TotalCase {
    int64_t fileSize;
    int32_t answer;
};

class TotalSize : public SessionTest, public ::testing::WithParamInterface<TotalCase> {};

// A sum beyond int32_t answers 2147483647 and does not wrap. The log gives the clamped answer
// first, then the 64-bit size it came from.
TEST_P(TotalSize, IsOneAndAHalfTimesTheExpectedSizePlusAFillClamped) {
    created();
    MTRSInspector::setFigures(*session, GetParam().fileSize, 0);
    LogCapture::clear();
    EXPECT_EQ(GetParam().answer, session->getTotalSize());
    EXPECT_EQ(std::vector<Line>{(Line{V, "getTotalSize, mFileSize=" + std::to_string(GetParam().answer) + " bytes (" +
                                             std::to_string(GetParam().fileSize) + ")"})},
              LogCapture::lines());
}

// A fraction is dropped: 3 * 1.5 + 102084 = 102088.5 answers 102088. The pair around 1431587708
// sits at the edge: that size gives exactly 2147483646, and one byte more gives 2147483647.5,
// which answers the maximum.
INSTANTIATE_TEST_SUITE_P(Table, TotalSize,
                         ::testing::Values(TotalCase{0, 102084}, TotalCase{1000000, 1602084}, TotalCase{3, 102088},
                                           TotalCase{1431587708, 2147483646}, TotalCase{1431587709, 2147483647},
                                           TotalCase{1LL << 40, 2147483647}, TotalCase{INT64_MAX, 2147483647}));

struct OffsetCase {
    int64_t current;
    int32_t answer;
};

class CurOffset : public SessionTest, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(CurOffset, IsTheLowThirtyTwoBitsSigned) {
    created();
    MTRSInspector::setFigures(*session, 0, GetParam().current);
    LogCapture::clear();
    EXPECT_EQ(GetParam().answer, session->getCurOffset());
    EXPECT_EQ(std::vector<Line>{(Line{V, "getCurOffset, mFileSizeCurrent=" + std::to_string(GetParam().answer) +
                                             " bytes (" + std::to_string(GetParam().current) + ")"})},
              LogCapture::lines());
}

// Unlike the total, this figure wraps: 2147483648 has only the sign bit set in its low half and
// reads as INT32_MIN, 4294967296 has a low half of zero, and one more reads as 1.
INSTANTIATE_TEST_SUITE_P(Table, CurOffset,
                         ::testing::Values(OffsetCase{0, 0}, OffsetCase{2147483647, 2147483647},
                                           OffsetCase{2147483648LL, INT32_MIN}, OffsetCase{4294967296LL, 0},
                                           OffsetCase{4294967297LL, 1}));

TEST_F(Progress, FiguresAtTheMainMomentsOfARun) {
    created();
    EXPECT_EQ(0, session->getProgress());
    EXPECT_EQ(0, session->getCurOffset());
    EXPECT_EQ(102084, session->getTotalSize());

    ASSERT_EQ(TC_OK, session->setParam(0, 640, 480, 2000000, src.c_str(), dest.c_str()));
    ASSERT_EQ(TC_OK, session->start());
    session->notify(MEDIA_TRANSCODER_STARTED, 0, nullptr);
    deliver(0, pattern(26320, 1));
    deliver(1, pattern(26320, 2));
    // The total checked below implies an expected size of 1000000, so 52640 bytes are 5.26
    // percent, cut to 5.
    EXPECT_EQ(5, session->getProgress());
    EXPECT_EQ(52640, session->getCurOffset());
    EXPECT_EQ(1602084, session->getTotalSize());

    ASSERT_EQ(TC_OK, session->seek(0, 0));
    EXPECT_EQ(5, session->getProgress()) << "the last percent until the next buffer";
    EXPECT_EQ(0, session->getCurOffset());
    session->notify(MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr);
    deliver(2, pattern(10000, 3));
    // Counting starts again from zero after the seek: 10000 of 1000000 is 1 percent.
    EXPECT_EQ(1, session->getProgress());
    EXPECT_EQ(10000, session->getCurOffset());

    session->notify(MEDIA_TRANSCODER_COMPLETE, 0, nullptr);
    EXPECT_EQ(101, session->getProgress());
    // Completion adds the fill of 102084 to the 10000 bytes delivered since the seek.
    EXPECT_EQ(112084, session->getCurOffset());
    // The expected size has become the final size, so the total is 112084 * 1.5 + 102084 = 270210.
    EXPECT_EQ(static_cast<int32_t>(112084 * 1.5 + 102084), session->getTotalSize());

    ASSERT_EQ(TC_OK, session->stop());
    // Stopping a completed run resets neither figure.
    EXPECT_EQ(101, session->getProgress());
    EXPECT_EQ(112084, session->getCurOffset());
}

}  // namespace
}  // namespace oku_test
