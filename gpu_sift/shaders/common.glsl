// Records shared by the SIFT shaders; the layouts match gpusift_Feature and
// gpusift_Match of the library's interface byte for byte.
#ifdef PYRAMID_R16F
#define PYRAMID_FORMAT r16f
#else
#define PYRAMID_FORMAT r32f
#endif

#define PI 3.14159265358979
#define TWO_PI 6.28318530717959

struct Feature {
  float x;
  float y;
  float x_octave;
  float y_octave;
  uint scale_index;
  int octave;
  float sigma;
  float orientation;
  float response;
  uint descriptor[32];
};

struct Match {
  uint query_idx;
  uint nn1_idx;
  uint nn2_idx;
  float nn1_dist;
  float nn2_dist;
};

float Infinity() { return uintBitsToFloat(0x7f800000u); }

// Brings an angle of (-2 pi, 2 pi) into [0, 2 pi].
float WrapAngle(float a) { return a < 0.0 ? a + TWO_PI : a; }

// Row of point p of a window `side` points wide (inv_side = 1 / side): p / side
// without an integer division, which devices without vector division run
// lane by lane. Exact for the window sizes used (p below 2^20).
int WindowRow(int p, int side, float inv_side) {
  int row = int((float(p) + 0.5) * inv_side);
  if (row * side > p) row -= 1;
  else if ((row + 1) * side <= p) row += 1;
  return row;
}
