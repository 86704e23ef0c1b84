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

#endif
