// libvod.so is assembled from the engine's libraries; its exported class
// lives in engine/dllexport. A library target needs one source of its own.
