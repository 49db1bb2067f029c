// OpenSSL on demand. A plain ws hub link and the admin API need nothing of
// it, and loading it at start would cost every process more than a
// megabyte of resident memory and its relocation time; so the service loads
// it, from the system's shared library, just before its first wss dial.
#pragma once

#include "error.h"

namespace news {

// Makes OpenSSL usable: loads the system's libssl (with libcrypto) on the
// first call and stays loaded for the life of the process. Call it before
// any OpenSSL function; later calls return the first one's outcome at once.
// Error: "cannot load libssl.so.3: <reason>" or "... lacks <function>".
// Programs that link OpenSSL at build time also call it; it then finds the
// library already there.
Error loadTLSLibrary();

}  // namespace news
