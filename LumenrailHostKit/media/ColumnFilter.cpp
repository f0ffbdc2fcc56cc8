/*
 * Works out once, for a pair of row widths, each output column's left input column and weights in
 * 256ths, plus byte windows for the AVX-512 path, then scales one row per apply call. apply runs
 * up to three passes over the same output row in order: VBMI window steps from column 0, AVX2
 * gather steps from where those stopped up to vectorColumns_, then the plain loop for the rest, so
 * each column is written once.
 */
#include "media/ColumnFilter.hpp"

#include <algorithm>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Set only for x86-64 under GCC or Clang; elsewhere only the plain loop is built and runs() admits
// only Kernel::plain.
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
      // Scale 1 because `at` holds byte offsets: each lane loads in[at] to in[at + 3], and
      // vectorColumns_ keeps the last of these within the row.
      const __m256i four = _mm256_i32gather_epi32(reinterpret_cast<const int*>(in), index, 1);
      // (left, right) as two 16-bit halves, to meet (256 - f, f).
      const __m256i pair = _mm256_or_si256(_mm256_and_si256(four, low), _mm256_slli_epi32(_mm256_and_si256(four, second), 8));
      // madd_epi16 gives left * (256 - f) + right * f per lane, rounded by 128 before the shift.
      // Example: left 10, right 21, f 128: (1280 + 2688 + 128) >> 8 = 16.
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

// Outputs per VBMI step, and the bytes one step can pick from: two 64-byte loads addressed by
// 7-bit permute indices.
constexpr int64_t kWindowStep = 64;
constexpr int64_t kWindowBytes = 128;

// GCC 12's own AVX-512 header seeds results with a deliberately undefined
// value, which its flow analysis then reports about our code.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

// 64 outputs a step: both taps picked out of the step's 128-byte window by
// byte permutes, weighted in 16 bits (255 * 256 + 128 still fits).
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void columnsVbmi(const uint8_t* in, const int32_t* start,
                                                                        const uint8_t* left, const uint8_t* right,
                                                                        const uint8_t* weight, int64_t steps,
                                                                        uint8_t* out) {
  const __m512i full = _mm512_set1_epi16(256);
  const __m512i half = _mm512_set1_epi16(128);
  for (int64_t step = 0; step < steps; ++step) {
    const uint8_t* window = in + start[step];
    const __m512i lo = _mm512_loadu_si512(window);
    const __m512i hi = _mm512_loadu_si512(window + 64);
    // Index bytes 0..63 pick from lo and 64..127 from hi, so one instruction gathers all 64 left
    // taps and another all 64 right taps.
    const __m512i a = _mm512_permutex2var_epi8(lo, _mm512_loadu_si512(left), hi);
    const __m512i b = _mm512_permutex2var_epi8(lo, _mm512_loadu_si512(right), hi);
    const __m512i f = _mm512_loadu_si512(weight);
    for (int h = 0; h < 2; ++h) {
      const __m512i a16 = _mm512_cvtepu8_epi16(h == 0 ? _mm512_castsi512_si256(a) : _mm512_extracti64x4_epi64(a, 1));
      const __m512i b16 = _mm512_cvtepu8_epi16(h == 0 ? _mm512_castsi512_si256(b) : _mm512_extracti64x4_epi64(b, 1));
      const __m512i f16 = _mm512_cvtepu8_epi16(h == 0 ? _mm512_castsi512_si256(f) : _mm512_extracti64x4_epi64(f, 1));
      // At most 255 * 256 + 128 = 65408, below 65536, so the 16-bit mullo products do not wrap and
      // the logical shift leaves 0..255.
      const __m512i sum = _mm512_add_epi16(_mm512_add_epi16(_mm512_mullo_epi16(a16, _mm512_sub_epi16(full, f16)),
                                                            _mm512_mullo_epi16(b16, f16)),
                                           half);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + h * 32), _mm512_cvtepi16_epi8(_mm512_srli_epi16(sum, 8)));
    }
    left += kWindowStep;
    right += kWindowStep;
    weight += kWindowStep;
    out += kWindowStep;
  }
}

#pragma GCC diagnostic pop
#endif

}  // namespace

// Either width below 1 leaves an empty filter: outWidth_ 0 makes apply write nothing.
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
    // The last outputs sit on the last column with f 0, so the plain loop reads no right tap past
    // the row.
    if (pos >= (inWidth_ - 1) * 256) pos = (inWidth_ - 1) * 256;
    const int32_t f = int32_t(pos & 255);
    at_[size_t(x)] = int32_t(pos >> 8);
    weights_[size_t(x)] = int32_t(uint32_t(256 - f) | uint32_t(f) << 16);
  }
  // Left columns grow with x: the first one whose four bytes pass the row's end ends the vector share.
  vectorColumns_ = int64_t(std::upper_bound(at_.begin(), at_.end(), int32_t(inWidth_ - 4)) - at_.begin());
#ifdef LUMENRAIL_COLUMNS_AVX2
  // The leading steps whose window holds both taps of every output and ends within the row.
  for (int64_t x0 = 0; x0 + kWindowStep <= outWidth_; x0 += kWindowStep) {
    const int32_t start = at_[size_t(x0)];
    // The first step that fails ends the table, since apply takes VBMI steps as contiguous from
    // column 0.
    if (at_[size_t(x0 + kWindowStep - 1)] + 1 - start >= kWindowBytes || start + kWindowBytes > inWidth_) break;
    windowStart_.push_back(start);
    for (int64_t x = x0; x < x0 + kWindowStep; ++x) {
      const int32_t at = at_[size_t(x)] - start;
      windowLeft_.push_back(uint8_t(at));
      windowRight_.push_back(uint8_t(at + 1));
      windowWeight_.push_back(uint8_t(uint32_t(weights_[size_t(x)]) >> 16));
    }
  }
#endif
}

void ColumnFilter::apply(const uint8_t* in, uint8_t* out, Kernel kernel) const {
  int64_t x = 0;
#ifdef LUMENRAIL_COLUMNS_AVX2
  // A kernel asked for but missing falls through: avx512vbmi to AVX2 where present, then plain.
  if (kernel == Kernel::avx512vbmi && runs(Kernel::avx512vbmi)) {
    const int64_t steps = int64_t(windowStart_.size());
    columnsVbmi(in, windowStart_.data(), windowLeft_.data(), windowRight_.data(), windowWeight_.data(), steps, out);
    x = steps * kWindowStep;
  }
  if (kernel != Kernel::plain && runs(Kernel::avx2) && x < vectorColumns_) {
    // Whole 32-column steps only; leftover columns go to the plain loop.
    const int64_t steps = (vectorColumns_ - x) / 32;
    columnsAvx2(in, at_.data() + x, weights_.data() + x, steps, out + x);
    x += steps * 32;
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

// Asks the running processor, not the build target.
bool ColumnFilter::runs(Kernel kernel) {
#ifdef LUMENRAIL_COLUMNS_AVX2
  switch (kernel) {
    case Kernel::plain:
      return true;
    case Kernel::avx2:
      return __builtin_cpu_supports("avx2");
    case Kernel::avx512vbmi:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vbmi");
  }
  return false;
#else
  return kernel == Kernel::plain;
#endif
}

ColumnFilter::Kernel ColumnFilter::bestKernel() {
  // Worked out once, on the first call; later calls return the same choice.
  static const Kernel best =
      runs(Kernel::avx512vbmi) ? Kernel::avx512vbmi : (runs(Kernel::avx2) ? Kernel::avx2 : Kernel::plain);
  return best;
}

}  // namespace lumenrail
