#pragma once
// Every frequency band the suite measures or corrects in: how many there are, where their
// edges and centres lie, and the shape of the correction filters. The master's solver and
// the receivers' filter banks both read this, so what the master plans is what a receiver
// builds. Values are computed in single precision, as the stored scales are.

namespace TonequillShared
{
inline constexpr int numLtasBands = 28;  // long-term spectrum, 20 Hz to 20 kHz
inline constexpr int numWidthBands = 3;  // low, mid, high
inline constexpr int numOctaveBands = 8; // 40 Hz to 16 kHz
inline constexpr int numFineBands = 224; // fine spectrum, 20 Hz to 20 kHz
inline constexpr int numEqBands = 16;    // the correction's peaking bands
inline constexpr int numSideEqBands = numOctaveBands;

/** Lower edge in Hz of long-term spectrum band b (b = 0..28; 28 gives 20 kHz). */
float ltasBandEdgeHz(int b) noexcept;
/** Lower edge in Hz of fine band i (i = 0..224). */
float fineBandEdgeHz(int i) noexcept;
inline constexpr float widthBandEdgesHz[numWidthBands + 1] = { 20.0f, 200.0f, 3000.0f, 10000.0f };
inline constexpr float octaveBandEdgesHz[numOctaveBands + 1] = { 40.0f,   120.0f,  250.0f,  500.0f,  1000.0f,
                                                                 2000.0f, 4000.0f, 8000.0f, 16000.0f };
/** The width band (0 low, 1 mid, 2 high) a frequency falls in; the outer bands reach past
    the outer edges. */
constexpr int widthBandOf(double hz) noexcept
{
    return hz < widthBandEdgesHz[1] ? 0 : (hz < widthBandEdgesHz[2] ? 1 : 2);
}
/** The side EQ's bands are the octave bands. */
inline constexpr const float (&sideBandEdges)[numSideEqBands + 1] = octaveBandEdgesHz;

/** Centre of long-term spectrum band i (0..27): 20 x 1000^((i + 0.5)/28) Hz. */
float ltasBandCentreHz(int i) noexcept;
/** Centre of fine band j (0..223, or beyond for points outside the grid):
    20 x 1000^((j + 0.5)/224) Hz. */
float fineBandCentreHz(int j) noexcept;
/** Centre of peaking band k (0..15): 40 x 400^(k/15) Hz. */
float eqBandCentreHz(int k) noexcept;
/** Centre of side EQ band k (0..7): the geometric mean of its edges. */
double sideBandCentreHz(int k) noexcept;

/** Position of `hz` on the long-term spectrum's band index scale (band i's centre is at i). */
float ltasBandPosition(float hz) noexcept;
/** Position of `hz` on the fine bands' index scale (band j's centre is at j). */
float fineBandPosition(float hz) noexcept;

/** Q of every peaking band of the 16-band EQ. */
inline constexpr float eqBandQ = 1.4f;
/** Q of every side EQ band. */
inline constexpr double sideEqBandQ = 1.41;
} // namespace TonequillShared
