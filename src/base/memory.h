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

// Hands the process's free heap memory back to the system. Called after
// the work that builds and drops whole catalogs or file lists (a catalog
// taken in or answered, a share rescanned): what it freed is otherwise
// kept for reuse up to the trim threshold per heap and in every hole.
void ReleaseFreeMemory();

}  // namespace fwk
