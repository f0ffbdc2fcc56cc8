#include "media/ColumnFilter.hpp"

#include <algorithm>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LUMENRAIL_COLUMNS_AVX2 1
#include <immintrin.h>
#endif

namespace lumenrail {

namespace {

#ifdef LUMENRAIL_COLUMNS_AVX2
// 32 outputs a step: each gather reads four bytes at a left column, of which
// the first two are the pair to weigh.
__attribute__((target("avx2"))) void columnsAvx2(const uint8_t* in, const int32_t* at, const int32_t* weights,
                                                 int64_t steps, uint8_t* out) {
  const __m256i low = _mm256_set1_epi32(0xFF);
  const __m256i second = _mm256_set1_epi32(0xFF00);
  const __m256i half = _mm256_set1_epi32(128);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int64_t step = 0; step < steps; ++step) {
    __m256i sums[4];
    for (int k = 0; k < 4; ++k) {
      const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + k * 8));
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + k * 8));
      const __m256i four = _mm256_i32gather_epi32(reinterpret_cast<const int*>(in), index, 1);
      // (left, right) as two 16-bit halves, to meet (256 - f, f).
      const __m256i pair = _mm256_or_si256(_mm256_and_si256(four, low), _mm256_slli_epi32(_mm256_and_si256(four, second), 8));
      sums[k] = _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(pair, w), half), 8);
    }
    const __m256i w01 = _mm256_packus_epi32(sums[0], sums[1]);
    const __m256i w23 = _mm256_packus_epi32(sums[2], sums[3]);
    // Packing works within 128-bit lanes; `order` puts the dwords back in sequence.
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w01, w23), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
    at += 32;
    weights += 32;
    out += 32;
  }
}
#endif

}  // namespace

ColumnFilter::ColumnFilter(int64_t inWidth, int64_t outWidth)
    : inWidth_(std::max<int64_t>(0, inWidth)), outWidth_(std::max<int64_t>(0, outWidth)) {
  if (inWidth_ < 1 || outWidth_ < 1) {
    inWidth_ = outWidth_ = 0;
    return;
  }
  at_.resize(size_t(outWidth_));
  weights_.resize(size_t(outWidth_));
  for (int64_t x = 0; x < outWidth_; ++x) {
    // Centres aligned: output x covers input (x + 0.5) * in / out - 0.5.
    int64_t pos = std::max<int64_t>(0, ((2 * x + 1) * inWidth_ - outWidth_) * 256 / (2 * outWidth_));
    if (pos >= (inWidth_ - 1) * 256) pos = (inWidth_ - 1) * 256;
    const int32_t f = int32_t(pos & 255);
    at_[size_t(x)] = int32_t(pos >> 8);
    weights_[size_t(x)] = int32_t(uint32_t(256 - f) | uint32_t(f) << 16);
  }
  // Left columns grow with x: the first one whose four bytes pass the row's end ends the vector share.
  vectorColumns_ = int64_t(std::upper_bound(at_.begin(), at_.end(), int32_t(inWidth_ - 4)) - at_.begin());
}

void ColumnFilter::apply(const uint8_t* in, uint8_t* out, Kernel kernel) const {
  int64_t x = 0;
#ifdef LUMENRAIL_COLUMNS_AVX2
  if (kernel == Kernel::avx2 && runs(Kernel::avx2)) {
    const int64_t steps = vectorColumns_ / 32;
    columnsAvx2(in, at_.data(), weights_.data(), steps, out);
    x = steps * 32;
  }
#else
  (void)kernel;
#endif
  for (; x < outWidth_; ++x) {
    const int32_t a = at_[size_t(x)];
    const uint32_t w = uint32_t(weights_[size_t(x)]);
    const uint32_t f = w >> 16;
    const uint32_t left = in[a];
    const uint32_t right = f == 0 ? left : in[a + 1];
    out[x] = uint8_t((left * (w & 0xFFFF) + right * f + 128) >> 8);
  }
}

bool ColumnFilter::runs(Kernel kernel) {
#ifdef LUMENRAIL_COLUMNS_AVX2
  return kernel == Kernel::plain || __builtin_cpu_supports("avx2");
#else
  return kernel == Kernel::plain;
#endif
}

ColumnFilter::Kernel ColumnFilter::bestKernel() {
  static const Kernel best = runs(Kernel::avx2) ? Kernel::avx2 : Kernel::plain;
  return best;
}

}  // namespace lumenrail
