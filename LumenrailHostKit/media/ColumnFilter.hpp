#pragma once

#include <cstdint>
#include <vector>

namespace lumenrail {

// Scales rows of 8-bit samples across, bilinear: output column x reads the
// two input columns around its centre's place, weighted in 256ths, rounded
// to nearest, so flat colour stays exact (0 and 255 survive). The taps are
// worked out once for a pair of widths; each row then costs one pass, 64
// outputs a step picked from a 128-byte window with AVX-512 VBMI byte
// permutes (where the outputs' inputs fit one, up to about 2:1), 32 a step
// with AVX2 gathers, whichever the processor has. Rows are read only within
// their width.
class ColumnFilter final {
 public:
  enum class Kernel : uint8_t { plain, avx2, avx512vbmi };

  ColumnFilter() = default;
  ColumnFilter(int64_t inWidth, int64_t outWidth);

  int64_t inWidth() const { return inWidth_; }
  int64_t outWidth() const { return outWidth_; }

  // `in` holds inWidth samples, `out` room for outWidth.
  void apply(const uint8_t* in, uint8_t* out, Kernel kernel = bestKernel()) const;

  static bool runs(Kernel kernel);
  static Kernel bestKernel();

 private:
  int64_t inWidth_ = 0;
  int64_t outWidth_ = 0;
  // Per output column: the left input column, and the weights (256 - f, f)
  // as two 16-bit halves.
  std::vector<int32_t> at_;
  std::vector<int32_t> weights_;
  // Columns before this one read four bytes from their left column without
  // passing the row's end: the gathering kernel's share.
  int64_t vectorColumns_ = 0;
  // Per step of 64 outputs whose inputs lie in the 128 bytes from the step's
  // first left column (and within the row): that column, and each output's
  // left and right places in the window and its weight f, as bytes.
  std::vector<int32_t> windowStart_;
  std::vector<uint8_t> windowLeft_;
  std::vector<uint8_t> windowRight_;
  std::vector<uint8_t> windowWeight_;
};

}  // namespace lumenrail
