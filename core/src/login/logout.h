#pragma once
// Signing this computer out: commands ended, undelivered reports dropped, the login cleared
// and saved, then the login, the session and the run loop told, in that order, so that the
// restarted run loop finds no token.
#include "state/state.h"

namespace hand {

void logout(const Core& core);

}  // namespace hand
