// Natives of com.mervik.zel.control.ClientDevice and ClientChannel: volume
// and mute, the sound server's device lists, the smart-card reader list and
// the clipboard channels, with the Java strings and arrays they need.
#include <stdlib.h>

#include "audio/audio.h"
#include "audio/device.h"
#include "base/list.h"
#include "base/log.h"
#include "control/control.h"
#include "control/jni_util.h"
#include "rdd/rdd_kiru.h"

using zel::jni::LocalRef;
using zel::jni::StringChars;

namespace {

constexpr int kMaxVolume = 31;
// This is both the number of slots handed to the audio layer and the cap on the count it returns.
// The layer is not told the size, so the array must never have fewer slots than the layer can
// fill.
constexpr int kMaxAudioDevices = 16;
// One number plays two parts: the type createChannel accepts, and the event type whose data
// readChannelEvent copies out.
constexpr int kClipboardChannel = 1;
constexpr jsize kChannelInfoLength = 4;

// A new String[count] whose elements are the empty string; null (no
// exception pending) when the virtual machine could not make it.
jobjectArray new_string_array(JNIEnv* env, jsize count) {
  LocalRef<jclass> cls(env, zel::jni::find_class(env, "java/lang/String"));
  if (!cls) return nullptr;
  // This string fills each slot of the new array, so Java finds no null element even where a later
  // set_text fails.
  LocalRef<jstring> empty(env, env->NewStringUTF(""));
  if (zel::jni::clear_exception(env) || !empty) return nullptr;
  jobjectArray arr = env->NewObjectArray(count, cls.get(), empty.get());
  // Exceptions are cleared here, so callers need to test just for null and can go on making Java
  // calls.
  if (zel::jni::clear_exception(env)) return nullptr;
  return arr;
}

// Stores a Java string of text at index (the element stays the empty string
// when the string cannot be made).
void set_text(JNIEnv* env, jobjectArray arr, jsize index, const char* text) {
  LocalRef<jstring> s(env, zel::jni::new_string(env, text));
  if (!s) return;
  env->SetObjectArrayElement(arr, index, s.get());
  // A store that failed must not leave its exception pending, because the callers' loops make
  // further Java calls for the next element.
  zel::jni::clear_exception(env);
}

// The sources (record) or sinks of the sound server as "description,name"
// texts. Every text is freed, whether or not the array could be made.
jobjectArray audio_devices(JNIEnv* env, bool record) {
  // The slots start as null so that the loop at the end can free all of them, however many the
  // audio layer filled.
  char* names[kMaxAudioDevices] = {};
  int count = 0;
  KivAudio* audio = kivControlGetAudio();
  if (record) {
    kivAudioGetRecordDevices(audio, &count, names);
  } else {
    kivAudioGetPlaybackDevices(audio, &count, names);
  }
  // The count sizes the Java array and bounds the reads from names, so it is forced into 0 to 16:
  // a count of -1 becomes 0, and 20 becomes 16.
  if (count < 0) count = 0;
  if (count > kMaxAudioDevices) count = kMaxAudioDevices;
  jobjectArray arr = new_string_array(env, count);
  // When the array could not be made the loop does not run, but the texts are still freed below.
  for (int i = 0; arr && i < count; ++i) set_text(env, arr, i, names[i]);
  for (char* name : names) free(name);
  return arr;
}

int set_audio_device(JNIEnv* env, jstring device, bool record) {
  // A result of -1 from this point means there was no device text; otherwise the result is
  // whatever the audio layer answers.
  if (!device) return -1;
  StringChars text(env, device);
  if (!text.get()) return -1;
  KivAudio* audio = kivControlGetAudio();
  return record ? kivAudioSetRecordDevice(audio, text.get())
                : kivAudioSetPlaybackDevice(audio, text.get());
}

}  // namespace

extern "C" {

// ------------------------------------------------------------ ClientDevice

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientDevice_getVolume(JNIEnv*, jobject) {
  return kivDeviceGetVolume(kivControlGetDevice());
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientDevice_setVolume(JNIEnv*, jobject,
                                                                         jint volume) {
  // A volume change needs three parts of the context: device, network and audio. The 0 returned
  // afterwards is fixed and tells Java nothing about the outcome.
  kivDeviceAudioSetVolume(kivControlGetDevice(), kivControlGetNet(), kivControlGetAudio(),
                          volume);
  return 0;
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientDevice_getMaxVolume(JNIEnv*, jobject) {
  return kMaxVolume;
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientDevice_getAudioMute(JNIEnv*, jobject) {
  return kivControlGetAudioMute();
}

JNIEXPORT void JNICALL Java_com_mervik_zel_control_ClientDevice_setAudioMute(JNIEnv*, jobject,
                                                                            jint mute) {
  kivControlSetAudioMute(mute);
}

JNIEXPORT jobjectArray JNICALL
Java_com_mervik_zel_control_ClientDevice_getAudioRecordDevices(JNIEnv* env, jobject) {
  return audio_devices(env, true);
}

JNIEXPORT jobjectArray JNICALL
Java_com_mervik_zel_control_ClientDevice_getAudioPlaybackDevices(JNIEnv* env, jobject) {
  return audio_devices(env, false);
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientDevice_setAudioRecordDevice(
    JNIEnv* env, jobject, jstring device) {
  return set_audio_device(env, device, true);
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientDevice_setAudioPlaybackDevice(
    JNIEnv* env, jobject, jstring device) {
  return set_audio_device(env, device, false);
}

JNIEXPORT jobjectArray JNICALL Java_com_mervik_zel_control_ClientDevice_getSCList(JNIEnv* env,
                                                                                 jobject) {
  KivList* list = kivControlGetSCList();
  // The array is sized from the same list that is walked below, so the index stays within it. Two
  // readers in use give three elements, as "AUTOREADER" is added last.
  jobjectArray arr = new_string_array(env, kivListLength(list));
  jsize i = 0;
  for (KivList* n = list; arr && n; n = kivListNext(n), ++i) {
    set_text(env, arr, i, static_cast<const char*>(kivListGetData(n)));
  }
  // The list and its texts belong to this function, so they are released even when no array was
  // made. It has to come after the loop, which reads the texts.
  kivListDelete(list, 1);
  return arr;
}

JNIEXPORT jobjectArray JNICALL Java_com_mervik_zel_control_ClientDevice_getUSBList(JNIEnv* env,
                                                                                  jobject) {
  // Java gets an array of length 0 and can loop over it without a null test.
  return new_string_array(env, 0);
}

JNIEXPORT void JNICALL Java_com_mervik_zel_control_ClientDevice_refreshUSBList(JNIEnv*, jobject) {}

// ----------------------------------------------------------- ClientChannel

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientChannel_createChannel(JNIEnv*, jobject,
                                                                              jint type) {
  if (type != kClipboardChannel) {
    kivLog(KIV_LOG_KIRU_CHANNEL, KIV_LOG_INFO, "CreateChannel: Invalid type %d\n", int(type));
    // For a refused type 0 is returned and the channel layer is not called.
    return 0;
  }
  kivLog(KIV_LOG_KIRU_CHANNEL, KIV_LOG_INFO, "CreateChannel: Clipboard \n");
  return kivRDDKIRUCreateChannel(kivControlGetRDD(), kClipboardChannel);
}

// The length must fit the array and what one channel packet carries; a
// refused length copies nothing and sends nothing.
JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientChannel_writeChannelEvent(
    JNIEnv* env, jobject, jint channel, jint length, jbyteArray data) {
  // Null data counts as 0 bytes, so with it just a length of 0 gets through.
  const jsize have = data ? env->GetArrayLength(data) : 0;
  // Negative lengths have to be stopped here: the size_t conversion below would turn them into
  // huge sizes. With 8 bytes of data, a length of 8 passes and 9 is refused.
  if (length < 0 || length > have || length > KIV_KIRU_MAX_DATA) {
    kivLog(KIV_LOG_KIRU_CHANNEL, KIV_LOG_WARNING,
           "writeChannelEvent: refused length %d for %d bytes\n", int(length), int(have));
    return -1;
  }
  // The extra byte keeps the request above zero. calloc may answer a request for no bytes with
  // null, and an empty write would then look like a lack of memory.
  auto* buf = static_cast<jbyte*>(calloc(size_t(length) + 1, 1));
  if (!buf) return -1;
  if (length > 0) env->GetByteArrayRegion(data, 0, length, buf);
  int r = -1;
  // If the copy out of the Java array failed, nothing is sent and the result stays -1.
  if (!zel::jni::clear_exception(env)) {
    r = kivRDDWriteKIRUChannel(kivControlGetRDD(), channel, length, buf);
  }
  free(buf);
  return r;
}

JNIEXPORT jbyteArray JNICALL Java_com_mervik_zel_control_ClientChannel_readChannelEvent(
    JNIEnv* env, jobject, jintArray info) {
  kivLog(KIV_LOG_KIRU_CHANNEL, KIV_LOG_INFO, "readChannelEvent\n");
  // This test comes before the lock and before an event is taken, so a wrong info array loses no
  // channel data.
  if (!info || env->GetArrayLength(info) != kChannelInfoLength) return nullptr;
  KivRDD* rdd = kivControlGetRDD();
  kivRDDKIRUUpdateLock(rdd);
  KivRDDKIRUEvent* ev = kivRDDKIRUGetEvent(rdd);
  jbyteArray arr = nullptr;
  if (ev) {
    // A negative size is treated as 0 and gives an empty array, as NewByteArray does not accept
    // negative lengths.
    const int size = kivRDDKIRUEventGetSize(ev) < 0 ? 0 : kivRDDKIRUEventGetSize(ev);
    arr = env->NewByteArray(size);
    if (zel::jni::clear_exception(env)) arr = nullptr;
    // For an event of another type Java gets a zero-filled array of the event's size, and info
    // keeps its earlier contents.
    if (arr && kivRDDKIRUEventGetType(ev) == kClipboardChannel) {
      kivLog(KIV_LOG_KIRU_CHANNEL, KIV_LOG_INFO, "ReadChannelEvent: (type=%d) (size=%d)\n",
             kClipboardChannel, size);
      // A clipboard event of 5 bytes gives 1, 5, 0, 0.
      const jint values[kChannelInfoLength] = {kClipboardChannel, size, 0, 0};
      env->SetIntArrayRegion(info, 0, kChannelInfoLength, values);
      if (size > 0) {
        env->SetByteArrayRegion(arr, 0, size,
                                static_cast<const jbyte*>(kivRDDKIRUEventGetData(ev)));
      }
    }
  }
  kivRDDKIRUUpdateUnlock(rdd);
  // The event goes last because its data is the source of the copy above. It is used up even when
  // the Java array could not be made.
  kivRDDKIRUEventDelete(ev);
  return arr;
}

}  // extern "C"
