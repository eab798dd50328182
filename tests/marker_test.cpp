// The marker packet and the marker fill.

#include "SessionFixture.h"

namespace oku_test {
namespace {

using namespace android;

struct MarkerCase {
    int reason;
    uint8_t status[4];
    Line line;
};

class MarkerPacket : public SessionTest, public ::testing::WithParamInterface<MarkerCase> {};

// The packet is zeroed first, so each 0xFF found later was written by the call. The log is cleared
// after created(), which leaves only the call's own line to compare.
TEST_P(MarkerPacket, CarriesTheStatusOfTheReason) {
    const MarkerCase& c = GetParam();
    created();
    unsigned char packet[188];
    memset(packet, 0, sizeof(packet));
    LogCapture::clear();
    MTRSInspector::makeTSFileHeader(*session, c.reason, packet);
    // The layout is 8 fixed bytes, 4 of status, then 176 of 0xFF, which makes 188.
    const unsigned char head[] = {0x47, 0x1F, 0xFF, 0x10, 0x54, 0x43, 0x01, 0x00};
    EXPECT_EQ(0, memcmp(head, packet, 8));
    EXPECT_EQ(0, memcmp(c.status, packet + 8, 4));
    for (int i = 12; i < 188; i++) ASSERT_EQ(0xFF, packet[i]) << i;
    EXPECT_EQ(std::vector<Line>{c.line}, LogCapture::lines());
}

// Reason 0 is logged as verbose, the rest as errors. The unlisted reasons 7, -4014 and INT32_MIN
// get the same status bytes as -4100, but a log text of their own.
INSTANTIATE_TEST_SUITE_P(
    Table, MarkerPacket,
    ::testing::Values(
        MarkerCase{0, {0x86, 0xE8, 0xFF, 0xFF}, {V, "[TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_OK"}},
        MarkerCase{-4011, {0x85, 0xE8, 0xFF, 0xFF}, {E, "[TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_CODEC_ALLOC"}},
        MarkerCase{-4012, {0x84, 0xE8, 0xFF, 0xFF}, {E, "[TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_DRM_PLAYING"}},
        MarkerCase{-4013, {0x83, 0xE8, 0xFF, 0xFF},
                   {E, "[TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_RESOURCE_DEPLETED"}},
        MarkerCase{-4100, {0x2C, 0xE8, 0xFF, 0xFF}, {E, "[TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR"}},
        MarkerCase{7, {0x2C, 0xE8, 0xFF, 0xFF}, {E, "[TS NULL PKT] Unknown Error(-6100)"}},
        MarkerCase{-4014, {0x2C, 0xE8, 0xFF, 0xFF}, {E, "[TS NULL PKT] Unknown Error(-6100)"}},
        MarkerCase{INT32_MIN, {0x2C, 0xE8, 0xFF, 0xFF}, {E, "[TS NULL PKT] Unknown Error(-6100)"}}));

using MarkerFill = SessionTest;

TEST_F(MarkerFill, NullPacketPointerChangesAndLogsNothing) {
    created();
    LogCapture::clear();
    MTRSInspector::makeTSFileHeader(*session, 0, nullptr);
    EXPECT_TRUE(LogCapture::lines().empty());
}

TEST_F(MarkerFill, AppendsFiveHundredFortyThreePacketsWhereTheStreamStands) {
    started();
    // 1234 is not a multiple of 188 (six packets are 1128), so the fill must start at the stream's
    // exact end, not at a packet boundary.
    const auto data = pattern(1234, 3);
    deliver(0, data);
    MTRSInspector::writeMarkerFill(*session, -4013);
    // The second fill shows that the first moved the write position; otherwise it would overwrite
    // the same bytes.
    MTRSInspector::writeMarkerFill(*session, -4013);
    std::vector<uint8_t> expected = data;
    const auto fill = markerFill(MARKER_STATUS_RESOURCE_DEPLETED);
    expected.insert(expected.end(), fill.begin(), fill.end());
    expected.insert(expected.end(), fill.begin(), fill.end());
    EXPECT_EQ(expected, readFile(dest));
    // One fill is 543 * 188 = 102084 bytes, so the offset ends at 1234 + 204168 = 205402, and the
    // current file size must agree with it.
    EXPECT_EQ(1234 + 2 * 102084, fields().writeOffset);
    EXPECT_EQ(fields().writeOffset, fields().fileSizeCurrent);
    EXPECT_FALSE(fields().error);
}

}  // namespace
}  // namespace oku_test
