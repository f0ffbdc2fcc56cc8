/*
 * Tests for the copier that turns BGRX capture images into pixel buffers of the stream's fixed
 * size and format. Further tests cover the column filter's vector kernels against its plain kernel
 * and the synthetic gradient frame source. The copier hands out buffers from a delivery pool.
 * While sixteen are held, a further copy fails and is counted as a drop, with drop lines limited
 * by the copier's clock.
 */
#include "media/CaptureFrameCopier.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/ColumnFilter.hpp"
#include "media/SyntheticFrameSource.hpp"
#include "support/EventLog.hpp"
#include "support/TestPictures.hpp"

namespace lumenrail {
namespace {

using test::isUniformBgra;
using test::isUniformNv12;
using test::kGreenFull;
using test::kRedFull;
using test::kRedVideo;
using test::solidBgrx;

TEST(CaptureFrameCopier, ConvertsBgrxToFullAndVideoRangeNv12AndOpaqueBgra) {
  // Each copier takes the stream's width, height and format plus a clock. copy takes the source
  // pointer, its bytes per row, and the source width and height.
  const auto red = solidBgrx(64, 48, 0xff0000);
  CaptureFrameCopier full(64, 48, PixelFormat::nv12FullRange, [] { return uint64_t(0); });
  auto a = full.copy(red.data(), 64 * 4, 64, 48);
  ASSERT_TRUE(a);
  EXPECT_TRUE(isUniformNv12(*a, kRedFull));

  CaptureFrameCopier video(64, 48, PixelFormat::nv12VideoRange, [] { return uint64_t(0); });
  auto b = video.copy(red.data(), 64 * 4, 64, 48);
  ASSERT_TRUE(b);
  EXPECT_TRUE(isUniformNv12(*b, kRedVideo));

  CaptureFrameCopier same(64, 48, PixelFormat::bgra, [] { return uint64_t(0); });
  auto c = same.copy(red.data(), 64 * 4, 64, 48);
  ASSERT_TRUE(c);
  EXPECT_TRUE(isUniformBgra(*c, 0, 0, 255));

  // Scaled down, and from a source whose rows are padded.
  std::vector<uint8_t> padded(size_t(80 * 4) * 48);
  // Each 64-pixel row goes into an 80-pixel-wide buffer, so the 320-byte stride exceeds the
  // 256-byte row and the copier must skip the padding.
  for (int y = 0; y < 48; ++y) std::memcpy(&padded[size_t(y) * 80 * 4], &red[size_t(y) * 64 * 4], 64 * 4);
  CaptureFrameCopier scaled(32, 24, PixelFormat::bgra, [] { return uint64_t(0); });
  // Halving 64 by 48 into 32 by 24 must keep a solid picture solid.
  auto d = scaled.copy(padded.data(), 80 * 4, 64, 48);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width(), 32);
  EXPECT_TRUE(isUniformBgra(*d, 0, 0, 255));

  // A source that changes size mid-stream still lands at the stream's size.
  const auto green = solidBgrx(96, 72, 0x00ff00);
  // The copier built for 64 by 48 gets a 96 by 72 source and scales it to its own size rather than
  // following the source.
  auto e = full.copy(green.data(), 96 * 4, 96, 72);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->width(), 64);
  EXPECT_EQ(e->height(), 48);
  EXPECT_TRUE(isUniformNv12(*e, kGreenFull));
}

TEST(CaptureFrameCopier, SeventeenthHeldFrameIsDroppedWithOneLinePerSecond) {
  uint64_t clock = 0;  // the first drop is told even this early
  test::EventLog log;
  CaptureFrameCopier copier(
      16, 16, PixelFormat::nv12FullRange, [&] { return clock; }, [&](const std::string& l) { log.add(l); });
  const auto red = solidBgrx(16, 16, 0xff0000);
  std::vector<PixelBufferRef> held;
  // Keeping sixteen results alive exhausts the delivery pool, so the seventeenth copy fails.
  for (int i = 0; i < 16; ++i) {
    held.push_back(copier.copy(red.data(), 64, 16, 16));
    ASSERT_TRUE(held.back()) << i;
  }
  EXPECT_FALSE(copier.copy(red.data(), 64, 16, 16));
  // A drop line is written at the first drop and then only once more than a second has passed
  // since the last line. At 500 ms and at exactly 1 s the drops are counted silently, and at 1 s
  // plus 1 ns the line reports 4 total.
  clock = 500 * kNsPerMs;
  EXPECT_FALSE(copier.copy(red.data(), 64, 16, 16));
  clock = kNsPerSecond;  // exactly one second later: not yet
  EXPECT_FALSE(copier.copy(red.data(), 64, 16, 16));
  clock = kNsPerSecond + 1;
  EXPECT_FALSE(copier.copy(red.data(), 64, 16, 16));
  EXPECT_EQ(copier.dropCount(), 4u);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[sck] copy-out failed \u2014 frame DROPPED (1 total); delivery pool exhausted or unreadable plane",
                "[sck] copy-out failed \u2014 frame DROPPED (4 total); delivery pool exhausted or unreadable plane"}));

  // Releasing one held buffer returns it to the pool, so the next copy succeeds.
  held.pop_back();
  EXPECT_TRUE(copier.copy(red.data(), 64, 16, 16));
  // Bad input is a drop, never a read past the picture.
  held.clear();
  // A stride of 8 bytes is shorter than a 16-pixel BGRX row of 64 bytes, and a null source has
  // nothing to read; both fail and count as drops.
  EXPECT_FALSE(copier.copy(red.data(), 8, 16, 16));
  EXPECT_FALSE(copier.copy(nullptr, 64, 16, 16));
}

// The vector kernels give the plain kernel's bytes at every width pair
// (down, up, odd, narrower than one step, ending inside a step, too steep
// for one window), read no byte past the row (the row ends at the buffer's
// end), and keep flat rows exact at both ends of the range.
TEST(ColumnFilter, VectorAndPlainKernelsAgreeReadOnlyTheRowAndKeepFlatRowsExact) {
  // A processor without AVX512 VBMI skips only that kernel inside the loop; only missing AVX2
  // skips the whole test.
  const ColumnFilter::Kernel vectors[] = {ColumnFilter::Kernel::avx2, ColumnFilter::Kernel::avx512vbmi};
  if (!ColumnFilter::runs(vectors[0])) GTEST_SKIP() << "this processor runs no AVX2";
  // The pairs cover downscale, upscale, odd and equal widths, a 4:1 ratio, tiny rows such as 3
  // into 2, and outputs not a multiple of a vector step.
  const std::pair<int64_t, int64_t> widths[] = {{1920, 1280}, {2732, 1920}, {1001, 640}, {960, 640}, {640, 1001},
                                                {3, 2},       {37, 35},    {100, 100},  {4000, 1000}, {300, 129}};
  for (const auto& [in, out] : widths) {
    const ColumnFilter filter(in, out);
    std::vector<uint8_t> row(static_cast<size_t>(in));
    // x*37 + x*x taken modulo 256 makes neighbouring bytes differ, so a kernel that weights the
    // wrong source column gives different bytes.
    for (int64_t x = 0; x < in; ++x) row[size_t(x)] = uint8_t((x * 37 + x * x) & 0xff);
    std::vector<uint8_t> plain(static_cast<size_t>(out)), vector(static_cast<size_t>(out));
    filter.apply(row.data(), plain.data(), ColumnFilter::Kernel::plain);
    for (const ColumnFilter::Kernel kernel : vectors) {
      if (!ColumnFilter::runs(kernel)) continue;
      SCOPED_TRACE(::testing::Message() << in << " into " << out << ", kernel " << int(kernel));
      filter.apply(row.data(), vector.data(), kernel);
      ASSERT_EQ(plain, vector);
      for (const uint8_t flat : {uint8_t(0), uint8_t(255)}) {
        std::vector<uint8_t> level(static_cast<size_t>(in), flat);
        filter.apply(level.data(), vector.data(), kernel);
        for (uint8_t v : vector) ASSERT_EQ(v, flat);
      }
    }
  }
}

TEST(SyntheticFrameSource, GradientMovesByFourPerIndexAndWraps) {
  SyntheticFrameSource source(2, 2);
  // Collects the four bytes of each of the four pixels row by row, indexing rows by the plane's
  // bytes per row rather than by width.
  auto pixels = [&](int64_t index) {
    auto f = source.makeFrame(index);
    std::vector<int> out;
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) {
        for (int c = 0; c < 4; ++c) out.push_back(f->planeData(0)[y * f->bytesPerRow(0) + x * 4 + c]);
      }
    }
    return out;
  };
  // At index 0 a pixel's first three bytes are x, y and x + y, and the fourth is 255. Each index
  // adds 4 to the first three, modulo 256. Index 64 adds 256 and wraps back to index 0, and index
  // -1 gives 252 at the origin.
  EXPECT_EQ(pixels(0), (std::vector<int>{0, 0, 0, 255, 1, 0, 1, 255, 0, 1, 1, 255, 1, 1, 2, 255}));
  EXPECT_EQ(pixels(1), (std::vector<int>{4, 4, 4, 255, 5, 4, 5, 255, 4, 5, 5, 255, 5, 5, 6, 255}));
  EXPECT_EQ(pixels(64), pixels(0));
  EXPECT_EQ(pixels(-1), (std::vector<int>{252, 252, 252, 255, 253, 252, 253, 255, 252, 253, 253, 255, 253, 253, 254,
                                          255}));

  SyntheticFrameSource big(300, 3);
  auto f = big.makeFrame(0);
  ASSERT_TRUE(f);
  // At x 299, y 2 the bytes are 299 mod 256 = 43, then 2, then 301 mod 256 = 45, so the x term
  // wraps rather than saturating.
  const uint8_t* p = f->planeData(0) + 2 * f->bytesPerRow(0) + 299 * 4;  // x 299, y 2
  EXPECT_EQ(int(p[0]), 299 % 256);
  EXPECT_EQ(int(p[1]), 2);
  EXPECT_EQ(int(p[2]), 301 % 256);

  // A zero width gives no pool, and makeFrame then returns null instead of a frame.
  SyntheticFrameSource none(0, 10);
  EXPECT_FALSE(none.pool);
  EXPECT_FALSE(none.makeFrame(0));
}

}  // namespace
}  // namespace lumenrail
