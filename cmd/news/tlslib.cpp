#include "tlslib.h"

#include <dlfcn.h>
#include <openssl/opensslv.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "log.h"
#include "tlsfunctions.h"

// The table the forwarding stubs jump through: one entry per function of
// NEWS_TLS_FUNCTIONS, in its order. Until the library is loaded every entry
// leads to a trap, so that a call made too early ends the process with a
// clear line instead of jumping nowhere. Programs that link OpenSSL at build
// time have no stubs; the table is then filled but never used.
extern "C" {
using NewsTLSFunction = void (*)();
[[noreturn]] void news_tls_not_loaded();
#define NEWS_TLS_TRAP(name) &news_tls_not_loaded,
NewsTLSFunction news_tls_functions[] = {NEWS_TLS_FUNCTIONS(NEWS_TLS_TRAP)};
#undef NEWS_TLS_TRAP

void news_tls_not_loaded() {
    news::logLine("news: an OpenSSL function was called before OpenSSL was loaded");
    std::abort();
}
}

namespace news {

namespace {

#define NEWS_TLS_STRINGIFY2(x) #x
#define NEWS_TLS_STRINGIFY(x) NEWS_TLS_STRINGIFY2(x)
// The library's ABI name, from the headers built against.
constexpr const char* kLibrary = "libssl.so." NEWS_TLS_STRINGIFY(OPENSSL_SHLIB_VERSION);

// The functions' names, in the table's order.
#define NEWS_TLS_NAME(name) #name,
constexpr const char* kNames[] = {NEWS_TLS_FUNCTIONS(NEWS_TLS_NAME)};
#undef NEWS_TLS_NAME
static_assert(std::size(kNames) == std::size(news_tls_functions));

Error load() {
    // Never closed: OpenSSL's state lives as long as the process.
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = dlerror();
        return Error(fmt::format("cannot load OpenSSL: {}", why != nullptr ? why : kLibrary));
    }
    // libssl's handle also finds the libcrypto functions: dlsym searches a
    // library's dependencies too. All are looked up before any is used.
    NewsTLSFunction found[std::size(kNames)];
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        found[i] = reinterpret_cast<NewsTLSFunction>(dlsym(lib, kNames[i]));
        if (found[i] == nullptr)
            return Error(fmt::format("cannot load OpenSSL: {} lacks {}", kLibrary, kNames[i]));
    }
    std::copy(std::begin(found), std::end(found), std::begin(news_tls_functions));
    return Error{};
}

}  // namespace

Error loadTLSLibrary() {
    static const Error outcome = load();
    return outcome;
}

}  // namespace news
