#version 460
// Two nearest descriptors of buffer B for every feature of buffer A. A
// workgroup serves 64 consecutive queries; equal distances go to the lowest
// candidate index. Squared distances are exact integers: |a|^2 + |b|^2 -
// 2 a.b over byte values, so both forms below give the same bits as an
// integer computation.
//
// ONE_QUERY, the form for GPUs: one query per invocation, kept packed, and
// the candidates streamed through shared memory 64 at a time, the distances
// taken with packed-byte dot products.
//
// Otherwise, the form for CPU devices: the work of a workgroup is a grid of
// 8 query groups by 8 candidate phases. Invocation t = 8 * phase + group
// holds the 8 queries 8 * group .. 8 * group + 7 of the workgroup unpacked to
// floats, and scans the candidates begin + phase, begin + phase + 8, ... in
// increasing order, unpacking each candidate word once for its 8 queries.
// Each loaded word thus feeds 32 multiply-adds, which is what keeps devices
// with costly memory reads busy with arithmetic; on a GPU the 1024 live
// floats of an invocation would spill its registers. The 8 partial results
// of a query then meet in shared memory and invocation t writes the record
// of query t of the workgroup. Every product and partial sum is an integer
// below 2^24, so the float arithmetic is exact in any order.
//
// TEXEL_READS makes the CPU form read the descriptors through texel views of
// the same buffers (bindings 4 and 5), which CPU devices fetch for a whole
// vector of invocations at once where storage-buffer reads go one
// invocation at a time; the eight invocations of a vector share their
// candidate, so each texel feeds them all.
//
// Variants: GUIDED keeps candidates that pass an epipolar and/or homography
// test, SPHERE keeps candidates near the query's epipolar great circle of
// equirectangular images, SPLIT_K scans one slice of B per workgroup row and
// writes partial results for the reduction pass.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "dot.glsl"
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(std430, binding = 0) readonly buffer ListA { uint count; uint capacity; Feature features[]; } a;
layout(std430, binding = 1) readonly buffer ListB { uint count; uint capacity; Feature features[]; } b;
#ifdef SPLIT_K
struct Partial { uint nn1_idx; uint nn2_idx; float nn1_dist_sq; float nn2_dist_sq; };
layout(std430, binding = 3) writeonly buffer Partials { Partial partials[]; };
#else
layout(std430, binding = 2) writeonly buffer Matches { Match matches[]; };
#endif

#if defined(GUIDED)
layout(push_constant) uniform Push {
  float epipolar_matrix[9];
  float homography[9];
  int mode;
  float threshold;
} pc;
#elif defined(SPHERE)
layout(push_constant) uniform Push {
  float essential[9];
  float cx_a;
  float cy_a;
  float width_a;
  float cx_b;
  float cy_b;
  float width_b;
  float epipolar_sine;
  float max_abs_sin_latitude;
} pc;

vec3 Ray(vec2 p, float cx, float cy, float width) {
  const float lon = ((p.x - cx) / width) * TWO_PI;
  const float lat = ((p.y - cy) / width) * -TWO_PI;
  return vec3(cos(lat) * sin(lon), -sin(lat), cos(lat) * cos(lon));
}
#endif

#ifdef ONE_QUERY
#if defined(GUIDED)
shared vec2 s_position[64];
shared vec2 s_epipolar_terms[64];
#elif defined(SPHERE)
shared vec3 s_ray[64];
#endif
shared uint s_words[64][32];
shared uint s_norm[64];

void main() {
  const uint q = gl_GlobalInvocationID.x;
  const uint t = gl_LocalInvocationID.x;
  const uint na = a.count;
  const uint nb = b.count;
  bool valid = q < na;

  uint words[32];
  uint qq = 0u;
  if (valid) {
    for (int w = 0; w < 32; ++w) {
      words[w] = a.features[q].descriptor[w];
      qq += DotWords(words[w], words[w]);
    }
  }

#if defined(GUIDED)
  const mat3 M = mat3(pc.epipolar_matrix[0], pc.epipolar_matrix[1], pc.epipolar_matrix[2],
                      pc.epipolar_matrix[3], pc.epipolar_matrix[4], pc.epipolar_matrix[5],
                      pc.epipolar_matrix[6], pc.epipolar_matrix[7], pc.epipolar_matrix[8]);
  const mat3 Hm = mat3(pc.homography[0], pc.homography[1], pc.homography[2],
                       pc.homography[3], pc.homography[4], pc.homography[5],
                       pc.homography[6], pc.homography[7], pc.homography[8]);
  const bool use_epipolar = (pc.mode & 1) != 0;
  const bool use_homography = (pc.mode & 2) != 0;
  vec3 line = vec3(0.0);
  float line_norm = 0.0;
  vec2 transferred = vec2(0.0);
  if (valid) {
    const vec3 p = vec3(a.features[q].x, a.features[q].y, 1.0);
    if (use_epipolar) {
      line = M * p;
      line_norm = line.x * line.x + line.y * line.y;
    }
    if (use_homography) {
      const vec3 hp = Hm * p;
      transferred = hp.xy / hp.z;
    }
  }
#elif defined(SPHERE)
  vec3 normal = vec3(0.0);
  float bound = pc.epipolar_sine;
  if (valid) {
    const vec3 ray = Ray(vec2(a.features[q].x, a.features[q].y), pc.cx_a, pc.cy_a, pc.width_a);
    if (abs(ray.y) > pc.max_abs_sin_latitude) {
      matches[q] = Match(q, 0u, 0u, Infinity(), Infinity());
      valid = false;
    } else {
      const mat3 E = mat3(pc.essential[0], pc.essential[1], pc.essential[2],
                          pc.essential[3], pc.essential[4], pc.essential[5],
                          pc.essential[6], pc.essential[7], pc.essential[8]);
      normal = E * ray;
      const float len = length(normal);
      if (len <= 1e-10) {
        normal = vec3(0.0);
        bound = 1.0;
      } else {
        normal /= len;
      }
    }
  }
#endif

  float best1 = Infinity(), best2 = Infinity();
  uint nn1 = 0u, nn2 = 0u;

#ifdef SPLIT_K
  const uint K = gl_NumWorkGroups.y;
  const uint slice = gl_WorkGroupID.y;
  const uint slice_length = ((((nb + K - 1u) / K) + 63u) / 64u) * 64u;
  const uint begin = min(slice * slice_length, nb);
  const uint end = min(begin + slice_length, nb);
#else
  const uint begin = 0u;
  const uint end = nb;
#endif

  for (uint block = begin; block < end; block += 64u) {
    const uint c = block + t;
    if (c < end) {
      uint norm = 0u;
      for (int w = 0; w < 32; ++w) {
        const uint word = b.features[c].descriptor[w];
        s_words[t][w] = word;
        norm += DotWords(word, word);
      }
      s_norm[t] = norm;
#if defined(GUIDED)
      const vec2 pos = vec2(b.features[c].x, b.features[c].y);
      s_position[t] = pos;
      if (use_epipolar) {
        const vec3 tl = transpose(M) * vec3(pos, 1.0);
        s_epipolar_terms[t] = vec2(tl.x * tl.x, tl.y * tl.y);
      }
#elif defined(SPHERE)
      s_ray[t] = Ray(vec2(b.features[c].x, b.features[c].y), pc.cx_b, pc.cy_b, pc.width_b);
#endif
    }
    barrier();
    if (valid) {
      const uint n = min(64u, end - block);
      for (uint i = 0u; i < n; ++i) {
#if defined(GUIDED)
        bool pass = false;
        if (use_epipolar) {
          const vec2 p2 = s_position[i];
          const float e = line.x * p2.x + line.y * p2.y + line.z;
          pass = e * e <= pc.threshold * (line_norm + s_epipolar_terms[i].x + s_epipolar_terms[i].y);
        }
        if (!pass && use_homography) {
          const vec2 diff = transferred - s_position[i];
          pass = dot(diff, diff) <= pc.threshold;
        }
        if (!pass) continue;
#elif defined(SPHERE)
        const vec3 rb = s_ray[i];
        if (abs(rb.y) > pc.max_abs_sin_latitude) continue;
        if (!(abs(dot(normal, rb)) <= bound)) continue;
#endif
        uint dot_sum = 0u;
        for (int w = 0; w < 32; ++w) dot_sum += DotWords(words[w], s_words[i][w]);
        const float d2 = float(qq + s_norm[i] - 2u * dot_sum);
        const uint idx = block + i;
        if (d2 < best1) {
          best2 = best1;
          nn2 = nn1;
          best1 = d2;
          nn1 = idx;
        } else if (d2 < best2) {
          best2 = d2;
          nn2 = idx;
        }
      }
    }
    barrier();
  }

  if (!valid) return;
#ifdef SPLIT_K
  partials[q * K + slice] = Partial(nn1, nn2, best1, best2);
#else
  matches[q] = Match(q, nn1, nn2, sqrt(best1), sqrt(best2));
#endif
}

#else  // ONE_QUERY

// Loops written out, so that every array index is a constant and the values
// stay in registers.
#define FOR_EACH_WORD(M) \
  M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7) M(8) M(9) M(10) M(11) M(12) M(13) M(14) M(15) \
  M(16) M(17) M(18) M(19) M(20) M(21) M(22) M(23) M(24) M(25) M(26) M(27) M(28) M(29) M(30) M(31)
#define FOR_EACH_QUERY(M) M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7)
#define FOR_EACH_WORD_OF_QUERY(M, r)                                                       \
  M(r, 0) M(r, 1) M(r, 2) M(r, 3) M(r, 4) M(r, 5) M(r, 6) M(r, 7) M(r, 8) M(r, 9) M(r, 10) \
  M(r, 11) M(r, 12) M(r, 13) M(r, 14) M(r, 15) M(r, 16) M(r, 17) M(r, 18) M(r, 19)        \
  M(r, 20) M(r, 21) M(r, 22) M(r, 23) M(r, 24) M(r, 25) M(r, 26) M(r, 27) M(r, 28)        \
  M(r, 29) M(r, 30) M(r, 31)

// Through signed integers, whose conversion to float is cheaper than the
// unsigned one on some devices; the bytes fit either way.
vec4 Unpack(uint word) {
  const int w = int(word);
  return vec4(ivec4(w & 0xff, (w >> 8) & 0xff, (w >> 16) & 0xff, (w >> 24) & 0xff));
}

#ifdef TEXEL_READS
// The SIFT buffers A and B as texels of four words.
layout(binding = 4) uniform usamplerBuffer a_texels;
layout(binding = 5) uniform usamplerBuffer b_texels;

// Words s .. s + 3 of the eight words of lo and hi.
uvec4 Align(uvec4 lo, uvec4 hi, uint s) {
  return s == 0u ? lo : s == 1u ? uvec4(lo.yzw, hi.x) : s == 2u ? uvec4(lo.zw, hi.xy) : uvec4(lo.w, hi.xyz);
}

// The 32 descriptor words of record i of a packed SIFT buffer: two header
// words, then 41 words a record, the descriptor from word 9 of it. The
// record's words are not aligned to texels, so nine texels are fetched and
// shifted; the ninth is only needed when the shift is not 0, and is then
// within the record.
void DescriptorTexels(usamplerBuffer texels, uint i, out uvec4 d[8]) {
  const uint first = 11u + 41u * i;
  const int texel = int(first >> 2u);
  const uint s = first & 3u;
  uvec4 t[9];
  for (int j = 0; j < 8; ++j) t[j] = texelFetch(texels, texel + j);
  t[8] = texelFetch(texels, texel + (s == 0u ? 7 : 8));
  for (int j = 0; j < 8; ++j) d[j] = Align(t[j], t[j + 1], s);
}

// The position (x, y), words 0 and 1 of record i; the second texel is only
// needed when x is the last word of the first.
vec2 PositionTexels(usamplerBuffer texels, uint i) {
  const uint first = 2u + 41u * i;
  const int texel = int(first >> 2u);
  const uint s = first & 3u;
  const uvec4 lo = texelFetch(texels, texel);
  const uvec4 hi = texelFetch(texels, texel + (s == 3u ? 1 : 0));
  const uvec4 words = Align(lo, hi, s);
  return uintBitsToFloat(words.xy);
}
#define CANDIDATE_POSITION(c) PositionTexels(b_texels, c)
#else
#define CANDIDATE_POSITION(c) vec2(b.features[c].x, b.features[c].y)
#endif

// The two best (distance, index) pairs of every query slot and phase.
shared vec2 s_best[64][8];
shared uvec2 s_nn[64][8];

float best1, best2;
uint nn1, nn2;

// Ordered by distance, then by index: the order in which a scan of all
// candidates by increasing index keeps its two best.
void Insert(float d, uint idx) {
  if (d < best1 || (d == best1 && idx < nn1)) {
    best2 = best1;
    nn2 = nn1;
    best1 = d;
    nn1 = idx;
  } else if (d < best2 || (d == best2 && idx < nn2)) {
    best2 = d;
    nn2 = idx;
  }
}

void main() {
  const uint t = gl_LocalInvocationID.x;
  const uint group = t & 7u;
  const uint phase = t >> 3u;
  const uint first_query = gl_WorkGroupID.x * 64u + group * 8u;
  const uint na = a.count;
  const uint nb = b.count;

  // The queries of this invocation; those beyond the list stay zero and are
  // never written.
  vec4 query[8][32];
  float qq[8];
#ifdef TEXEL_READS
#define READ_QUERY(r) uvec4 qd[8]; DescriptorTexels(a_texels, first_query + r, qd);
#define QUERY_WORD(r, w) qd[(w) >> 2][(w) & 3]
#else
#define READ_QUERY(r)
#define QUERY_WORD(r, w) a.features[first_query + r].descriptor[w]
#endif
#define LOAD_QUERY_WORD(r, w)               \
  {                                         \
    const uint word = QUERY_WORD(r, w);     \
    query[r][w] = Unpack(word);             \
    qq_int += DotWords(word, word);         \
  }
#define LOAD_QUERY(r)                                   \
  {                                                     \
    uint qq_int = 0u;                                   \
    if (first_query + r < na) {                         \
      READ_QUERY(r)                                     \
      FOR_EACH_WORD_OF_QUERY(LOAD_QUERY_WORD, r)        \
    } else {                                            \
      FOR_EACH_WORD_OF_QUERY(CLEAR_QUERY_WORD, r)       \
    }                                                   \
    qq[r] = float(qq_int);                              \
  }
#define CLEAR_QUERY_WORD(r, w) query[r][w] = vec4(0.0);
  FOR_EACH_QUERY(LOAD_QUERY)

#if defined(GUIDED)
  const mat3 M = mat3(pc.epipolar_matrix[0], pc.epipolar_matrix[1], pc.epipolar_matrix[2],
                      pc.epipolar_matrix[3], pc.epipolar_matrix[4], pc.epipolar_matrix[5],
                      pc.epipolar_matrix[6], pc.epipolar_matrix[7], pc.epipolar_matrix[8]);
  const mat3 Hm = mat3(pc.homography[0], pc.homography[1], pc.homography[2],
                       pc.homography[3], pc.homography[4], pc.homography[5],
                       pc.homography[6], pc.homography[7], pc.homography[8]);
  const bool use_epipolar = (pc.mode & 1) != 0;
  const bool use_homography = (pc.mode & 2) != 0;
  vec3 line[8];
  float line_norm[8];
  vec2 transferred[8];
#define QUERY_GEOMETRY(r)                                                              \
  {                                                                                    \
    line[r] = vec3(0.0);                                                               \
    line_norm[r] = 0.0;                                                                \
    transferred[r] = vec2(0.0);                                                        \
    if (first_query + r < na) {                                                        \
      const vec3 p = vec3(a.features[first_query + r].x, a.features[first_query + r].y, 1.0); \
      if (use_epipolar) {                                                              \
        line[r] = M * p;                                                               \
        line_norm[r] = line[r].x * line[r].x + line[r].y * line[r].y;                  \
      }                                                                                \
      if (use_homography) {                                                            \
        const vec3 hp = Hm * p;                                                        \
        transferred[r] = hp.xy / hp.z;                                                 \
      }                                                                                \
    }                                                                                  \
  }
  FOR_EACH_QUERY(QUERY_GEOMETRY)
#elif defined(SPHERE)
  // A query near a pole takes no candidate: its record keeps indices 0 and
  // infinite distances.
  vec3 normal[8];
  float bound[8];
  bool scans[8];
#define QUERY_GEOMETRY(r)                                                                 \
  {                                                                                       \
    normal[r] = vec3(0.0);                                                                \
    bound[r] = pc.epipolar_sine;                                                          \
    scans[r] = false;                                                                     \
    if (first_query + r < na) {                                                           \
      const vec3 ray = Ray(vec2(a.features[first_query + r].x, a.features[first_query + r].y), \
                           pc.cx_a, pc.cy_a, pc.width_a);                                 \
      if (abs(ray.y) <= pc.max_abs_sin_latitude) {                                        \
        scans[r] = true;                                                                  \
        const mat3 E = mat3(pc.essential[0], pc.essential[1], pc.essential[2],            \
                            pc.essential[3], pc.essential[4], pc.essential[5],            \
                            pc.essential[6], pc.essential[7], pc.essential[8]);           \
        normal[r] = E * ray;                                                              \
        const float len = length(normal[r]);                                              \
        if (len <= 1e-10) {                                                               \
          normal[r] = vec3(0.0);                                                          \
          bound[r] = 1.0;                                                                 \
        } else {                                                                          \
          normal[r] /= len;                                                               \
        }                                                                                 \
      }                                                                                   \
    }                                                                                     \
  }
  FOR_EACH_QUERY(QUERY_GEOMETRY)
#endif

  float b1[8], b2[8];
  uint n1[8], n2[8];
#define CLEAR_BEST(r) b1[r] = Infinity(); b2[r] = Infinity(); n1[r] = 0u; n2[r] = 0u;
  FOR_EACH_QUERY(CLEAR_BEST)

#ifdef SPLIT_K
  const uint K = gl_NumWorkGroups.y;
  const uint slice = gl_WorkGroupID.y;
  const uint slice_length = ((((nb + K - 1u) / K) + 63u) / 64u) * 64u;
  const uint begin = min(slice * slice_length, nb);
  const uint end = min(begin + slice_length, nb);
#else
  const uint begin = 0u;
  const uint end = nb;
#endif

  for (uint c = begin + phase; c < end; c += 8u) {
#if defined(GUIDED)
    const vec2 p2 = CANDIDATE_POSITION(c);
    vec2 terms = vec2(0.0);
    if (use_epipolar) {
      const vec3 tl = transpose(M) * vec3(p2, 1.0);
      terms = vec2(tl.x * tl.x, tl.y * tl.y);
    }
#elif defined(SPHERE)
    const vec3 rb = Ray(CANDIDATE_POSITION(c), pc.cx_b, pc.cy_b, pc.width_b);
    const bool in_band = abs(rb.y) <= pc.max_abs_sin_latitude;
#endif
    // The candidate unpacked once, then the products summed two queries at
    // a time over all words: eight independent sums in flight, few enough
    // to stay in a CPU's vector registers, many enough to hide the latency
    // of each multiply-add.
#ifdef TEXEL_READS
    uvec4 cd[8];
    DescriptorTexels(b_texels, c, cd);
#define CANDIDATE_WORD_BITS(w) cd[(w) >> 2][(w) & 3]
#else
#define CANDIDATE_WORD_BITS(w) b.features[c].descriptor[w]
#endif
    vec4 cw[32];
    vec4 norm = vec4(0.0);
#define CANDIDATE_WORD(w)                   \
  {                                         \
    cw[w] = Unpack(CANDIDATE_WORD_BITS(w)); \
    norm = fma(cw[w], cw[w], norm);         \
  }
    FOR_EACH_WORD(CANDIDATE_WORD)
    vec4 acc[8];
#define CLEAR_ACC(r) acc[r] = vec4(0.0);
    FOR_EACH_QUERY(CLEAR_ACC)
#define ACCUMULATE_TWO(p, w)                                          \
  acc[2 * p] = fma(query[2 * p][w], cw[w], acc[2 * p]);               \
  acc[2 * p + 1] = fma(query[2 * p + 1][w], cw[w], acc[2 * p + 1]);
#define ACCUMULATE_PAIR(p) FOR_EACH_WORD_OF_QUERY(ACCUMULATE_TWO, p)
    ACCUMULATE_PAIR(0) ACCUMULATE_PAIR(1) ACCUMULATE_PAIR(2) ACCUMULATE_PAIR(3)
    const float cc = (norm.x + norm.y) + (norm.z + norm.w);
#if defined(GUIDED)
#define PASSES(r)                                                                    \
  ((use_epipolar && (line[r].x * p2.x + line[r].y * p2.y + line[r].z) *              \
                            (line[r].x * p2.x + line[r].y * p2.y + line[r].z) <=     \
                        pc.threshold * (line_norm[r] + terms.x + terms.y)) ||        \
   (use_homography && dot(transferred[r] - p2, transferred[r] - p2) <= pc.threshold))
#elif defined(SPHERE)
#define PASSES(r) (scans[r] && in_band && abs(dot(normal[r], rb)) <= bound[r])
#else
#define PASSES(r) true
#endif
    // Within one phase the candidates come in increasing order, so a
    // strictly smaller distance is needed to replace a best pair.
#define UPDATE(r)                                                                       \
  {                                                                                     \
    const float d2 = (qq[r] + cc) - 2.0 * ((acc[r].x + acc[r].y) + (acc[r].z + acc[r].w)); \
    if (PASSES(r)) {                                                                    \
      if (d2 < b1[r]) {                                                                 \
        b2[r] = b1[r];                                                                  \
        n2[r] = n1[r];                                                                  \
        b1[r] = d2;                                                                     \
        n1[r] = c;                                                                      \
      } else if (d2 < b2[r]) {                                                          \
        b2[r] = d2;                                                                     \
        n2[r] = c;                                                                      \
      }                                                                                 \
    }                                                                                   \
  }
    FOR_EACH_QUERY(UPDATE)
  }

#define SHARE(r) s_best[group * 8u + r][phase] = vec2(b1[r], b2[r]); s_nn[group * 8u + r][phase] = uvec2(n1[r], n2[r]);
  FOR_EACH_QUERY(SHARE)
  barrier();

  const uint q = gl_WorkGroupID.x * 64u + t;
  if (q >= na) return;
  best1 = Infinity();
  best2 = Infinity();
  nn1 = 0u;
  nn2 = 0u;
  for (uint p = 0u; p < 8u; ++p) {
    Insert(s_best[t][p].x, s_nn[t][p].x);
    Insert(s_best[t][p].y, s_nn[t][p].y);
  }
#ifdef SPLIT_K
  partials[q * K + slice] = Partial(nn1, nn2, best1, best2);
#else
  matches[q] = Match(q, nn1, nn2, sqrt(best1), sqrt(best2));
#endif
}
#endif  // ONE_QUERY
