#pragma once

// Speech or not in each 10 ms frame of one side, from the frame's level
// against a floor that follows the background noise.

namespace quorvel::dsp {

class VoiceActivity {
 public:
  // `mean_square` of a frame of 16-bit samples. `masking` is a mean square
  // the frame must exceed as well: the residual echo expected in it.
  bool frame(double mean_square, double masking = 0.0) noexcept;

 private:
  double floor_db_ = -90.0;
};

}  // namespace quorvel::dsp
