// The profile file ("[WEFT]" and key=value lines under the user directory)
// and the client's DSA identity (key seed and parameter index), kept in the
// file or, with "SaveSecure", in the keyring.
#pragma once

struct KivCtx;
struct KivSettings;

extern "C" {

// 1 when the profile file opens and holds at least one byte.
int kivSettingsCheckProfileExists(KivCtx* ctx);
// 1 when the file held a "[WEFT]" section.
int kivSettingsLoad(KivCtx* ctx);
int kivSettingsLoadFromString(KivSettings* settings, const char* text);
// 1 when the file was written.
int kivSettingsSave(KivCtx* ctx);

// Makes what is missing of the identity: a random 20-byte seed (as base64)
// and a random index.
void settings_make_identity(KivSettings* settings);
// Hands the identity to the session and fills "Id" when it is empty.
void settings_apply_identity(KivCtx* ctx);

}  // extern "C"
