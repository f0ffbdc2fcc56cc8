#include "media/CaptureFrameCopier.hpp"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "media/Bt709Converter.hpp"
#include "media/ColumnFilter.hpp"
#include "media/PictureFit.hpp"
#include "media/RowBands.hpp"

namespace lumenrail {

namespace {

// Source rows `bytesPerRow` apart, or nothing for a picture we will not read.
bool readable(const uint8_t* bgrx, int64_t bytesPerRow, int64_t width, int64_t height) {
  constexpr int64_t kIntMax = std::numeric_limits<int>::max();
  return bgrx != nullptr && width >= 1 && height >= 1 && width <= PixelBuffer::kMaxDimension &&
         height <= PixelBuffer::kMaxDimension && bytesPerRow >= width * 4 && bytesPerRow <= kIntMax;
}

// Rows copied as they are, the undefined fourth byte made opaque.
void copyOpaque(const uint8_t* bgrx, int64_t bytesPerRow, int64_t width, int64_t height, uint8_t* out,
                int64_t outBytesPerRow) {
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* s = bgrx + y * bytesPerRow;
    uint8_t* d = out + y * outBytesPerRow;
    std::memcpy(d, s, size_t(width) * 4);
    for (int64_t x = 0; x < width; ++x) d[x * 4 + 3] = 0xff;
  }
}

// Black in every plane outside `r`. Buffers come back from the pool with
// whatever they last held, so the bars are painted on every frame.
void paintBars(PixelBuffer& out, const PictureRect& r) {
  if (r == PictureRect{0, 0, out.width(), out.height()}) return;
  const PixelFormat format = out.format();
  for (int plane = 0; plane < out.planeCount(); ++plane) {
    const int64_t shift = plane == 0 ? 0 : 1;
    const int64_t sampleBytes = format == PixelFormat::bgra ? 4 : (format == PixelFormat::i420FullRange ? 1 : 2);
    const int64_t bytes = plane == 0 && format != PixelFormat::bgra ? 1 : sampleBytes;
    const uint8_t fill = plane > 0 ? 128 : (format == PixelFormat::nv12VideoRange ? 16 : 0);
    const int64_t rows = out.planeHeight(plane);
    const int64_t rowBytes = out.planeWidth(plane) * bytes;
    const int64_t top = r.y >> shift;
    const int64_t bottom = (r.y + r.height) >> shift;
    const int64_t left = (r.x >> shift) * bytes;
    const int64_t right = ((r.x + r.width) >> shift) * bytes;
    uint8_t* base = out.planeData(plane);
    auto span = [&](uint8_t* at, int64_t n) {
      if (n <= 0) return;
      if (format == PixelFormat::bgra) {
        for (int64_t i = 0; i < n; i += 4) {
          at[i] = at[i + 1] = at[i + 2] = 0;
          at[i + 3] = 0xff;
        }
      } else {
        std::memset(at, fill, size_t(n));
      }
    };
    for (int64_t y = 0; y < rows; ++y) {
      uint8_t* row = base + y * out.bytesPerRow(plane);
      if (y < top || y >= bottom) {
        span(row, rowBytes);
      } else {
        span(row, left);
        span(row + right, rowBytes - right);
      }
    }
  }
}

uint8_t* planeAt(PixelBuffer& out, int plane, int64_t x, int64_t y) {
  return out.planeData(plane) + y * out.bytesPerRow(plane) + x;
}

// Where an output row reads: source row `at` and the next, blended by
// `weight` of 256 toward the next, centres aligned.
struct Tap {
  int64_t at;
  int weight;
};

Tap tapFor(int64_t d, int64_t srcN, int64_t dstN) {
  const int64_t pos = std::max<int64_t>(0, ((2 * d + 1) * srcN - dstN) * 256 / (2 * dstN));
  if (pos >= (srcN - 1) * 256) return {srcN - 1, 0};
  return {pos >> 8, int(pos & 255)};
}

// libyuv's line filters weigh two samples with weights that sum to one and
// round to nearest, so a flat line stays exactly flat (0 and 255 survive).
// Source row `t.at` and the next blended into `line` (width bytes); the
// row itself where it takes nothing of the next.
const uint8_t* blendRows(const uint8_t* plane, int64_t stride, int64_t width, int64_t firstRow, Tap t, uint8_t* line) {
  const uint8_t* a = plane + (t.at - firstRow) * stride;
  if (t.weight == 0) return a;
  libyuv::InterpolatePlane(a, int(stride), a + stride, int(stride), line, int(width), int(width), 1, t.weight);
  return line;
}

}  // namespace

// The row bands a picture is converted in and, for one fitted down, each
// band's scratch (the picture's rows it reads as I420 and the lines it
// blends them into) and the filters that scale the lines across.
struct FitScratch {
  explicit FitScratch(int bands) : bands(bands), rows(size_t(bands)) {}
  RowBands bands;
  std::vector<std::vector<uint8_t>> rows;
  ColumnFilter luma;
  ColumnFilter chroma;
};

namespace {

// A grabbed BGRX picture, rows `bytesPerRow` apart.
struct Picture {
  const uint8_t* bgrx;
  int64_t bytesPerRow;
  int64_t width;
  int64_t height;
};

void writeBgra(const Picture& pic, const PictureRect& r, PixelBuffer& out, PlaneScaler& bgraScaler) {
  if (r.width == pic.width && r.height == pic.height) {
    copyOpaque(pic.bgrx, pic.bytesPerRow, pic.width, pic.height, planeAt(out, 0, r.x * 4, r.y), out.bytesPerRow(0));
    return;
  }
  PlaneView view;
  view.format = PixelFormat::bgra;
  view.width = pic.width;
  view.height = pic.height;
  view.data[0] = pic.bgrx;
  view.bytesPerRow[0] = pic.bytesPerRow;
  PlaneTarget target;
  target.width = r.width;
  target.height = r.height;
  target.data[0] = planeAt(out, 0, r.x * 4, r.y);
  target.bytesPerRow[0] = out.bytesPerRow(0);
  bgraScaler.scale(view, target);
  for (int64_t y = r.y; y < r.y + r.height; ++y) {
    uint8_t* row = planeAt(out, 0, r.x * 4, y);
    for (int64_t x = 0; x < r.width; ++x) row[x * 4 + 3] = 0xff;
  }
}

Bt709Converter::Range rangeOf(PixelFormat format) {
  return format == PixelFormat::nv12VideoRange ? Bt709Converter::Range::video : Bt709Converter::Range::full;
}

// Band k's output rows, cut at even rows so no 2x2 chroma block is split.
std::pair<int64_t, int64_t> bandRows(int64_t rows, int k, int bands) {
  const int64_t top = (rows * k / bands) & ~int64_t(1);
  return std::pair{top, k + 1 == bands ? rows : (rows * (k + 1) / bands) & ~int64_t(1)};
}

// A picture of the fitted size, converted where it lies.
void convertInBands(const Picture& pic, const PictureRect& r, PixelBuffer& out, FitScratch& fit) {
  const PixelFormat format = out.format();
  const Bt709Converter::Range range = rangeOf(format);
  const int bands = fit.bands.count();
  auto band = [&](int k) {
    const auto [top, bottom] = bandRows(pic.height, k, bands);
    if (bottom <= top) return;
    const uint8_t* from = pic.bgrx + top * pic.bytesPerRow;
    const int64_t y = r.y + top, cy = (r.y + top) / 2;
    if (format == PixelFormat::i420FullRange) {
      Bt709Converter::toI420(from, pic.bytesPerRow, pic.width, bottom - top, planeAt(out, 0, r.x, y),
                             out.bytesPerRow(0), planeAt(out, 1, r.x / 2, cy), out.bytesPerRow(1),
                             planeAt(out, 2, r.x / 2, cy), out.bytesPerRow(2));
    } else {
      Bt709Converter::toNv12(from, pic.bytesPerRow, pic.width, bottom - top, planeAt(out, 0, r.x, y),
                             out.bytesPerRow(0), planeAt(out, 1, r.x, cy), out.bytesPerRow(1), range);
    }
  };
  fit.bands.run(band);
}

// Each band converts the picture rows its output rows read, then blends
// them bilinearly: down (libyuv's row blend) and across (ColumnFilter), two
// taps a sample each, exact on flat colour, so 0 and 255 survive. Bands cut
// at even output rows; the rows they convert start on even rows, so each
// 2x2 chroma block is the one the whole picture has.
void convertAndScaleInBands(const Picture& pic, const PictureRect& r, PixelBuffer& out, FitScratch& fit) {
  const PixelFormat format = out.format();
  const Bt709Converter::Range range = rangeOf(format);
  const int bands = fit.bands.count();
  const int64_t width = pic.width, height = pic.height;
  const int64_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  const int64_t fw = (r.width + 1) / 2, fh = (r.height + 1) / 2;
  if (fit.luma.inWidth() != width || fit.luma.outWidth() != r.width) fit.luma = ColumnFilter(width, r.width);
  if (fit.chroma.inWidth() != cw || fit.chroma.outWidth() != fw) fit.chroma = ColumnFilter(cw, fw);
  auto band = [&](int k) {
    const auto [top, bottom] = bandRows(r.height, k, bands);
    const int64_t cTop = top / 2, cBottom = k + 1 == bands ? fh : bottom / 2;
    if (bottom <= top) return;
    const Tap yFirst = tapFor(top, height, r.height), yLast = tapFor(bottom - 1, height, r.height);
    const Tap cFirst = tapFor(cTop, ch, fh), cLast = tapFor(cBottom - 1, ch, fh);
    const int64_t first = std::min<int64_t>(yFirst.at, 2 * cFirst.at) & ~int64_t(1);
    const int64_t last = std::min(height, (std::max<int64_t>(yLast.at + 2, 2 * cLast.at + 4) + 1) & ~int64_t(1));
    const int64_t n = last - first, cn = (n + 1) / 2;
    std::vector<uint8_t>& buf = fit.rows[size_t(k)];
    const size_t need = size_t(n * width + 2 * cn * cw + width + 2 * cw + 2 * fw);
    if (buf.size() < need) buf.resize(need);
    uint8_t* y = buf.data();
    uint8_t* cb = y + n * width;
    uint8_t* cr = cb + cn * cw;
    uint8_t* line = cr + cn * cw;
    uint8_t* cbLine = line + width;
    uint8_t* crLine = cbLine + cw;
    uint8_t* cbFit = crLine + cw;
    uint8_t* crFit = cbFit + fw;
    Bt709Converter::toI420(pic.bgrx + first * pic.bytesPerRow, pic.bytesPerRow, width, n, y, width, cb, cw, cr, cw,
                           range);
    for (int64_t d = top; d < bottom; ++d) {
      fit.luma.apply(blendRows(y, width, width, first, tapFor(d, height, r.height), line),
                     planeAt(out, 0, r.x, r.y + d));
    }
    for (int64_t d = cTop; d < cBottom; ++d) {
      const Tap t = tapFor(d, ch, fh);
      const uint8_t* cbRow = blendRows(cb, cw, cw, first / 2, t, cbLine);
      const uint8_t* crRow = blendRows(cr, cw, cw, first / 2, t, crLine);
      if (format == PixelFormat::i420FullRange) {
        fit.chroma.apply(cbRow, planeAt(out, 1, r.x / 2, r.y / 2 + d));
        fit.chroma.apply(crRow, planeAt(out, 2, r.x / 2, r.y / 2 + d));
      } else {
        fit.chroma.apply(cbRow, cbFit);
        fit.chroma.apply(crRow, crFit);
        libyuv::MergeUVPlane(cbFit, int(fw), crFit, int(fw), planeAt(out, 1, r.x, r.y / 2 + d), int(fw * 2), int(fw), 1);
      }
    }
  };
  fit.bands.run(band);
}

// The picture fitted into `out`: converted where it lies when its size is
// the fitted one; otherwise converted and scaled in bands.
void writePicture(const Picture& pic, PixelBuffer& out, FitScratch* fitScratch, PlaneScaler& bgraScaler) {
  const PictureRect r = fitPicture(pic.width, pic.height, out.width(), out.height());
  paintBars(out, r);
  if (out.format() == PixelFormat::bgra) {
    writeBgra(pic, r, out, bgraScaler);
  } else if (r.width == pic.width && r.height == pic.height) {
    convertInBands(pic, r, out, *fitScratch);
  } else {
    convertAndScaleInBands(pic, r, out, *fitScratch);
  }
}

}  // namespace

CaptureFrameCopier::CaptureFrameCopier(int64_t width, int64_t height, PixelFormat format, NowNs nowNs, Log::Sink log)
    : width_(width), height_(height), format_(format), nowNs_(std::move(nowNs)), log_(std::move(log)) {}

CaptureFrameCopier::~CaptureFrameCopier() = default;

PixelBufferRef CaptureFrameCopier::copy(const uint8_t* bgrx, int64_t bytesPerRow, int64_t width, int64_t height) {
  if (!pool_) pool_ = PixelBufferPool::make(format_, width_, height_);
  PixelBufferRef out = pool_ ? pool_->createBuffer(kAllocationThreshold) : nullptr;
  if (!out || !readable(bgrx, bytesPerRow, width, height)) {
    noteDrop();
    return nullptr;
  }
  if (!fit_) fit_ = std::make_unique<FitScratch>(format_ == PixelFormat::bgra ? 1 : RowBands::bandsFor(height_));
  writePicture(Picture{bgrx, bytesPerRow, width, height}, *out, fit_.get(), bgraScaler_);
  return out;
}

void CaptureFrameCopier::noteDrop() {
  const uint64_t now = nowNs_();
  ++dropCount_;
  // The first drop is always told, even when the clock still reads near zero.
  if (lastDropLogNs_ && now - *lastDropLogNs_ <= kNsPerSecond) return;
  lastDropLogNs_ = now;
  const std::string text = "[sck] copy-out failed \u2014 frame DROPPED (" + std::to_string(dropCount_) +
                           " total); delivery pool exhausted or unreadable plane";
  if (log_) {
    log_(text);
  } else {
    Log::line(text);
  }
}

PixelBufferRef convertBgrx(const uint8_t* bgrx, int64_t bytesPerRow, int64_t width, int64_t height, int64_t outWidth,
                           int64_t outHeight, PixelFormat format) {
  PixelBufferRef out = PixelBuffer::make(format, outWidth, outHeight);
  if (!out || !readable(bgrx, bytesPerRow, width, height)) return nullptr;
  FitScratch fit(1);
  PlaneScaler bgraScaler;
  writePicture(Picture{bgrx, bytesPerRow, width, height}, *out, &fit, bgraScaler);
  return out;
}

}  // namespace lumenrail
