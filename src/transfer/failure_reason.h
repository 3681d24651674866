#pragma once
// Moved to platform/, where the front ends may read it too.
#include "platform/failure_reason.h"
