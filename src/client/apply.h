// Applying the settings: before each connection the profile in the settings
// record is validated (out-of-range values written back as their defaults)
// and pushed into the session, network record, logging, input side, display
// and identity, and the log file is opened afresh with its start lines.
#pragma once

struct KivCtx;

extern "C" {

void kivSettingsApply(KivCtx* ctx);

}  // extern "C"
