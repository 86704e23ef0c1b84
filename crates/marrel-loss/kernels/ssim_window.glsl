// The SSIM window shared by the image-loss kernels: an 11-tap normalised
// Gaussian (radius 5, sigma 1.5) applied as five symmetric pair sums and the
// centre tap, and the SSIM constants. The taps are fixed bit patterns, so the
// forward and backward kernels and the host reference agree to the bit.
#ifndef MARREL_LOSS_SSIM_WINDOW_GLSL
#define MARREL_LOSS_SSIM_WINDOW_GLSL

#define G0 uintBitsToFloat(0x3E8832B1u)
#define G1 uintBitsToFloat(0x3E5A1E20u)
#define G2 uintBitsToFloat(0x3DDFF880u)
#define G3 uintBitsToFloat(0x3D13758Cu)
#define G4 uintBitsToFloat(0x3BF8FF02u)
#define G5 uintBitsToFloat(0x3A86CAB8u)
#define SSIM_C1 uintBitsToFloat(0x38D1B717u)
#define SSIM_C2 uintBitsToFloat(0x3A6BEDFAu)
// The single-precision value nearest 1/255: a byte b stands for b * K_BYTE.
#define K_BYTE uintBitsToFloat(0x3B808081u)

// Tap at distance d (1 to 5).
float ssim_tap(uint d) {
  return d == 1u ? G1 : d == 2u ? G2 : d == 3u ? G3 : d == 4u ? G4 : G5;
}

// Channel c (0 red ... 3 alpha) of a packed RGBA8 word.
float unpack_channel(uint word, uint c) { return float((word >> (8u * c)) & 255u) * K_BYTE; }

// The terms of SSIM from the five windowed statistics m (sum of G x, G x^2,
// G y, G y^2, G x y): SSIM = (N1 * N2) / (A * B). The variances are clamped
// at 0, the covariance is not.
struct SsimTerms {
  float mu_x, mu_y, A, B, N1, N2;
};

SsimTerms ssim_terms(const float m[5]) {
  precise float mu_x = m[0];
  precise float mu_y = m[2];
  precise float mu_x2 = mu_x * mu_x;
  precise float mu_y2 = mu_y * mu_y;
  precise float sigma_x = max(0.0, m[1] - mu_x2);
  precise float sigma_y = max(0.0, m[3] - mu_y2);
  precise float sigma_xy = m[4] - mu_x * mu_y;
  precise float A = (mu_x2 + mu_y2) + SSIM_C1;
  precise float B = (sigma_x + sigma_y) + SSIM_C2;
  precise float N1 = ((2.0 * mu_x) * mu_y) + SSIM_C1;
  precise float N2 = (2.0 * sigma_xy) + SSIM_C2;
  return SsimTerms(mu_x, mu_y, A, B, N1, N2);
}

#endif
