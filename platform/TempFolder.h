#pragma once
#include <string>

// The private per-user temporary folder ($TMPDIR or /tmp, plus "velmora-<uid>/",
// mode 0700, refused when another user owns it), with a trailing "/".
// Falls back to "/tmp/" when it cannot be made safe.
// UTF-8.
std::string GetPrivateTempFolder();
