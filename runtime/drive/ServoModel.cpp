/*
 * Simulates one servo axis in discrete time steps. The constructor derives the ramp and cruise
 * times of one move from the profile. Each step of an enabled axis then advances the time, takes
 * the setpoint for it and lets actual speed and position follow. Reading a signal changes nothing,
 * so signals read between two steps describe the same instant.
 */
#include "ServoModel.h"

#include <math.h>

#include <algorithm>

namespace ovdrive {

ServoModel::ServoModel(const sim::ServoProfile& profile) : profile_(profile) {
  const double d = profile.distance, v = profile.speed, a = profile.acceleration;
  // Negated comparisons also catch NaN. moveTime_ then stays 0, which setpoint tests before
  // dividing by the period.
  if (!(d > 0.0) || !(v > 0.0) || !(a > 0.0)) return;  // no move: the setpoint stays at 0
  // Both ramps together cover v * v / a. With v 100 and a 1000 that is 10: a distance of 50 gives
  // 0.1 s ramps and 0.4 s of cruise, a distance of 5 takes this branch.
  if (v * v / a >= d) {
    // Too short to reach the speed: accelerate over half the distance, then brake.
    accelTime_ = sqrt(d / a);
    peakSpeed_ = a * accelTime_;
  } else {
    accelTime_ = v / a;
    peakSpeed_ = v;
    cruiseTime_ = (d - v * accelTime_) / v;
  }
  moveTime_ = 2.0 * accelTime_ + cruiseTime_;
}

void ServoModel::setpoint(double t, double& position, double& speed) const {
  position = speed = 0.0;
  if (moveTime_ <= 0.0) return;
  const double dwell = std::max(profile_.dwell, 0.0);
  const double period = 2.0 * (moveTime_ + dwell);
  double tau = fmod(t, period);
  const bool back = tau >= moveTime_ + dwell;
  if (back) tau -= moveTime_ + dwell;
  double s = profile_.distance, v = 0.0;  // at rest after the move
  const double a = profile_.acceleration;
  if (tau < accelTime_) {
    s = 0.5 * a * tau * tau;
    v = a * tau;
  } else if (tau < accelTime_ + cruiseTime_) {
    s = 0.5 * a * accelTime_ * accelTime_ + peakSpeed_ * (tau - accelTime_);
    v = peakSpeed_;
  } else if (tau < moveTime_) {
    // Counted back from the end, so the move arrives at exactly the distance with speed 0.
    const double u = moveTime_ - tau;
    s = profile_.distance - 0.5 * a * u * u;
    v = a * u;
  }
  position = back ? profile_.distance - s : s;
  speed = back ? -v : v;
}

void ServoModel::step(double dt) {
  if (!(dt > 0.0)) return;
  if (!profile_.enabled) {
    // Dropping the setpoint onto the position makes the lag error 0; time_ stands still.
    setPosition_ = position_;
    setSpeed_ = speed_ = acceleration_ = 0.0;
    return;
  }
  time_ += dt;
  setpoint(time_, setPosition_, setSpeed_);
  // The loop gain is held where the discrete loop stays stable for long drive cycles.
  const double gain = std::min(std::max(profile_.gain, 0.0), 0.5 / dt);
  const double command = setSpeed_ + gain * (setPosition_ - position_);
  const double speedLag = 0.004;  // s, the speed loop's time constant
  const double previous = speed_;
  // The cap lets a dt above the lag reach the command in one step instead of overshooting it.
  speed_ += (command - speed_) * std::min(1.0, dt / speedLag);
  position_ += speed_ * dt;
  acceleration_ = (speed_ - previous) / dt;
}

double ServoModel::signal(sim::ServoSignal signal) const {
  const double still = std::max(1e-9, 1e-3 * fabs(profile_.speed));
  switch (signal) {
    case sim::ServoSignal::SetPosition:
      return setPosition_;
    case sim::ServoSignal::Position:
      return position_;
    case sim::ServoSignal::LagError:
      return setPosition_ - position_;
    case sim::ServoSignal::SetSpeed:
      return setSpeed_;
    case sim::ServoSignal::Speed:
      return speed_;
    case sim::ServoSignal::Current: {
      const double friction = fabs(speed_) > still ? copysign(profile_.frictionCurrent, speed_) : 0.0;
      return profile_.currentPerAccel * acceleration_ + friction;
    }
    case sim::ServoSignal::StatusWord: {
      if (!profile_.enabled) return sim::kServoReady;
      uint16_t word = sim::kServoReady | sim::kServoEnabled;
      if (fabs(speed_) > still) word |= sim::kServoMoving;
      // The exact comparison works because setpoint assigns a plain 0.0 during the dwell.
      if (setSpeed_ == 0.0 && fabs(setPosition_ - position_) <= profile_.inPositionWindow)
        word |= sim::kServoInPosition;
      return word;
    }
  }
  return 0.0;
}

}  // namespace ovdrive
