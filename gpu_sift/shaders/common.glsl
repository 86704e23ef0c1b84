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
