// The output parameters: checks in order, partial updates, paths.

#include "SessionFixture.h"

namespace oku_test {
namespace {

using namespace android;

using Params = SessionTest;

// The values are logged as they come in, before they are checked, and the success line gives the
// state, which setParam leaves at 1. The resolution is kept as a code, 2 for 1280x720, and not as
// a width and height.
TEST_F(Params, AcceptedValuesAreStoredAndLogged) {
    created();
    LogCapture::clear();
    EXPECT_EQ(TC_OK, session->setParam(0, 1280, 720, 4194304, src.c_str(), dest.c_str()));
    EXPECT_EQ((std::vector<Line>{{V, ">>> setParam( )"},
                                 {V, "setParam - 0, 1280x720, 4194304, " + src},
                                 {V, "setParam - " + dest},
                                 {V, "<<< setParam success!(state=1)"}}),
              LogCapture::lines());
    const auto f = fields();
    EXPECT_EQ(2, f.resolution);
    EXPECT_EQ(4194304, f.bitrate);
    EXPECT_EQ(src, f.srcFile);
    EXPECT_EQ(dest, f.destFile);
    EXPECT_EQ(0, script->calls().size()) << "setParam makes no transcoder call";
}

struct ResolutionCase {
    int width;
    int height;
    int result;
    int code;  // stored code when accepted
};

class Resolutions : public SessionTest, public ::testing::WithParamInterface<ResolutionCase> {};

// A known pair is stored as its code. An unknown one ends the call on the spot, so the values that
// come after it in the checking order keep what the first call stored.
TEST_P(Resolutions, PairMapsToItsCodeOrIsRefused) {
    const ResolutionCase c = GetParam();
    created();
    // Gives the fields known values first. Without them, a refusal that wiped a field could not be
    // told from one that left it alone.
    ASSERT_EQ(TC_OK, session->setParam(0, 640, 480, 2000000, src.c_str(), dest.c_str()));  // code 7
    LogCapture::clear();
    EXPECT_EQ(c.result, session->setParam(0, c.width, c.height, 3000000, "other-src", "other-dest"));
    const auto f = fields();
    if (c.result == TC_OK) {
        EXPECT_EQ(c.code, f.resolution);
        EXPECT_EQ(3000000, f.bitrate);
    } else {
        EXPECT_EQ(7, f.resolution) << "the old code stays";
        EXPECT_EQ(2000000, f.bitrate) << "nothing after the resolution is stored";
        EXPECT_EQ(src, f.srcFile);
        const auto lines = LogCapture::lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ((Line{E, "Unknown Resolution! (" + std::to_string(c.width) + "x" + std::to_string(c.height) + ")"}),
                  lines.back());
    }
}

// The refused rows include 1280x480, whose width and height each occur in the table but not
// together, and 480x854, a known pair turned round. The two numbers must therefore match as a pair
// and in order.
INSTANTIATE_TEST_SUITE_P(Table, Resolutions,
                         ::testing::Values(ResolutionCase{1280, 720, TC_OK, 2}, ResolutionCase{854, 480, TC_OK, 4},
                                           ResolutionCase{800, 480, TC_OK, 5}, ResolutionCase{720, 480, TC_OK, 6},
                                           ResolutionCase{640, 480, TC_OK, 7}, ResolutionCase{320, 240, TC_OK, 9},
                                           ResolutionCase{424, 240, TC_OK, 11},
                                           ResolutionCase{1280, 480, TC_ERROR_RESOLUTION, 0},
                                           ResolutionCase{480, 854, TC_ERROR_RESOLUTION, 0},
                                           ResolutionCase{1920, 1080, TC_ERROR_RESOLUTION, 0},
                                           ResolutionCase{0, 0, TC_ERROR_RESOLUTION, 0},
                                           ResolutionCase{-1280, -720, TC_ERROR_RESOLUTION, 0}));

struct BitrateCase {
    int bitrate;
    int result;
};

class Bitrates : public SessionTest, public ::testing::WithParamInterface<BitrateCase> {};

// The limits themselves are accepted, and one step beyond either is not: 262144 passes and 262143
// fails, 10485760 passes and 10485761 fails.
TEST_P(Bitrates, BoundsAreInclusive) {
    const BitrateCase c = GetParam();
    created();
    LogCapture::clear();
    EXPECT_EQ(c.result, session->setParam(0, 320, 240, c.bitrate, src.c_str(), dest.c_str()));
    const auto f = fields();
    EXPECT_EQ(9, f.resolution) << "the resolution is stored before the bitrate is checked";
    if (c.result == TC_OK) {
        EXPECT_EQ(c.bitrate, f.bitrate);
    } else {
        // 4194304 is the bitrate the session has before any parameters are set, so a refused value
        // leaves it in place. The call ends there, and the source path is not stored either.
        EXPECT_EQ(4194304, f.bitrate);
        EXPECT_EQ((Line{E, "Too small or large Bitrate(" + std::to_string(c.bitrate) + ")!"}), LogCapture::lines().back());
        EXPECT_EQ("", f.srcFile);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Bitrates,
                         ::testing::Values(BitrateCase{262144, TC_OK}, BitrateCase{10485760, TC_OK},
                                           BitrateCase{262143, TC_ERROR_BITRATE}, BitrateCase{10485761, TC_ERROR_BITRATE},
                                           BitrateCase{0, TC_ERROR_BITRATE}, BitrateCase{-1, TC_ERROR_BITRATE},
                                           BitrateCase{INT32_MIN, TC_ERROR_BITRATE},
                                           BitrateCase{INT32_MAX, TC_ERROR_BITRATE}));

// The format is checked before the other values, so a refusal leaves them as they were after
// creation, although the rest of this call is acceptable. The log still shows the values passed
// in.
TEST_F(Params, UnsupportedFormatStoresNothing) {
    created();
    LogCapture::clear();
    EXPECT_EQ(TC_ERROR, session->setParam(1, 640, 480, 2000000, src.c_str(), dest.c_str()));
    EXPECT_EQ((std::vector<Line>{{V, ">>> setParam( )"},
                                 {V, "setParam - 1, 640x480, 2000000, " + src},
                                 {V, "setParam - " + dest},
                                 {E, "setParam( ) : Not Supported Output Format (format=1)"}}),
              LogCapture::lines());
    const auto f = fields();
    EXPECT_EQ(0, f.format);
    EXPECT_EQ(0, f.resolution);
    EXPECT_EQ(4194304, f.bitrate);
}

// The paths come last in the checking order: by the time one is found to be null, the resolution
// and the bitrate are already stored, and a refused call has changed the session. The log must
// print a null path as (null) and not read it.
TEST_F(Params, NullPathsAreRefusedAfterTheEarlierValuesAreStored) {
    created();
    LogCapture::clear();
    EXPECT_EQ(TC_ERROR_MEDIA, session->setParam(0, 800, 480, 5000000, nullptr, dest.c_str()));
    EXPECT_TRUE(LogCapture::contains({V, "setParam - 0, 800x480, 5000000, (null)"}));
    EXPECT_EQ((Line{E, "src_file is NULL!"}), LogCapture::lines().back());
    EXPECT_EQ(5000000, fields().bitrate);
    EXPECT_EQ("", fields().srcFile);

    LogCapture::clear();
    EXPECT_EQ(TC_ERROR_MEDIA, session->setParam(0, 800, 480, 5000000, src.c_str(), nullptr));
    EXPECT_TRUE(LogCapture::contains({V, "setParam - (null)"}));
    EXPECT_EQ((Line{E, "dest_file is NULL!"}), LogCapture::lines().back());
    // The source is checked and stored before the destination, so it stays although the call
    // fails.
    EXPECT_EQ(src, fields().srcFile);
    EXPECT_EQ("", fields().destFile);
}

// A path field has 256 bytes, the last of them for the terminator, so 255 is the longest path that
// fits. A longer one is refused whole and not cut, since a cut path would name another file.
TEST_F(Params, PathOf255BytesFitsAndOneOf256IsRefusedWithItsLength) {
    created();
    const std::string fits(255, 'a');
    ASSERT_EQ(TC_OK, session->setParam(0, 640, 480, 2000000, fits.c_str(), fits.c_str()));
    EXPECT_EQ(fits, fields().srcFile);
    EXPECT_EQ(0, MTRSInspector::srcField(*session)[255]);

    // A shorter path clears the whole field first.
    ASSERT_EQ(TC_OK, session->setParam(0, 640, 480, 2000000, "short", dest.c_str()));
    // Starts behind the five letters of "short". Of the 255 bytes stored before, not one may be
    // left over.
    for (size_t i = 5; i < kPathBytes; i++) ASSERT_EQ(0, MTRSInspector::srcField(*session)[i]) << i;

    for (size_t length : {256u, 4096u}) {
        const std::string tooLong(length, 'b');
        LogCapture::clear();
        // The source in this call is valid and stored again before the destination is refused,
        // which is why the source field reads "short" in the next check too.
        EXPECT_EQ(TC_ERROR_MEDIA, session->setParam(0, 640, 480, 2000000, "short", tooLong.c_str()));
        EXPECT_EQ((Line{E, "dest_file is too long! (" + std::to_string(length) + " bytes, at most 255)"}),
                  LogCapture::lines().back());
        EXPECT_EQ(dest, fields().destFile) << "the field keeps its old contents";
        LogCapture::clear();
        EXPECT_EQ(TC_ERROR_MEDIA, session->setParam(0, 640, 480, 2000000, tooLong.c_str(), dest.c_str()));
        EXPECT_EQ((Line{E, "src_file is too long! (" + std::to_string(length) + " bytes, at most 255)"}),
                  LogCapture::lines().back());
        EXPECT_EQ("short", fields().srcFile);
    }
}

struct StateCase {
    int state;
    std::vector<Line> refusal;
};

// Forces the state on a session that is otherwise ready, so the refusal can come from the state
// alone.
class ParamsByState : public SessionTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(ParamsByState, RefusedOutsideReadyWithALineNamingTheState) {
    created();
    MTRSInspector::setState(*session, GetParam().state);
    LogCapture::clear();
    EXPECT_EQ(TC_ERROR, session->setParam(0, 640, 480, 2000000, src.c_str(), dest.c_str()));
    std::vector<Line> expected{{V, ">>> setParam( )"}};
    expected.insert(expected.end(), GetParam().refusal.begin(), GetParam().refusal.end());
    EXPECT_EQ(expected, LogCapture::lines());
    // The state is checked before the values are, so even the resolution, the first one stored,
    // stays at 0.
    EXPECT_EQ(0, fields().resolution);
}

// Started and paused have lines of their own that ask for a stop. Idle and the number 3, which has
// no named state here, share the general line. The closing line repeats the state in each case.
INSTANTIATE_TEST_SUITE_P(
    Table, ParamsByState,
    ::testing::Values(
        StateCase{TC_STATE_IDLE, {{E, "transcoder is NOT ready (state=0)"}, {E, "<<< setParam failed!(state=0)"}}},
        StateCase{TC_STATE_STARTED,
                  {{E, "transcoder is in start state! stop first!"}, {E, "<<< setParam failed!(state=2)"}}},
        StateCase{TC_STATE_PAUSED,
                  {{E, "transcoder is in pause state! stop first!"}, {E, "<<< setParam failed!(state=4)"}}},
        StateCase{3, {{E, "transcoder is NOT ready (state=3)"}, {E, "<<< setParam failed!(state=3)"}}}));

// start() alone does not make the session started; that comes with MEDIA_TRANSCODER_STARTED, which
// is not sent here. In between, new parameters are still taken, and 424x240 is stored as 11.
TEST_F(Params, AcceptedWhileAStartIsInProgress) {
    configured();
    ASSERT_EQ(TC_OK, session->start());
    ASSERT_TRUE(fields().startInProgress);
    EXPECT_EQ(TC_OK, session->setParam(0, 424, 240, 300000, src.c_str(), dest.c_str()));
    EXPECT_EQ(11, fields().resolution);
}

}  // namespace
}  // namespace oku_test
