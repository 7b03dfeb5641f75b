// The inner loops of single-query attention, for the query heads that share one key/value head:
// the scores of every key, and the weighted sum of the values. Keys and values are read in place
// (the rows of a cache buffer, `stride` floats apart, each of `dim` contiguous floats).
//
// On AVX2 the scores of eight keys come out of one pass (eight dot products reduced together)
// and every block of keys is read once for all heads of the group; the weighted sum runs over
// the width in vectors. Each score is one dot product and each output one sum over the keys in
// index order, whatever the heads around it, so the way heads are cut over threads changes no
// result.
#pragma once

#include <cstddef>

namespace tensor::attend {

// A run of rows: row j at data + j * stride.
struct Rows {
  const float* data;
  std::size_t count;
  std::size_t stride;
};

// scores[h * keys.count + j] = scale · (q[h * dim ...] · key j) for h in [0, heads).
void scores(const float* q, std::size_t heads, const Rows& keys, std::size_t dim, float scale,
            float* scores);

// out[0, dim) = Σ_j p[j] · value j, j from 0 up.
void weighted_sum(const float* p, const Rows& values, std::size_t dim, float* out);

// The portable forms, for tests that compare the two.
void scores_portable(const float* q, std::size_t heads, const Rows& keys, std::size_t dim,
                     float scale, float* scores);
void weighted_sum_portable(const float* p, const Rows& values, std::size_t dim, float* out);

}  // namespace tensor::attend
