// The display side of the Java natives: the copier behind the display-update
// natives and the cursor copier, over any display record.
#pragma once

#include <jni.h>

struct KivDisplay;

namespace zel::jni {

// Blocks for the display's next event and serves it into the front end's
// arrays: 0 for a new frame buffer (info[2..4] = width, height, id), 1 for
// damage (info[0..4] = x, y, width, height, id; the rows copied into
// pixels), 3 for a cursor change (info[0..3] = hot spot x, y, width,
// height); -1 for anything else, for an info array that is not 5 ints long
// (no event is taken then), or when the damage cannot be copied (no frame
// buffer, a replaced frame buffer, a pixel array too small for it).
jint displayUpdateEventToJava(KivDisplay* display, JNIEnv* env, jintArray pixels, jintArray info);

// Copies the oldest queued cursor into info (foreground, background, hot
// spot x and y, width, height) and the two planes, and takes it off the
// list: 0. -1 when there is none; a cursor wider or higher than 64, or one
// the arrays cannot hold, is taken off the list too and gives -1.
jint cursorDataToJava(KivDisplay* display, JNIEnv* env, jintArray info, jbyteArray pointer,
                      jbyteArray mask);

}  // namespace zel::jni
