#pragma once

// What a quorvel_handle* points to: one share of a Recorder.

#include <memory>

#include "quorvel.h"
#include "recorder/recorder.hpp"

struct quorvel_handle {
  std::shared_ptr<quorvel::Recorder> recorder;
};
