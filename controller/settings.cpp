/*
 * Brings a step value into the range from STEP_MIN to STEP_MAX.
 */
#include "settings.h"

double clamp_step(double value) {
  // Written as a negated comparison so NaN also becomes STEP_MIN.
  if (!(value >= STEP_MIN))
    return STEP_MIN;
  return value > STEP_MAX ? STEP_MAX : value;
}
