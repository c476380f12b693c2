#pragma once
// The process's limit on open descriptors.

namespace quilvo {

// Raises the soft RLIMIT_NOFILE to the hard limit. Every run holds a socket per connection beside
// its files, and a desktop session's usual soft limit (1024) runs out at about 200 downloads, while
// its hard limit is far higher. Nothing here or in the libraries below waits on descriptors with
// select(), which could not take descriptors past 1024 (docs/ARCHITECTURE.md, "Open descriptors").
// Call it once at the start of main, before any thread. Never fails: a limit that cannot be raised
// stays as it was, and downloads that then run out fail with the system's "Too many open files".
void raise_open_file_limit() noexcept;

}  // namespace quilvo
