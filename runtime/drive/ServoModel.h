// A servo axis that follows a repeating setpoint profile: moves out and back with trapezoidal
// speed profiles and rests in between; the actual position follows through a position loop with
// speed feed-forward and a lagging speed loop, so the lag error grows while it accelerates.
#ifndef OVDRIVE_SERVOMODEL_H
#define OVDRIVE_SERVOMODEL_H

#include "sim/DriveBus.h"

namespace ovdrive {

class ServoModel {
 public:
  explicit ServoModel(const sim::ServoProfile& profile);
  // Advances the axis by one drive cycle of dt seconds.
  void step(double dt);
  double signal(sim::ServoSignal signal) const;

 private:
  // Setpoint position and speed at time t of the repeating profile.
  void setpoint(double t, double& position, double& speed) const;

  sim::ServoProfile profile_;
  double accelTime_ = 0.0;  // of one move
  double cruiseTime_ = 0.0;
  double peakSpeed_ = 0.0;
  double moveTime_ = 0.0;
  double time_ = 0.0;
  double setPosition_ = 0.0;
  double setSpeed_ = 0.0;
  double position_ = 0.0;
  double speed_ = 0.0;
  double acceleration_ = 0.0;
};

}  // namespace ovdrive

#endif
