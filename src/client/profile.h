// The profile file ("[WEFT]" and key=value lines under the user directory)
// and the client's DSA identity (key seed and parameter index), kept in the
// file or, with "SaveSecure", in the keyring.
#pragma once

#include <cstdint>
#include <string>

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

namespace zel {
// The MD5 id (32 lower-case hexadecimal digits) of the client key built from
// the 20-byte seed and the parameter index; empty when no key can be built.
std::string identity_md5_id(const uint8_t* seed, int index);
}  // namespace zel
