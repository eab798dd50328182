// Output sizes and file positions past 2 GiB and 4 GiB, on a real (sparse)
// file. On 32-bit ARM (the armel build) long and the library's off_t are
// 32 bits wide, as on bionic: these fail there if an offset or a figure goes
// through one, or if a log line prints a 64-bit value with the wrong width.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "SessionFixture.h"

namespace oku_test {
namespace {

using namespace android;

using LargeOffsets = SessionTest;

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t k3GiB = 3 * kGiB;
constexpr int64_t k5GiB = 5 * kGiB;

int64_t fileSizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// `length` bytes of `path` from a 64-bit position.
std::vector<uint8_t> readAt(const std::string& path, int64_t offset, size_t length) {
    std::vector<uint8_t> out(length);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    const ssize_t n = pread(fd, out.data(), length, static_cast<off_t>(offset));
    close(fd);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

TEST_F(LargeOffsets, OffT64BitsWide) {
    // Everything below depends on it; a build without large-file support
    // would fail here first, with the reason named.
    EXPECT_EQ(8u, sizeof(off_t));
}

TEST_F(LargeOffsets, EstimatePast2GiBPassesTheSizeCheckAndLeavesAnEmptyFileAt0) {
    configured();
    script->setEstimate(k3GiB);
    LogCapture::clear();
    ASSERT_EQ(TC_OK, session->start());
    EXPECT_TRUE(LogCapture::contains({V, "<< getEstimatedFileSize( ) success! mFileSize=3221225472"}));
    EXPECT_EQ(k3GiB, fields().fileSize);
    EXPECT_TRUE(fields().startInProgress);
    EXPECT_EQ(0, fileSizeOf(dest));
    FILE* file = MTRSInspector::file(*session);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(0, ftello(file));

    LogCapture::clear();
    EXPECT_EQ(2147483647, session->getTotalSize());
    EXPECT_EQ((std::vector<Line>{{V, "getTotalSize, mFileSize=2147483647 bytes (3221225472)"}}), LogCapture::lines());
}

TEST_F(LargeOffsets, EstimatePast4GiBIsNotCutToItsLow32Bits) {
    configured();
    // Cut to 32 bits this would be 5, and pass the check for the wrong size.
    script->setEstimate(4294967301LL);
    ASSERT_EQ(TC_OK, session->start());
    EXPECT_EQ(4294967301LL, fields().fileSize);
    EXPECT_TRUE(LogCapture::contains({V, "<< getEstimatedFileSize( ) success! mFileSize=4294967301"}));
}

TEST_F(LargeOffsets, ABufferAndTheFillLandPast3GiBAndTheFiguresFollow) {
    script->setEstimate(k5GiB);
    started();
    // As if 3 GiB had been written: the stream began with a buffer, and the
    // stream and the counts stand at 3 GiB.
    deliver(0, pattern(26320, 6));
    FILE* file = MTRSInspector::file(*session);
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(0, fseeko(file, static_cast<off_t>(k3GiB), SEEK_SET));
    MTRSInspector::setFigures(*session, k5GiB, k3GiB);

    const auto data = pattern(26320, 7);
    LogCapture::clear();
    deliver(4, data);
    const int64_t afterData = k3GiB + 26320;  // 3221251792
    EXPECT_EQ(afterData, fileSizeOf(dest));
    EXPECT_EQ(data, readAt(dest, k3GiB, data.size()));
    auto f = fields();
    EXPECT_EQ(afterData, f.writeOffset);
    EXPECT_EQ(afterData, f.fileSizeCurrent);
    EXPECT_EQ(k5GiB, f.fileSize);
    EXPECT_EQ(60, f.progress);  // 3221251792 * 100 / 5368709120 = 60.0005

    // The poll answers the low 32 bits, which are negative here.
    LogCapture::clear();
    EXPECT_EQ(static_cast<int32_t>(afterData - (int64_t{1} << 32)), session->getCurOffset());
    EXPECT_EQ((std::vector<Line>{{V, "getCurOffset, mFileSizeCurrent=-1073715504 bytes (3221251792)"}}),
              LogCapture::lines());

    LogCapture::clear();
    session->notify(MEDIA_TRANSCODER_COMPLETE, 0, nullptr);
    const int64_t afterFill = afterData + 102084;  // 3221353876
    EXPECT_EQ(afterFill, fileSizeOf(dest));
    EXPECT_EQ(markerFill(MARKER_STATUS_OK), readAt(dest, afterData, 102084));
    EXPECT_EQ((std::vector<Line>{{V, "notify(MEDIA_TRANSCODER_COMPLETE, ext1=0)"},
                                 {V, "[TS NULL PKT] MEDIA_TRANSCODER_ERROR_REASON_OK"},
                                 {V, "notify(MEDIA_TRANSCODER_COMPLETE, Total filesize(5368709120) updated to the "
                                     "actual filesize(3221353876)"}}),
              LogCapture::lines());
    f = fields();
    EXPECT_EQ(afterFill, f.fileSize);
    EXPECT_EQ(afterFill, f.fileSizeCurrent);
    EXPECT_EQ(101, session->getProgress());
}

TEST_F(LargeOffsets, OutputOutgrowingAnEstimatePast4GiBRaisesItWhole) {
    script->setEstimate(4294967296LL);
    started();
    FILE* file = MTRSInspector::file(*session);
    ASSERT_NE(nullptr, file);
    const int64_t at = 4294967296LL - 100;
    ASSERT_EQ(0, fseeko(file, static_cast<off_t>(at), SEEK_SET));
    MTRSInspector::setFigures(*session, 4294967296LL, at);

    LogCapture::clear();
    deliver(0, pattern(188, 1));
    const int64_t now = at + 188;  // 4294967384: low 32 bits 88
    EXPECT_EQ(now, fileSizeOf(dest));
    EXPECT_EQ((std::vector<Line>{{V, "[MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER] Total filesize(4294967384) exceeded the "
                                     "estimated filesize(4294967296)"}}),
              LogCapture::lines());
    EXPECT_EQ(now, fields().fileSize);
    EXPECT_EQ(100, fields().progress);
    EXPECT_EQ(88, session->getCurOffset());
    EXPECT_EQ(2147483647, session->getTotalSize());
}

TEST_F(LargeOffsets, SeekAfterOutputPast4GiBEmptiesTheFileAndRewindsTo0) {
    script->setEstimate(k5GiB);
    started();
    FILE* file = MTRSInspector::file(*session);
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(0, fseeko(file, static_cast<off_t>(k5GiB - 188), SEEK_SET));
    MTRSInspector::setFigures(*session, k5GiB, k5GiB - 188);
    deliver(1, pattern(188, 2));
    ASSERT_EQ(k5GiB, fileSizeOf(dest));

    // The byte argument only shows in the lines, in its 32-bit form.
    LogCapture::clear();
    ASSERT_EQ(TC_OK, session->seek(1000, -2147483647 - 1));
    EXPECT_TRUE(LogCapture::contains({V, "seek(1000 msec, -2147483648 byte) called"}));
    EXPECT_TRUE(LogCapture::contains({V, ">> seekTo(1000 msec, 0 byte)"}));
    EXPECT_EQ(0, fileSizeOf(dest));
    session->notify(MEDIA_TRANSCODER_SEEK_COMPLETE, 0, nullptr);
    const auto data = pattern(500, 3);
    deliver(2, data);
    EXPECT_EQ(data, readFile(dest));
    EXPECT_EQ(500, fields().writeOffset);
    EXPECT_EQ(500, session->getCurOffset());
}

}  // namespace
}  // namespace oku_test
