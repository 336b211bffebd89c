#ifndef DRIVER_ALGO_TN_CLIPSTATUS_H
#define DRIVER_ALGO_TN_CLIPSTATUS_H

// The status word of each read clip of a region the tumour-normal callers
// call. The first two bits hold for the whole region; the others are set
// anew at every candidate position, in this order:
//
//   kClipPassBaseFilter   the read selection kept the clip for the pair-HMM
//   kClipWellModeled      its best haplotype explains it
//   kClipAtSite           the read reaches the position
//   kClipPassDownsample   kept by the contamination downsampling
//   kClipPassOverlap      counted at the position (one read per mate pair)
//   kClipAnnotate         handed to the annotators at the position

constexpr int kClipPassBaseFilter = 0x1;
constexpr int kClipWellModeled = 0x2;
constexpr int kClipAtSite = 0x4;
constexpr int kClipPassDownsample = 0x8;
constexpr int kClipPassOverlap = 0x40;
constexpr int kClipAnnotate = 0x80;

#endif  // DRIVER_ALGO_TN_CLIPSTATUS_H
