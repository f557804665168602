// How the process's allocator treats the large buffers footage moves in.
#pragma once

namespace fwk {

// Keeps freed piece-sized buffers in the process for the next ones. By
// default the allocator maps each buffer of a MiB afresh and hands it back
// when freed, so every piece fetched and every read answered paid for new
// zeroed pages: more CPU than receiving, checking and caching the bytes.
// Called once at the start of a program that runs the daemon, before its
// threads start.
void KeepLargeBuffers();

}  // namespace fwk
