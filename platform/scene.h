// Scene interface of the module's support libraries (libhalvo_scene, libhalvo_scene_c): module
// status and the exectl field of a file's label. scene.cpp is our stand-in for it; it reads the
// module's state from the files the kernel side publishes under /sys/kernel/security/halvo.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero while the module is enabled (the number in .../halvo/status), 0 while it is disabled
// or when the status cannot be read.
int halvo_scene_getstatus(void);
// The `item`-th whitespace-separated integer of .../halvo/module_status; -1 when missing.
int halvo_scene_get_module_status(int item);
int halvo_scene_get_sm_status(int item);

// Set the exectl field of `path`'s own label (links are not followed) to "original", or clear
// it to "unknown", keeping the other two fields. 0 on success, -1 with errno on failure.
int halvo_scene_exectl_xattr_set(const char* path);
int halvo_scene_exectl_xattr_clear(const char* path);

#ifdef __cplusplus
}
#endif
